#pragma once
// Small inputs of the stage-7 tests: a marker record from a location matrix and a frame of
// uniform random values.

#include "detect/markerRecord_t.h"
#include "image/image_t.h"
#include "tests/app/HeadlessImGui.h"

#include <Eigen/Core>

#include <random>

namespace veltrim::test {

// loc: N x 4 (x, y, z, r), image coordinates; every marker with energy -0.4 and size 5.
inline markerRecord_t Markers(const Eigen::MatrixXd& loc) {
    markerRecord_t rec;
    rec.num = static_cast<int>(loc.rows());
    rec.loc = loc;
    rec.energy = Eigen::VectorXd::Constant(rec.num, -0.4);
    rec.size = Eigen::VectorXi::Constant(rec.num, 5);
    return rec;
}

// rows x cols x slices values drawn uniformly from [0, 1) with the given seed.
inline image_t RandomFrame(int rows, int cols, int slices, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    return MakeFrame(rows, cols, slices, [&](int, int, int) { return u(rng); });
}

}  // namespace veltrim::test
