#pragma once
// The greedy x-y matching by the plain scan over all unused targets, as the matching rule reads: the
// reference that the fast matching must equal, match for match (tests and benchmark).

#include <Eigen/Core>

#include <limits>
#include <vector>

namespace veltrim::test {

// source 3 x N, target 3 x M; idx and dist2 get N entries (-1 and the largest double when no target is left).
inline void GreedyMatchReference(const Eigen::MatrixXd& source, const Eigen::MatrixXd& target, Eigen::VectorXi& idx,
                                 Eigen::VectorXd& dist2) {
    const Eigen::Index n = source.cols(), m = target.cols();
    idx.resize(n);
    dist2.resize(n);
    std::vector<bool> used(static_cast<size_t>(m), false);
    for (Eigen::Index i = 0; i < n; ++i) {
        double best = std::numeric_limits<double>::max();
        int bestIdx = -1;
        for (Eigen::Index j = 0; j < m; ++j) {
            if (used[static_cast<size_t>(j)]) continue;
            const double dx = target(0, j) - source(0, i), dy = target(1, j) - source(1, i);
            const double d = dx * dx + dy * dy;
            if (d < best) {
                best = d;
                bestIdx = static_cast<int>(j);
            }
        }
        if (bestIdx >= 0) used[static_cast<size_t>(bestIdx)] = true;
        idx(i) = bestIdx;
        dist2(i) = best;
    }
}

// A triangular lattice of rows x cols points at the given spacing, row by row, as 3 x (rows * cols)
// columns (x, y, z = 1), odd rows shifted by half a spacing towards +x.
inline Eigen::MatrixXd TriangularLattice(int rows, int cols, double spacing) {
    Eigen::MatrixXd P(3, static_cast<Eigen::Index>(rows) * cols);
    for (int i = 0; i < rows; ++i)
        for (int k = 0; k < cols; ++k)
            P.col(static_cast<Eigen::Index>(i) * cols + k) << spacing * k + (i % 2 ? 0.5 * spacing : 0.0),
                spacing * 0.8660254037844386 * i, 1.0;
    return P;
}

}  // namespace veltrim::test
