#pragma once
// The Horn-Schunck iteration written out voxel by voxel with plain loops and zero padding outside
// the volume, sharing no code with the flow under test, as a reference for the fused one.

#include "image/image_t.h"

#include <vector>

namespace veltrim::test {

namespace reference_flow {

// Value at row x, column y of slice z; 0 outside the volume.
inline double At(const image_t& v, int x, int y, int z) {
    if (z < 0 || z >= static_cast<int>(v.size())) return 0.0;
    const Eigen::MatrixXd& s = v[static_cast<std::size_t>(z)];
    if (x < 0 || x >= s.rows() || y < 0 || y >= s.cols()) return 0.0;
    return s(x, y);
}

inline image_t Zeros(int slices, int rows, int cols) {
    return image_t(static_cast<std::size_t>(slices), Eigen::MatrixXd::Zero(rows, cols));
}

}  // namespace reference_flow

inline void ElementwiseOpticalFlow(const image_t& I1, const image_t& I2, double alpha, int iterations, image_t& Vx,
                                   image_t& Vy, image_t& Vz) {
    using reference_flow::At;
    const int slices = static_cast<int>(I1.size());
    const int rows = slices ? static_cast<int>(I1[0].rows()) : 0, cols = slices ? static_cast<int>(I1[0].cols()) : 0;
    image_t Ex = reference_flow::Zeros(slices, rows, cols), Ey = Ex, Ez = Ex, Et = Ex;
    // Averaged differences over the backward cube {x-1, x} x {y-1, y} x {z-1, z} of both frames,
    // lower index minus higher, earlier frame minus later.
    for (int z = 0; z < slices; ++z)
        for (int x = 0; x < rows; ++x)
            for (int y = 0; y < cols; ++y) {
                double ex = 0, ey = 0, ez = 0, et = 0;
                for (const image_t* I : {&I1, &I2})
                    for (int a = 0; a < 2; ++a)
                        for (int b = 0; b < 2; ++b) {
                            ex += At(*I, x - 1, y - a, z - b) - At(*I, x, y - a, z - b);
                            ey += At(*I, x - a, y - 1, z - b) - At(*I, x - a, y, z - b);
                            ez += At(*I, x - a, y - b, z - 1) - At(*I, x - a, y - b, z);
                        }
                for (int a = 0; a < 2; ++a)
                    for (int b = 0; b < 2; ++b)
                        for (int c = 0; c < 2; ++c) et += At(I1, x - a, y - b, z - c) - At(I2, x - a, y - b, z - c);
                Ex[z](x, y) = 0.125 * ex;
                Ey[z](x, y) = 0.125 * ey;
                Ez[z](x, y) = 0.125 * ez;
                Et[z](x, y) = 0.125 * et;
            }

    // Mean of the six face neighbours, a missing neighbour counting as 0.
    const auto average = [&](const image_t& V) {
        image_t out = reference_flow::Zeros(slices, rows, cols);
        for (int z = 0; z < slices; ++z)
            for (int x = 0; x < rows; ++x)
                for (int y = 0; y < cols; ++y)
                    out[z](x, y) = (At(V, x - 1, y, z) + At(V, x + 1, y, z) + At(V, x, y - 1, z) + At(V, x, y + 1, z) +
                                    At(V, x, y, z - 1) + At(V, x, y, z + 1)) /
                                   6.0;
        return out;
    };

    Vx = Vy = Vz = reference_flow::Zeros(slices, rows, cols);
    const double a2 = alpha * alpha;
    for (int it = 0; it < iterations; ++it) {
        const image_t bx = average(Vx), by = average(Vy), bz = average(Vz);
        for (int z = 0; z < slices; ++z)
            for (int x = 0; x < rows; ++x)
                for (int y = 0; y < cols; ++y) {
                    const double ex = Ex[z](x, y), ey = Ey[z](x, y), ez = Ez[z](x, y);
                    const double P = Et[z](x, y) + ex * bx[z](x, y) + ey * by[z](x, y) + ez * bz[z](x, y);
                    const double D = ex * ex + ey * ey + ez * ez + a2;
                    Vx[z](x, y) = bx[z](x, y) - ex * P / D;
                    Vy[z](x, y) = by[z](x, y) - ey * P / D;
                    Vz[z](x, y) = bz[z](x, y) - ez * P / D;
                }
    }
}

}  // namespace veltrim::test
