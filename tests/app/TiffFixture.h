#pragma once
// Small TIFF stacks written with libtiff for the tests.

#include <Eigen/Core>
#include <tiffio.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrim::test {

using Page8 = Eigen::Matrix<std::uint8_t, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;

// One grey 8-bit page per entry (rows x columns), the description on the first page.
inline void WriteTiff8(const std::string& path, const std::vector<Page8>& pages, const std::string& description) {
    TIFF* tif = TIFFOpen(path.c_str(), "w");
    if (!tif) throw std::runtime_error("cannot create " + path);
    for (size_t p = 0; p < pages.size(); ++p) {
        Page8 page = pages[p];
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, static_cast<std::uint32_t>(page.cols()));
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, static_cast<std::uint32_t>(page.rows()));
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, 8);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, static_cast<std::uint32_t>(page.rows()));
        if (p == 0 && !description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        for (Eigen::Index r = 0; r < page.rows(); ++r)
            if (TIFFWriteScanline(tif, page.row(r).data(), static_cast<std::uint32_t>(r), 0) < 0)
                throw std::runtime_error("cannot write " + path);
        TIFFWriteDirectory(tif);
    }
    TIFFClose(tif);
}

// rows x cols pages, value(page, r, c) in 0..255.
template <class F>
std::vector<Page8> MakePages(int count, int rows, int cols, F value) {
    std::vector<Page8> pages(static_cast<size_t>(count), Page8(rows, cols));
    for (int p = 0; p < count; ++p)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) pages[p](r, c) = static_cast<std::uint8_t>(value(p, r, c));
    return pages;
}

// The window tests' stack: 10 slices of 200 x 300; left half brighter than the right, brightness
// rising with the row (row 0 at the top of the view), and a bright slice 4.
inline void WriteWindowSample(const std::string& path) {
    WriteTiff8(path, MakePages(10, 200, 300, [](int p, int r, int c) {
                   const double v = (40.0 + 200.0 * r / 199.0) * (c < 150 ? 1.0 : 0.3);
                   return p == 4 ? v : v * 0.5;
               }),
               "ImageJ=1.53\nimages=10\nslices=10\n");
}

}  // namespace veltrim::test
