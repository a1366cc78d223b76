#pragma once
// RGB pictures of the window for the window tests: pixel access, comparisons and PNG files.

#include <stb_image_write.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace veltrim::test {

struct Shot {
    int width = 0, height = 0;
    std::vector<std::uint8_t> rgb;  // rows top to bottom, 3 bytes per pixel

    const std::uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
    int grey(int x, int y) const { return (at(x, y)[0] + at(x, y)[1] + at(x, y)[2]) / 3; }
    bool is(int x, int y, int r, int g, int b, int tol = 3) const {
        const std::uint8_t* p = at(x, y);
        return std::abs(p[0] - r) <= tol && std::abs(p[1] - g) <= tol && std::abs(p[2] - b) <= tol;
    }
    // Pixels of the box [x0, x1) x [y0, y1) that differ between two shots.
    static int Differing(const Shot& a, const Shot& b, int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x)
                if (a.at(x, y)[0] != b.at(x, y)[0] || a.at(x, y)[1] != b.at(x, y)[1] || a.at(x, y)[2] != b.at(x, y)[2])
                    ++n;
        return n;
    }
    // Pixels of the box that differ from the colour.
    int notColour(int x0, int y0, int x1, int y1, int r, int g, int b) const {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += is(x, y, r, g, b) ? 0 : 1;
        return n;
    }
    bool writePng(const std::string& path) const {
        return stbi_write_png(path.c_str(), width, height, 3, rgb.data(), width * 3) != 0;
    }
};

}  // namespace veltrim::test
