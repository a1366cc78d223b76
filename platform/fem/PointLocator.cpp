/*
 * Sorts the tetrahedra into a uniform grid by their bounding boxes, so that a query tests only the
 * tetrahedra listed in the one grid cell that holds the point. The constructor builds the lists as
 * one flat array: the tetrahedra of cell c are items_[offset_[c]] up to, but not including,
 * items_[offset_[c + 1]]. locate must use the same cell numbering (x fastest, then y, then z) and
 * the same tolerance as the constructor.
 */
#include "platform/fem/PointLocator.h"

#include "platform/fem/LagrangeBasis.h"

#include <algorithm>
#include <cmath>

namespace veltrim::fem {

PointLocator::PointLocator(const Eigen::MatrixXd& V, const Eigen::MatrixXi& T) : V_(V), T_(T) {
    if (T.rows() == 0) return;
    lo_ = V.colwise().minCoeff();
    const Eigen::RowVector3d hi = V.colwise().maxCoeff();
    const Eigen::RowVector3d ext = (hi - lo_).cwiseMax(1e-300);
    tol_ = 1e-8 * ext.norm();
    // About one tetrahedron per cell.
    const double cellSize = std::cbrt(ext.prod() / double(T.rows()));
    // For example, a 4 x 2 x 1 box with 8 tetrahedra gives cellSize 1 and 4, 2 and 1 cells. The
    // limits keep at least one cell along a flat axis and bound the size of the grid.
    for (int a = 0; a < 3; ++a) {
        dims_[a] = int(std::clamp(std::ceil(ext(a) / std::max(cellSize, 1e-300)), 1.0, 512.0));
        size_(a) = ext(a) / dims_[a];
    }
    const size_t nCells = size_t(dims_[0]) * size_t(dims_[1]) * size_t(dims_[2]);
    offset_.assign(nCells + 1, 0);
    auto range = [&](int t, int a, int& i0, int& i1) {
        double mn = V(T(t, 0), a), mx = mn;
        for (int k = 1; k < 4; ++k) {
            mn = std::min(mn, V(T(t, k), a));
            mx = std::max(mx, V(T(t, k), a));
        }
        // The box is widened by tol_ so that a point just outside a tetrahedron, which locate may
        // still accept, finds it in its own grid cell.
        i0 = cell_of(mn - tol_, a);
        i1 = cell_of(mx + tol_, a);
    };
    // Pass 0 counts the entries of cell c in offset_[c + 1]. Pass 1 sums the counts into start
    // positions and writes the entries, with fill[c] as the next open slot; counts 2, 0, 3 become
    // offsets 0, 2, 2, 5.
    for (int pass = 0; pass < 2; ++pass) {
        std::vector<int> fill;
        if (pass == 1) {
            for (size_t c = 0; c < nCells; ++c) offset_[c + 1] += offset_[c];
            items_.resize(size_t(offset_.back()));
            fill.assign(offset_.begin(), offset_.end() - 1);
        }
        for (int t = 0; t < int(T.rows()); ++t) {
            int r[3][2];
            for (int a = 0; a < 3; ++a) range(t, a, r[a][0], r[a][1]);
            for (int i = r[0][0]; i <= r[0][1]; ++i)
                for (int j = r[1][0]; j <= r[1][1]; ++j)
                    for (int k = r[2][0]; k <= r[2][1]; ++k) {
                        const size_t c = (size_t(k) * size_t(dims_[1]) + size_t(j)) * size_t(dims_[0]) + size_t(i);
                        if (pass == 0)
                            ++offset_[c + 1];
                        else
                            items_[size_t(fill[c]++)] = t;
                    }
        }
    }
}

// Positions below the grid go to the first cell and those on or above the upper end to the last,
// so the result is a valid index even for the widened boxes.
int PointLocator::cell_of(double x, int axis) const {
    const double s = (x - lo_(axis)) / size_(axis);
    if (!(s > 0)) return 0;
    return std::min(dims_[axis] - 1, int(s));
}

PointLocator::Hit PointLocator::locate(const Eigen::RowVector3d& p) const {
    Hit best;
    if (T_.rows() == 0 || !p.allFinite()) return best;
    const Eigen::RowVector3d hi = lo_ + size_.cwiseProduct(Eigen::RowVector3d(dims_[0], dims_[1], dims_[2]));
    for (int a = 0; a < 3; ++a)
        if (p(a) < lo_(a) - tol_ || p(a) > hi(a) + tol_) return best;
    const size_t c = (size_t(cell_of(p(2), 2)) * size_t(dims_[1]) + size_t(cell_of(p(1), 1))) * size_t(dims_[0]) +
                     size_t(cell_of(p(0), 0));
    double bestMin = -1e300;
    for (int k = offset_[c]; k < offset_[c + 1]; ++k) {
        const int t = items_[size_t(k)];
        Eigen::Matrix<double, 4, 3> X;
        for (int j = 0; j < 4; ++j) X.row(j) = V_.row(T_(t, j));
        const Eigen::Vector4d l = barycentric_coordinates(X, p);
        // The strict comparison keeps the first of equally deep candidates, which is the one with
        // the lowest index because the lists were filled in ascending order.
        if (l.minCoeff() > bestMin) {
            bestMin = l.minCoeff();
            best.cell = t;
            best.lambda = l;
        }
    }
    if (best.cell < 0) return best;
    // Accept points outside the best cell by at most tol_ (distance ~ -lambda * height).
    Eigen::Matrix<double, 4, 3> X, G;
    for (int j = 0; j < 4; ++j) X.row(j) = V_.row(T_(best.cell, j));
    barycentric_gradients(X, G);
    // The gradient of a barycentric coordinate has length 1 / height, so the quotient is the
    // distance beyond that face: lambda -0.01 with height 2 lies 0.02 outside.
    for (int j = 0; j < 4; ++j)
        if (best.lambda(j) < 0 && -best.lambda(j) / G.row(j).norm() > tol_) return Hit{};
    return best;
}

}  // namespace veltrim::fem
