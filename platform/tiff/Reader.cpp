/*
 * Reads a TIFF file page by page and copies sample 0 of each pixel into the caller's dense buffer.
 * Opening gets a descriptor, hands it to libtiff together with a MessageContext and stands on the
 * first directory; next and seek move on from there, and the tag getters answer for the page the
 * handle stands on. readSamples checks depth and buffer size, then leaves the decoding to strips
 * or tiles, which check the block size before decoding. The position lives in the libtiff handle,
 * so threads must not share a Reader; OpenAnother gives each its own.
 */
#include "platform/tiff/Reader.h"

#include "platform/file/InputFile.h"

#include <fmt/format.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>

#include <unistd.h>

namespace veltrim::tiff {

namespace {

// Tiles and strips larger than this are taken for a damaged file rather than allocated (the largest
// page the stack reader takes, 2^28 pixels of 32 bits, is as large).
constexpr uint64_t kMaxBlockBytes = uint64_t(1) << 30;
// A tile may exceed its page by this factor, or hold this many pixels whatever the page: larger
// tiles serve no pixel of the page and come from a damaged file.
constexpr uint64_t kTileOverPage = 4;
constexpr uint64_t kMaxSmallPageTilePixels = uint64_t(1) << 22;

// Copies sample 0 of n pixels of `stride` bytes each into a dense row of `bytes`-wide samples.
void PickSample0(unsigned char* dst, const unsigned char* src, size_t n, int bytes, size_t stride) {
    // With 16-bit RGB, bytes is 2 and stride is 6: pixel 3 is read at byte 18 and lands at byte 6.
    for (size_t i = 0; i < n; ++i) std::memcpy(dst + i * bytes, src + i * stride, bytes);
}

}  // namespace

std::unique_ptr<Reader> Reader::Open(const std::string& path, std::string& reason) {
    // A missing, unreadable or non-regular file is the callers' to report; libtiff is not asked.
    const int fd = file::OpenForReading(path, reason);
    if (fd < 0) return nullptr;
    // The constructor is private, so std::make_unique cannot be used here.
    std::unique_ptr<Reader> r(new Reader());
    r->ctx_ = std::make_unique<MessageContext>(path);
    r->tif_ = OpenFile(fd, path, "r", r->ctx_.get());
    // After a failed open the descriptor still belongs to this function and must be closed here;
    // after a successful one TIFFClose in the destructor closes it.
    if (!r->tif_) {
        ::close(fd);
        reason = path + " is not a TIFF file libtiff can read" +
                 (r->ctx_->openError.empty() ? std::string() : ": " + r->ctx_->openError);
        return nullptr;
    }
    return r;
}

std::unique_ptr<Reader> Reader::Open(const std::string& path) {
    std::string reason;
    return Open(path, reason);
}

std::unique_ptr<Reader> Reader::OpenAnother(const Reader& first) {
    std::string reason;
    const int fd = file::OpenForReading(first.path(), reason);
    if (fd < 0) return nullptr;
    std::unique_ptr<Reader> r(new Reader());
    // The parent context takes over the counting of warnings, so a note seen by both handles is
    // reported once with the sum.
    r->ctx_ = std::make_unique<MessageContext>(first.path(), first.ctx_.get());
    r->tif_ = OpenFile(fd, first.path(), "r", r->ctx_.get());
    if (!r->tif_) {
        ::close(fd);
        return nullptr;
    }
    return r;
}

uint64_t Reader::offset() const { return static_cast<uint64_t>(TIFFCurrentDirOffset(tif_)); }

bool Reader::seek(int64_t index, uint64_t offset) {
    // libtiff goes by the offset alone. The index is only recorded, so the caller must pass the
    // two as they were noted on the same page, or pageIndex and the error messages name the wrong
    // one.
    if (TIFFSetSubDirectory(tif_, static_cast<toff_t>(offset)) != 1) return false;
    page_ = index;
    return true;
}

Reader::~Reader() {
    // Runs before the members are destroyed, so messages from closing still find ctx_, which
    // reports its tally afterwards.
    if (tif_) TIFFClose(tif_);
}

std::string Reader::description() const {
    char* desc = nullptr;
    if (TIFFGetField(tif_, TIFFTAG_IMAGEDESCRIPTION, &desc) == 1 && desc) return std::string(desc);
    return std::string();
}

int64_t Reader::pageCount() const { return static_cast<int64_t>(TIFFNumberOfDirectories(tif_)); }

int Reader::bitsPerSample() const {
    uint16_t bits = 0;
    // A page without the tag gets the TIFF default of 1 bit, which readSamples refuses.
    if (TIFFGetFieldDefaulted(tif_, TIFFTAG_BITSPERSAMPLE, &bits) != 1) return 0;
    return bits;
}

Reader::SampleKind Reader::sampleKind() const {
    uint16_t format = SAMPLEFORMAT_UINT;
    if (TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLEFORMAT, &format) != 1) return SampleKind::Unsigned;
    switch (format) {
        case SAMPLEFORMAT_UINT:
        case SAMPLEFORMAT_VOID: return SampleKind::Unsigned;  // untyped: read as unsigned, as readers do
        case SAMPLEFORMAT_INT: return SampleKind::Signed;
        case SAMPLEFORMAT_IEEEFP: return SampleKind::Float;
        default: return SampleKind::Other;
    }
}

int Reader::samplesPerPixel() const {
    uint16_t spp = 1;
    if (TIFFGetFieldDefaulted(tif_, TIFFTAG_SAMPLESPERPIXEL, &spp) != 1) return 1;
    return spp;
}

uint32_t Reader::width() const {
    // Stays 0 when the tag is missing; readSamples turns such a page down.
    uint32_t w = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGEWIDTH, &w);
    return w;
}

uint32_t Reader::height() const {
    uint32_t h = 0;
    TIFFGetField(tif_, TIFFTAG_IMAGELENGTH, &h);
    return h;
}

bool Reader::next() {
    if (TIFFReadDirectory(tif_) != 1) return false;
    ++page_;
    return true;
}

bool Reader::readSamples(void* buf, size_t bufBytes) {
    const int bits = bitsPerSample();
    if (bits != 8 && bits != 16 && bits != 32) {
        Report(MessageLevel::Error, fmt::format("TIFF page {}: cannot read samples of {} bits", page_, bits));
        return false;
    }
    const int bytes = bits / 8;
    const uint32_t w = width(), h = height();
    // Widened before multiplying: 70000 x 70000 pixels already exceed 32 bits.
    const uint64_t need = uint64_t(w) * h * bytes;
    if (w == 0 || h == 0 || need > bufBytes) {
        Report(MessageLevel::Error,
               fmt::format("TIFF page {}: {} x {} pixels do not fit a buffer of {} bytes", page_, w, h, bufBytes));
        return false;
    }
    const int spp = std::max(1, samplesPerPixel());
    uint16_t planar = PLANARCONFIG_CONTIG;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_PLANARCONFIG, &planar);
    // With separate planes, sample 0 has strips or tiles of its own that are already dense, so
    // nothing has to be picked out of them.
    const bool separate = planar == PLANARCONFIG_SEPARATE;
    auto* out = static_cast<unsigned char*>(buf);
    return TIFFIsTiled(tif_) ? readTiles(out, w, h, bytes, spp, separate)
                             : readStrips(out, w, h, bytes, spp, separate);
}

bool Reader::readStrips(unsigned char* out, uint32_t w, uint32_t h, int bytes, int spp, bool separate) {
    uint32_t rps = h;
    TIFFGetFieldDefaulted(tif_, TIFFTAG_ROWSPERSTRIP, &rps);
    // The tag's default is the largest 32-bit value, meaning one strip for the whole page.
    // Limiting it to h sizes the scratch by the real page, and replacing 0 keeps the row loop
    // advancing.
    if (rps == 0 || rps > h) rps = h;
    const int pixelSamples = separate ? 1 : spp;
    const size_t rowBytes = size_t(w) * bytes;
    const uint64_t stripBytes = uint64_t(rps) * w * bytes * pixelSamples;
    if (stripBytes > kMaxBlockBytes) {
        Report(MessageLevel::Error, fmt::format("TIFF page {}: strips of {} bytes are not read", page_, stripBytes));
        return false;
    }
    // Scratch is filled by libtiff before it is read: no need to clear it.
    std::unique_ptr<unsigned char[]> tmp;
    if (pixelSamples > 1) tmp.reset(new unsigned char[static_cast<size_t>(stripBytes)]);
    for (uint32_t row = 0; row < h; row += rps) {
        // The last strip may be shorter: 100 rows in strips of 32 are read as 32, 32, 32 and 4.
        const uint32_t rows = std::min(rps, h - row);
        const tstrip_t strip = TIFFComputeStrip(tif_, row, 0);
        const tmsize_t want = static_cast<tmsize_t>(uint64_t(rows) * rowBytes * pixelSamples);
        unsigned char* dst = out + size_t(row) * rowBytes;
        // Dense samples are decoded straight into the caller's buffer; interleaved ones go through
        // the scratch strip first.
        unsigned char* into = pixelSamples > 1 ? tmp.get() : dst;
        const tmsize_t got = TIFFReadEncodedStrip(tif_, strip, into, want);
        // A short read counts as a failure. The strips before it are already in the caller's
        // buffer, so its content is incomplete after false.
        if (got < want) {
            Report(MessageLevel::Error, fmt::format("TIFF page {}: strip {} could not be decoded", page_, strip));
            return false;
        }
        if (pixelSamples > 1) PickSample0(dst, tmp.get(), size_t(rows) * w, bytes, size_t(bytes) * pixelSamples);
    }
    return true;
}

bool Reader::readTiles(unsigned char* out, uint32_t w, uint32_t h, int bytes, int spp, bool separate) {
    uint32_t tw = 0, th = 0;
    TIFFGetField(tif_, TIFFTAG_TILEWIDTH, &tw);
    TIFFGetField(tif_, TIFFTAG_TILELENGTH, &th);
    const int pixelSamples = separate ? 1 : spp;
    const uint64_t tilePixels = uint64_t(tw) * th;
    const uint64_t tileBytes = tilePixels * bytes * pixelSamples;
    // The larger of the two limits counts. For a 100 x 100 page four times its area is 40000
    // pixels, so the floor of 2^22 applies and a 256 x 256 tile passes; a 4000 x 4000 page allows
    // 64 million pixels. Zero sizes must be refused because the loops below step by them.
    if (tw == 0 || th == 0 || tileBytes > kMaxBlockBytes ||
        tilePixels > std::max(kTileOverPage * w * h, kMaxSmallPageTilePixels)) {
        Report(MessageLevel::Error, fmt::format("TIFF page {}: tiles of {} x {} pixels are not read", page_, tw, th));
        return false;
    }
    std::unique_ptr<unsigned char[]> tileBuf(new unsigned char[static_cast<size_t>(tileBytes)]);
    unsigned char* const tile = tileBuf.get();
    const size_t stride = size_t(bytes) * pixelSamples;
    for (uint32_t ty = 0; ty < h; ty += th) {
        for (uint32_t tx = 0; tx < w; tx += tw) {
            const ttile_t t = TIFFComputeTile(tif_, tx, ty, 0, 0);
            // TIFF pads the tiles at the right and bottom edges to full size, so a whole tile is
            // asked for even there.
            if (TIFFReadEncodedTile(tif_, t, tile, static_cast<tmsize_t>(tileBytes)) <
                static_cast<tmsize_t>(tileBytes)) {
                Report(MessageLevel::Error, fmt::format("TIFF page {}: tile {} could not be decoded", page_, t));
                return false;
            }
            // Crops the padding: with w = 1000 and tw = 256 the last tile starts at 768 and gives
            // 232 columns.
            const uint32_t rows = std::min(th, h - ty), cols = std::min(tw, w - tx);
            for (uint32_t r = 0; r < rows; ++r) {
                // Rows in the output are w pixels apart, rows in the tile tw pixels apart, so the
                // tile is copied row by row.
                unsigned char* dst = out + (size_t(ty + r) * w + tx) * bytes;
                const unsigned char* src = tile + size_t(r) * tw * stride;
                if (pixelSamples == 1)
                    std::memcpy(dst, src, size_t(cols) * bytes);
                else
                    PickSample0(dst, src, cols, bytes, stride);
            }
        }
    }
    return true;
}

}  // namespace veltrim::tiff
