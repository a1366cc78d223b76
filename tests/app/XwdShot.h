/*
 * Turns an XWD window dump into a tightly packed RGB Shot. ReadXwd loads the whole file, takes the
 * header fields through Be32, refuses layouts or sizes it can't handle, and only then sizes and
 * fills the picture.
 */
#pragma once
// Pictures of an X window grabbed with `xwd -id <window> -silent -out <file>`.
#include "tests/app/FramebufferShot.h"

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace veltrim::test {

// The caller must make sure that at + 3 is inside b. The cast to uint8_t comes first because a
// signed char 0xff would otherwise widen to 0xffffffff and spoil the higher bytes.
inline std::uint32_t Be32(const std::vector<char>& b, size_t at) {
    return (std::uint32_t(std::uint8_t(b[at])) << 24) | (std::uint32_t(std::uint8_t(b[at + 1])) << 16) |
           (std::uint32_t(std::uint8_t(b[at + 2])) << 8) | std::uint32_t(std::uint8_t(b[at + 3]));
}

// A 24/32-bit ZPixmap XWD file as an RGB picture (empty on anything else).
inline Shot ReadXwd(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    const std::vector<char> b((std::istreambuf_iterator<char>(in)), {});
    Shot s;
    if (b.size() < 100) return s;
    const std::uint32_t headerSize = Be32(b, 0), format = Be32(b, 8), width = Be32(b, 16), height = Be32(b, 20),
                        byteOrder = Be32(b, 28), bpp = Be32(b, 44), bytesPerLine = Be32(b, 48),
                        redMask = Be32(b, 56), ncolors = Be32(b, 76);
    if (format != 2 || bpp != 32 || redMask != 0xff0000) return s;
    // The pixels start after the header and a colour table of 12 bytes per entry: a header of 108
    // bytes and 256 colours give 3180.
    const size_t data = headerSize + static_cast<size_t>(ncolors) * 12;
    if (b.size() < data + static_cast<size_t>(bytesPerLine) * height) return s;
    s.width = static_cast<int>(width);
    s.height = static_cast<int>(height);
    s.rgb.resize(static_cast<size_t>(width) * height * 3);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            // Rows are bytesPerLine apart, which may exceed width * 4.
            const char* p = &b[data + static_cast<size_t>(y) * bytesPerLine + x * 4];
            // Either byte order ends as 0xRRGGBB; the fourth byte is ignored.
            std::uint32_t v = byteOrder == 0 ? (std::uint32_t(std::uint8_t(p[0])) | std::uint32_t(std::uint8_t(p[1])) << 8 |
                                                std::uint32_t(std::uint8_t(p[2])) << 16)
                                             : (std::uint32_t(std::uint8_t(p[3])) | std::uint32_t(std::uint8_t(p[2])) << 8 |
                                                std::uint32_t(std::uint8_t(p[1])) << 16);
            std::uint8_t* q = &s.rgb[(static_cast<size_t>(y) * width + x) * 3];
            q[0] = std::uint8_t(v >> 16);
            q[1] = std::uint8_t(v >> 8);
            q[2] = std::uint8_t(v);
        }
    return s;
}

}  // namespace veltrim::test
