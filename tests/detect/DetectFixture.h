#pragma once
// Small synthetic volumes and their splines for the detection tests.

#include "image/Bspline.h"
#include "image/image_t.h"
#include "tests/support/MakeVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <vector>

namespace veltrim::test {

// A dark cylinder: axis (x, y), base slice z, radius r (height 2.5).
struct TrueMarker {
    double x, y, z, r;
};

// A bright layer (0.8, slices 2 .. slices - 3; 0.1 elsewhere) holding dark (0.2) cylinders with soft edges.
inline image_t MarkerVolume(int rows, int cols, int slices, const std::vector<TrueMarker>& markers) {
    return MakeVolume(rows, cols, slices, [&](double x, double y, double z) {
        double v = (z >= 2 && z <= slices - 3) ? 0.8 : 0.1;
        for (const TrueMarker& m : markers) {
            const double d = std::hypot(x - m.x, y - m.y);
            const double inside = 1.0 / (1.0 + std::exp((d - m.r) * 3.0));
            const double zin = 1.0 / (1.0 + std::exp(-(z - m.z) * 3.0)) / (1.0 + std::exp((z - m.z - 2.5) * 3.0));
            v -= 0.6 * inside * zin;
        }
        return v;
    });
}

inline bspline FittedSpline(const image_t& v) {
    bspline s;
    s.tolerance = 1e-9;
    EXPECT_TRUE(s.CalcControlPts(v, 0.7, 0.7, 0.7, 2));
    return s;
}

// One marker at (20.3, 19.6), base slice 5, radius 4, in a 48 x 48 x 14 volume.
inline const image_t& OneMarkerVolume() {
    static const image_t v = MarkerVolume(48, 48, 14, {{20.3, 19.6, 5.0, 4.0}});
    return v;
}
inline const bspline& OneMarkerSpline() {
    static const bspline b = FittedSpline(OneMarkerVolume());
    return b;
}

// A copy of b whose control points from row index kx >= numX * fraction on are not a number: the
// energy of a cylinder that reaches them is not a number, so fits there fail.
inline bspline PoisonedSpline(const bspline& b, double fraction) {
    bspline p = b;
    for (int kz = 0; kz < p.numZ; ++kz)
        for (int kx = static_cast<int>(p.numX * fraction); kx < p.numX; ++kx)
            for (int ky = 0; ky < p.numY; ++ky)
                p.controlPoints((static_cast<Eigen::Index>(kz) * p.numX + kx) * p.numY + ky) =
                    std::numeric_limits<double>::quiet_NaN();
    return p;
}

}  // namespace veltrim::test
