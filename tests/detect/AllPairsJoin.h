#pragma once
// The clustering joins by the plain loop over all later pairs, as the clustering rule reads: the
// reference that the pruned loop must match, join for join (tests and benchmark).

#include "detect/Cluster.h"

#include <Eigen/Core>

#include <algorithm>
#include <numeric>
#include <vector>

namespace veltrim::test {

// pts  N by 3 or more (x, y, slice); sameSlice: only points of one slice join.
inline void AllPairsJoin(const Eigen::MatrixXd& pts, float thres, bool sameSlice, std::vector<int>& parent,
                         std::vector<int>& rank) {
    const int n = static_cast<int>(pts.rows());
    parent.resize(static_cast<std::size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    rank.assign(static_cast<std::size_t>(n), 0);
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int i, int j) { return pts(i, 0) < pts(j, 0); });
    const float t2 = thres * thres;
    for (int p = 0; p < n; ++p)
        for (int q = p + 1; q < n; ++q) {
            const int a = order[static_cast<std::size_t>(p)], b = order[static_cast<std::size_t>(q)];
            if (pts(a, 0) - pts(b, 0) > static_cast<double>(thres)) continue;
            const double dx = pts(a, 0) - pts(b, 0), dy = pts(a, 1) - pts(b, 1);
            if ((!sameSlice || pts(a, 2) == pts(b, 2)) && dx * dx + dy * dy < t2) join(parent, rank, a, b);
        }
}

}  // namespace veltrim::test
