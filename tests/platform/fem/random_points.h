#pragma once
// Reproducible random points for the finite-element tests.

#include <Eigen/Core>

#include <random>

namespace veltrim::fem::testing {

// n by 3 points, uniform in the box lo..hi, from the given seed.
inline Eigen::MatrixXd random_points(int n, const Eigen::RowVector3d& lo, const Eigen::RowVector3d& hi,
                                     unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    Eigen::MatrixXd P(n, 3);
    for (int i = 0; i < n; ++i)
        for (int d = 0; d < 3; ++d) P(i, d) = lo(d) + u(rng) * (hi(d) - lo(d));
    return P;
}

}  // namespace veltrim::fem::testing
