#pragma once
// Synthetic volumes for the tests.

#include "image/image_t.h"

#include <cstddef>
#include <functional>

namespace veltrim::test {

// slices volumes of rows x cols with value f(row, column, slice) (image coordinates, voxels).
inline image_t MakeVolume(int rows, int cols, int slices, const std::function<double(double, double, double)>& f) {
    image_t v(static_cast<std::size_t>(slices));
    for (int z = 0; z < slices; ++z) {
        v[static_cast<std::size_t>(z)].resize(rows, cols);
        for (int c = 0; c < cols; ++c)
            for (int r = 0; r < rows; ++r) v[static_cast<std::size_t>(z)](r, c) = f(r, c, z);
    }
    return v;
}

}  // namespace veltrim::test
