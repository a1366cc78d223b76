/*
 * Aligns a moving 3-row point set to a fixed one by alternating two steps: pair each source point
 * with an unused target by x-y distance, then fit a rotation and translation to the pairs. RunICP
 * checks its inputs, drives the loop and folds each fit into the running transform. MatchPoints
 * picks either a brute-force scan or a grid that is rebuilt for each call and loses a target with
 * each match. Both routes must give identical results, so they share one distance formula, one tie
 * rule and one value for "no match".
 */
#include "track/ICP.h"

#include <Eigen/SVD>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <vector>

namespace veltrim {

namespace {

constexpr double kNoMatch = std::numeric_limits<double>::max();

// The one formula for the matching distance, shared by the scan and the grid so both round alike.
inline double Dist2(const Eigen::MatrixXd& s, Eigen::Index i, const Eigen::MatrixXd& t, Eigen::Index j) {
    const double dx = t(0, j) - s(0, i), dy = t(1, j) - s(1, i);
    return dx * dx + dy * dy;
}

// The matching as it reads: every source point scans all unused targets; strictly closer wins.
void ScanMatch(const Eigen::MatrixXd& source, const Eigen::MatrixXd& target, Eigen::VectorXi& matchIdx,
               Eigen::VectorXd& dist2) {
    const Eigen::Index n = source.cols(), m = target.cols();
    std::vector<char> used(static_cast<size_t>(m), 0);
    for (Eigen::Index i = 0; i < n; ++i) {
        double best = kNoMatch;
        int bestIdx = -1;
        for (Eigen::Index j = 0; j < m; ++j) {
            if (used[static_cast<size_t>(j)]) continue;
            const double d = Dist2(source, i, target, j);
            // Infinite and NaN distances fail this test, so such targets stay unused; scanning
            // upwards with a strict test leaves ties to the lowest index.
            if (d < best) {
                best = d;
                bestIdx = static_cast<int>(j);
            }
        }
        if (bestIdx >= 0) used[static_cast<size_t>(bestIdx)] = 1;
        matchIdx(i) = bestIdx;
        dist2(i) = best;
    }
}

// Unused target points binned in square x-y cells of side h. A query visits rings of cells around its
// own cell and stops once the next ring lies farther than the best distance found, so it sees every
// target that could win or tie.
class TargetGrid {
public:
    // False when the targets do not suit a grid (too few, all in one point, or magnitudes at which
    // cell boundaries would round); the caller scans then.
    bool build(const Eigen::MatrixXd& target) {
        const Eigen::Index m = target.cols();
        double minX = std::numeric_limits<double>::infinity(), minY = minX, maxX = -minX, maxY = -minX;
        int finite = 0;
        for (Eigen::Index j = 0; j < m; ++j) {
            const double x = target(0, j), y = target(1, j);
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            ++finite;
            minX = std::min(minX, x);
            maxX = std::max(maxX, x);
            minY = std::min(minY, y);
            maxY = std::max(maxY, y);
        }
        if (finite < 16) return false;
        // Example: 200 targets over 100 x 50 give h_ = sqrt(50), about 7.07, hence 15 x 8 cells.
        // If all targets lie on a line, the area term is 0 and the longer side divided by the
        // count sets h_.
        const double w = maxX - minX, hgt = maxY - minY;
        if (!std::isfinite(w) || !std::isfinite(hgt) || std::max(w, hgt) <= 0) return false;
        // About two targets per cell, and never more cells along one side than targets.
        h_ = std::max(std::sqrt(w * hgt * 2.0 / finite), std::max(w, hgt) / finite);
        const double magnitude = std::max({std::abs(minX), std::abs(maxX), std::abs(minY), std::abs(maxY)});
        if (!(h_ > 0) || magnitude / h_ > 1e8) return false;
        minX_ = minX;
        minY_ = minY;
        nx_ = static_cast<int>(w / h_) + 1;
        ny_ = static_cast<int>(hgt / h_) + 1;
        // With magnitude / h_ capped at 1e8, one rounding step of a coordinate is at most about
        // 2.2e-8 h_, so this slack covers it when take() compares ring distances.
        margin_ = 1e-7 * h_;

        const size_t cells = static_cast<size_t>(nx_) * static_cast<size_t>(ny_);
        start_.assign(cells + 1, 0);
        count_.assign(cells, 0);
        // -1 marks targets with a non-finite x or y; they get no cell and can't be matched.
        cellOf_.assign(static_cast<size_t>(m), -1);
        pos_.assign(static_cast<size_t>(m), -1);
        for (Eigen::Index j = 0; j < m; ++j) {
            const double x = target(0, j), y = target(1, j);
            if (!std::isfinite(x) || !std::isfinite(y)) continue;
            const int c = cellIndex(x, y);
            cellOf_[static_cast<size_t>(j)] = c;
            ++count_[static_cast<size_t>(c)];
        }
        // Running sum of the counts: 2, 0, 3 gives starts 0, 2, 2, 5. The copy in fill advances as
        // items are placed, while start_ must stay fixed for visit() and remove().
        for (size_t c = 0; c < cells; ++c) start_[c + 1] = start_[c] + count_[c];
        items_.assign(static_cast<size_t>(finite), -1);
        std::vector<int> fill(start_.begin(), start_.end() - 1);
        for (Eigen::Index j = 0; j < m; ++j) {
            const int c = cellOf_[static_cast<size_t>(j)];
            if (c < 0) continue;
            const int p = fill[static_cast<size_t>(c)]++;
            items_[static_cast<size_t>(p)] = static_cast<int>(j);
            pos_[static_cast<size_t>(j)] = p;
        }
        alive_ = finite;
        return true;
    }

    // Nearest unused target of source column i (lowest index among equal distances), taken out of
    // the grid; -1 and kNoMatch when there is none.
    int take(const Eigen::MatrixXd& source, Eigen::Index i, const Eigen::MatrixXd& target, double& best) {
        best = kNoMatch;
        int bestIdx = -1;
        const double sx = source(0, i), sy = source(1, i);
        // The scan also finds nothing for a non-finite query, as no distance to it is below
        // kNoMatch.
        if (alive_ == 0 || !std::isfinite(sx) || !std::isfinite(sy)) return -1;
        const int qx = clampCell((sx - minX_) / h_, nx_), qy = clampCell((sy - minY_) / h_, ny_);
        // Cell indices differ by at most max(nx_, ny_) - 1, so this many rings cover the grid from
        // any starting cell.
        const int rings = std::max(nx_, ny_);
        for (int r = 0; r < rings; ++r) {
            if (r >= 1) {
                // Every cell of ring r and beyond is at least (r - 1) h away from the query.
                const double bound = (r - 1) * h_ - margin_;
                // The bound is negative at r = 1, where its square would mean nothing. With h_ =
                // 2, ring 2 is skipped for best = 3 but visited for best = 4, because a tie there
                // may have a lower index.
                if (bound > 0 && bound * bound > best) break;
            }
            const int y0 = std::max(qy - r, 0), y1 = std::min(qy + r, ny_ - 1);
            for (int cy = y0; cy <= y1; ++cy) {
                // Top and bottom rows are walked in full, rows between them only at their two
                // ends, so a ring visits each of its cells once. Ring 0 is a single edge row.
                const bool edgeRow = cy == qy - r || cy == qy + r;
                if (edgeRow) {
                    const int x0 = std::max(qx - r, 0), x1 = std::min(qx + r, nx_ - 1);
                    for (int cx = x0; cx <= x1; ++cx) visit(cy * nx_ + cx, source, i, target, best, bestIdx);
                } else {
                    if (qx - r >= 0) visit(cy * nx_ + qx - r, source, i, target, best, bestIdx);
                    if (qx + r < nx_) visit(cy * nx_ + qx + r, source, i, target, best, bestIdx);
                }
            }
        }
        if (bestIdx >= 0) remove(bestIdx);
        return bestIdx;
    }

private:
    static int clampCell(double t, int n) {
        // Written negated so that NaN also lands in cell 0. Both range checks come before the
        // cast, since converting an out-of-range double to int is undefined.
        if (!(t > 0)) return 0;
        if (t >= n - 1) return n - 1;
        return static_cast<int>(t);
    }
    int cellIndex(double x, double y) const {
        return clampCell((y - minY_) / h_, ny_) * nx_ + clampCell((x - minX_) / h_, nx_);
    }
    void visit(int c, const Eigen::MatrixXd& source, Eigen::Index i, const Eigen::MatrixXd& target, double& best,
               int& bestIdx) const {
        const int b = start_[static_cast<size_t>(c)], e = b + count_[static_cast<size_t>(c)];
        for (int k = b; k < e; ++k) {
            const int j = items_[static_cast<size_t>(k)];
            const double d = Dist2(source, i, target, j);
            // Rings and reordered cells don't present targets in index order, so ties need the
            // explicit index test.
            if (d < best || (d == best && j < bestIdx)) {
                best = d;
                bestIdx = j;
            }
        }
    }
    // Swaps j with the last live item of its cell and shrinks the count. With start 10 and count
    // 3, removing the item at 10 moves the one at 12 there and parks j at 12, outside the live
    // range 10 to 11. j must still be live, or the counts go wrong.
    void remove(int j) {
        const int c = cellOf_[static_cast<size_t>(j)];
        const int p = pos_[static_cast<size_t>(j)];
        const int last = start_[static_cast<size_t>(c)] + --count_[static_cast<size_t>(c)];
        const int moved = items_[static_cast<size_t>(last)];
        items_[static_cast<size_t>(p)] = moved;
        pos_[static_cast<size_t>(moved)] = p;
        items_[static_cast<size_t>(last)] = j;
        pos_[static_cast<size_t>(j)] = last;
        --alive_;
    }

    double minX_ = 0, minY_ = 0, h_ = 1, margin_ = 0;
    int nx_ = 1, ny_ = 1, alive_ = 0;
    // Cell c holds its live targets in items_ from start_[c] for count_[c] entries; pos_ is the
    // inverse of items_ and must change with it.
    std::vector<int> start_, count_, items_, pos_, cellOf_;
};

// The size test guards maxCoeff, which needs a non-empty matrix. Below 1e150 a difference stays
// under 2e150 and the sum of two squares under 8e300, within double range.
bool UsableForICP(const Eigen::MatrixXd& p) {
    // Squares of larger values overflow in the matching.
    return p.rows() == 3 && p.allFinite() && (p.size() == 0 || p.cwiseAbs().maxCoeff() < 1e150);
}

}  // namespace

void ICP::MatchPoints(const Eigen::MatrixXd& source, const Eigen::MatrixXd& target, Eigen::VectorXi& matchIdx,
                      Eigen::VectorXd& dist2) {
    const Eigen::Index n = source.cols();
    matchIdx.resize(n);
    dist2.resize(n);
    if (n == 0) return;
    // Small problems scan faster than they build a grid.
    TargetGrid grid;
    if (n * target.cols() <= 4096 || !grid.build(target)) {
        ScanMatch(source, target, matchIdx, dist2);
        return;
    }
    // Must run in column order on one thread: each take() removes a target that later points can
    // then no longer get.
    for (Eigen::Index i = 0; i < n; ++i) {
        double best = kNoMatch;
        matchIdx(i) = grid.take(source, i, target, best);
        dist2(i) = best;
    }
}

// A and B are taken by value because they are centred in place. Mismatched shapes return the
// identity set up front.
void ICP::CalcTransMat(Eigen::MatrixXd A, Eigen::MatrixXd B, Eigen::Matrix3d& R, Eigen::Vector3d& T) {
    R.setIdentity();
    T.setZero();
    if (A.cols() == 0 || A.rows() != 3 || B.rows() != 3 || B.cols() != A.cols()) return;
    const Eigen::Vector3d a = A.rowwise().mean(), b = B.rowwise().mean();
    A.colwise() -= a;
    B.colwise() -= b;
    // With B on the left, U belongs to B and V to A, so U * V^T turns A towards B; the swapped
    // product would give the inverse rotation.
    const Eigen::Matrix3d H = B * A.transpose();
    const Eigen::JacobiSVD<Eigen::Matrix3d> svd(H, Eigen::ComputeFullU | Eigen::ComputeFullV);
    R = svd.matrixU() * svd.matrixV().transpose();
    T = b - R * a;
}

double ICP::RunICP(const Eigen::MatrixXd& source, const Eigen::MatrixXd& target, Eigen::Matrix3d& R,
                   Eigen::Vector3d& T, Eigen::VectorXi& matchIdx) {
    R.setIdentity();
    T.setZero();
    const Eigen::Index n = source.cols();
    if (n < 1 || target.cols() < n || !UsableForICP(source) || !UsableForICP(target)) return -1.0;

    Eigen::MatrixXd work = source, matched(3, n);
    Eigen::VectorXi idx(n);
    Eigen::VectorXd dist2(n);
    std::printf("====== ICP ======\n");
    // An error is never negative, so starting at -1 keeps the first pass from stopping the loop,
    // even at a perfect match.
    double previous = -1.0, error = 0.0;
    for (int iter = 0; iter < 50; ++iter) {
        MatchPoints(work, target, idx, dist2);
        for (Eigen::Index j = 0; j < n; ++j) {
            if (idx(j) >= 0)
                matched.col(j) = target.col(idx(j));
            else
                matched.col(j) = work.col(j);
        }
        Eigen::Matrix3d Rs;
        Eigen::Vector3d Ts;
        CalcTransMat(work, matched, Rs, Ts);
        R = Rs * R;
        // Composes the new fit after the old one: Rs * (R * x + T) + Ts. A quarter turn about z
        // with Ts = (0, 0, 1) takes T = (1, 0, 0) to (0, 1, 1).
        T = Rs * T + Ts;
        work = (R * source).colwise() + T;
        // dist2 was measured before this pass's fit, so the returned error and matchIdx describe
        // the positions one fit earlier than the returned R and T.
        error = std::sqrt(dist2.sum() / static_cast<double>(n));
        std::printf("iter = %d   RMSE = %f\n", iter, error);
        if (std::abs(previous - error) < 1e-6) break;
        previous = error;
    }
    std::printf("=================\n");
    std::fflush(stdout);
    matchIdx = idx;
    return error;
}

}  // namespace veltrim
