/*
 * Fills sample buffers page by page and writes them through libtiff, and lets a test load a file
 * as raw bytes and store a shortened or altered copy. One layout serves the whole file, while
 * sizes come per page and a callback supplies the sample values. On each page the tags are set
 * first, then strips or tiles are written, then the directory, because libtiff works out block
 * sizes and numbers from the tags.
 */
#pragma once
// Test fixtures: multi-page TIFF files of any layout libtiff writes, made straight with libtiff.

#include <tiffio.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

namespace veltrim::test {

struct TiffLayout {
    int bits = 16;
    uint16_t sampleFormat = 0;  // SampleFormat tag; 0: not written
    int samplesPerPixel = 1;
    bool planarSeparate = false;
    bool tiled = false;
    uint32_t tileSize = 16;
    uint32_t rowsPerStrip = 0;  // 0: one strip per page
    uint16_t compression = COMPRESSION_NONE;
    bool bigEndian = false;
    bool bigTiff = false;
    std::string description;  // first page only
    std::vector<int> pageBits;  // bits of each page, when not empty (else `bits` for all)
    std::vector<uint32_t> privateTags;  // tags unknown to readers, one LONG each, on every page
};

// Value of sample s of pixel (r, c) of page p.
using SampleFn = std::function<uint64_t(int p, uint32_t r, uint32_t c, int s)>;

struct PageSize {
    uint32_t width, height;
};

// index counts samples, not bytes, and bits has to be a multiple of 8. With 16 bits, index 3 and v
// 0x1234, byte 6 becomes 0x34 and byte 7 becomes 0x12; higher bits of v are dropped. A
// floating-point sample needs its bit pattern in v, not its numeric value.
inline void PutSample(std::vector<unsigned char>& buf, size_t index, int bits, uint64_t v) {
    const int bytes = bits / 8;
    for (int b = 0; b < bytes; ++b)  // native (little-endian) order; libtiff swaps for big-endian files
        buf[index * bytes + b] = static_cast<unsigned char>(v >> (8 * b));
}

inline bool WriteTiffFixture(const std::string& path, const TiffLayout& L, const std::vector<PageSize>& pages,
                             const SampleFn& value) {
    std::string mode = "w";
    if (L.bigTiff) mode += "8";
    if (L.bigEndian) mode += "b";
    TIFF* tif = TIFFOpen(path.c_str(), mode.c_str());
    if (!tif) return false;
    std::vector<TIFFFieldInfo> info;
    std::vector<std::string> names;
    // All names are in place before the next loop takes their c_str(), because a growing vector
    // moves its strings and would leave those pointers dangling. libtiff keeps the pointers, so
    // the names must also outlive every page.
    for (uint32_t t : L.privateTags) names.push_back("Private" + std::to_string(t));
    // One value and no count argument, so TIFFSetField takes the tag's value alone.
    for (size_t i = 0; i < L.privateTags.size(); ++i)
        info.push_back({L.privateTags[i], 1, 1, TIFF_LONG, FIELD_CUSTOM, 1, 0, const_cast<char*>(names[i].c_str())});
    const int spp = L.samplesPerPixel;
    for (size_t p = 0; p < pages.size(); ++p) {
        // A list shorter than pages covers only the first ones: {8} with bits 16 and three pages
        // gives 8, 16 and 16.
        const int bits = p < L.pageBits.size() ? L.pageBits[p] : L.bits;
        const int bytes = bits / 8;
        const uint32_t w = pages[p].width, h = pages[p].height;
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, w);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, h);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bits);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, spp);
        if (L.sampleFormat) TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, L.sampleFormat);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, spp >= 3 ? PHOTOMETRIC_RGB : PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, L.planarSeparate ? PLANARCONFIG_SEPARATE : PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, L.compression);
        if (p == 0 && !L.description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, L.description.c_str());
        // libtiff forgets merged tags with every new directory.
        if (!info.empty()) TIFFMergeFieldInfo(tif, info.data(), static_cast<uint32_t>(info.size()));
        for (uint32_t t : L.privateTags) TIFFSetField(tif, t, uint32_t(p + 1));
        // Three interleaved samples make 1 plane with 3 samples per pixel; stored separately they
        // make 3 planes with 1 each, and the plane number then picks the sample passed to value.
        const int planes = L.planarSeparate ? spp : 1;
        const int perPixel = L.planarSeparate ? 1 : spp;
        // Tested before tiled, so a 12-bit page is written as strips even in a tiled layout, and
        // value is not called for it.
        if (bits % 8 != 0) {
            // Packed bit depths: one strip of zero bits (only the tag matters to the readers tested).
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, h);
            // Each row is rounded up to whole bytes before multiplying by h: 5 pixels of 12 bits
            // are 60 bits, so 8 bytes per row.
            const tmsize_t n = static_cast<tmsize_t>((uint64_t(w) * bits * perPixel + 7) / 8 * h);
            std::vector<unsigned char> zero(static_cast<size_t>(n), 0);
            for (int pl = 0; pl < planes; ++pl)
                if (TIFFWriteEncodedStrip(tif, static_cast<uint32_t>(pl), zero.data(), n) < 0) return false;
        } else if (L.tiled) {
            TIFFSetField(tif, TIFFTAG_TILEWIDTH, L.tileSize);
            TIFFSetField(tif, TIFFTAG_TILELENGTH, L.tileSize);
            const uint32_t t = L.tileSize;
            std::vector<unsigned char> tile(size_t(t) * t * perPixel * bytes);
            for (int pl = 0; pl < planes; ++pl)
                for (uint32_t ty = 0; ty < h; ty += t)
                    for (uint32_t tx = 0; tx < w; tx += t) {
                        // The buffer is reused and edge tiles are written at full size. With width
                        // 20 and tiles of 16, the second tile fills only columns 0 to 3; without
                        // the clearing, the rest would hold samples of the previous tile.
                        std::fill(tile.begin(), tile.end(), 0);
                        for (uint32_t r = 0; r < t && ty + r < h; ++r)
                            for (uint32_t c = 0; c < t && tx + c < w; ++c)
                                for (int s = 0; s < perPixel; ++s)
                                    PutSample(tile, (size_t(r) * t + c) * perPixel + s, bits,
                                              value(int(p), ty + r, tx + c, L.planarSeparate ? pl : s));
                        // Separate planes are numbered one after the other: with 2 tiles per
                        // plane, the second tile of plane 1 has id 3.
                        const ttile_t id = TIFFComputeTile(tif, tx, ty, 0, static_cast<uint16_t>(pl));
                        if (TIFFWriteEncodedTile(tif, id, tile.data(), static_cast<tmsize_t>(tile.size())) < 0)
                            return false;
                    }
        } else {
            const uint32_t rps = L.rowsPerStrip ? L.rowsPerStrip : h;
            TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, rps);
            for (int pl = 0; pl < planes; ++pl)
                for (uint32_t row = 0; row < h; row += rps) {
                    // The last strip may be shorter: 10 rows at 4 per strip give 4, 4 and 2.
                    const uint32_t rows = std::min(rps, h - row);
                    std::vector<unsigned char> strip(size_t(rows) * w * perPixel * bytes);
                    for (uint32_t r = 0; r < rows; ++r)
                        for (uint32_t c = 0; c < w; ++c)
                            for (int s = 0; s < perPixel; ++s)
                                PutSample(strip, (size_t(r) * w + c) * perPixel + s, bits,
                                          value(int(p), row + r, c, L.planarSeparate ? pl : s));
                    const tstrip_t id = TIFFComputeStrip(tif, row, static_cast<uint16_t>(pl));
                    if (TIFFWriteEncodedStrip(tif, id, strip.data(), static_cast<tmsize_t>(strip.size())) < 0)
                        return false;
                }
        }
        // Ends this page and starts an empty directory, which is why the loop sets every tag
        // again.
        if (TIFFWriteDirectory(tif) != 1) return false;
    }
    TIFFClose(tif);
    return true;
}

// n pages of the same size.
inline std::vector<PageSize> Pages(size_t n, uint32_t width, uint32_t height) {
    return std::vector<PageSize>(n, PageSize{width, height});
}

// Whole file as bytes / written back, for truncation and corruption tests.
inline std::vector<unsigned char> ReadBytes(const std::string& path) {
    std::vector<unsigned char> bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        unsigned char buf[65536];
        size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.insert(bytes.end(), buf, buf + n);
        std::fclose(f);
    }
    return bytes;
}

// n above the size writes all bytes, and n of 0 leaves an empty file.
inline void WriteBytes(const std::string& path, const std::vector<unsigned char>& bytes, size_t n) {
    if (FILE* f = std::fopen(path.c_str(), "wb")) {
        std::fwrite(bytes.data(), 1, std::min(n, bytes.size()), f);
        std::fclose(f);
    }
}

}  // namespace veltrim::test
