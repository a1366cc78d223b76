#include "platform/tiff/Writer.h"

#include <tiffio.h>

namespace veltrim::tiff {

std::unique_ptr<Writer> Writer::Open(const std::string& path, uint32_t width, uint32_t height, int pageCount,
                                     int bitsPerSample, bool bigTiff, const std::string& description) {
    if ((bitsPerSample != 8 && bitsPerSample != 16) || pageCount < 0 ||
        (pageCount > 0 && (width == 0 || height == 0)))
        return nullptr;
    std::unique_ptr<Writer> w(new Writer());
    w->ctx_ = std::make_unique<MessageContext>(path);
    w->width_ = width;
    w->height_ = height;
    w->bytes_ = bitsPerSample / 8;
    w->pages_ = pageCount;

    // First every directory, with room for its strip offset and size (filled in per page below);
    // so the pages' data follows them back to back.
    TIFF* tif = OpenFile(path, bigTiff ? "w8" : "w", w->ctx_.get());
    if (!tif) return nullptr;
    for (int p = 0; p < pageCount; ++p) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bitsPerSample);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
        if (p == 0 && !description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        TIFFDeferStrileArrayWriting(tif);
        if (TIFFWriteCheck(tif, 0, "Writer") != 1 || TIFFWriteDirectory(tif) != 1) {
            TIFFClose(tif);
            return nullptr;
        }
    }
    const bool flushed = TIFFFlush(tif) == 1;
    TIFFClose(tif);
    if (!flushed) return nullptr;
    if (pageCount == 0) return w;

    w->ctx_->opening = true;
    w->tif_ = OpenFile(path, "r+", w->ctx_.get());
    if (!w->tif_) return nullptr;
    return w;
}

Writer::~Writer() { close(); }

bool Writer::writePage(const void* data) {
    if (!tif_ || failed_ || written_ >= pages_) return false;
    if (written_ > 0 && TIFFReadDirectory(tif_) != 1) {
        failed_ = true;
        return false;
    }
    const tmsize_t n = static_cast<tmsize_t>(uint64_t(width_) * height_ * bytes_);
    // libtiff takes a non-const buffer; it does not change uncompressed data in native byte order.
    if (TIFFWriteEncodedStrip(tif_, 0, const_cast<void*>(data), n) != n || TIFFForceStrileArrayWriting(tif_) != 1) {
        failed_ = true;
        return false;
    }
    ++written_;
    return true;
}

bool Writer::close() {
    if (!tif_) return !failed_ && written_ == pages_;
    const bool flushed = TIFFFlush(tif_) == 1;
    TIFFClose(tif_);
    tif_ = nullptr;
    failed_ = failed_ || !flushed;
    return !failed_ && written_ == pages_;
}

}  // namespace veltrim::tiff
