/*
 * Finds the triangle closest to a point by searching a binary tree of boxes. init copies the
 * corners, lists the face rows in order_ and has build rearrange that list so that a node covers
 * one contiguous range of it; squared_distance then walks the nodes from index 0 and skips boxes
 * farther away than the best triangle so far. Corners stay indexed by face row, so only order_ is
 * permuted.
 */
#include "platform/geometry/AABB.h"

#include "platform/geometry/check_mesh.h"
#include "platform/geometry/point_triangle_squared_distance.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
#include <numeric>
#include <stdexcept>

namespace veltrim::geometry {

namespace {
constexpr int kLeafSize = 4;
// Median splits keep the depth near log2(#F / kLeafSize); the query stack holds two entries per level.
constexpr int kMaxDepth = 60;
}  // namespace

AABB::AABB(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F) { init(V, F); }

void AABB::init(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F) {
    nodes_.clear();
    order_.clear();
    corners_.clear();
    depth_ = 0;
    detail::check_columns(V, 3, "AABB", "V");
    // The indices must be checked before the loop below uses them as rows of V. The members are
    // already cleared, so a throw here leaves an empty tree.
    detail::check_indices(F, 3, V.rows(), "AABB");
    corners_.resize(static_cast<std::size_t>(F.rows()));
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        corners_[f] = {V.row(F(f, 0)).transpose(), V.row(F(f, 1)).transpose(), V.row(F(f, 2)).transpose()};
        if (!corners_[f].a.allFinite() || !corners_[f].b.allFinite() || !corners_[f].c.allFinite()) {
            corners_.clear();
            order_.clear();
            throw std::invalid_argument(fmt::format("AABB: triangle {} has a corner that is not finite", f));
        }
    }
    order_.resize(corners_.size());
    std::iota(order_.begin(), order_.end(), 0);
    if (!corners_.empty()) {
        // A starting estimate, not a bound: 20 triangles reserve 12 nodes, but halving 20 to 10 to
        // 5 and then to leaves of 2 and 3 makes 15.
        nodes_.reserve(2 * corners_.size() / kLeafSize + 2);
        build(0, static_cast<int>(order_.size()), 1);
    }
}

int AABB::build(int begin, int end, int depth) {
    depth_ = std::max(depth_, depth);
    if (depth > kMaxDepth)
        throw std::length_error("AABB: tree too deep");
    // The node is addressed by index, not by reference, because the recursive calls append to
    // nodes_ and may move its storage. Taking the id before recursing puts the root at 0, where
    // queries start.
    const int id = static_cast<int>(nodes_.size());
    nodes_.emplace_back();
    Eigen::AlignedBox3d box, centres;
    for (int i = begin; i < end; ++i) {
        const Corners& t = corners_[order_[i]];
        box.extend(t.a).extend(t.b).extend(t.c);
        centres.extend((t.a + t.b + t.c) / 3.0);
    }
    nodes_[id].box = box;
    if (end - begin <= kLeafSize) {
        nodes_[id].begin = begin;
        nodes_[id].end = end;
        return id;
    }
    Eigen::Index axis = 0;
    centres.sizes().maxCoeff(&axis);
    // Splitting by count, not by position, shrinks the range even when all centroids coincide: 9
    // faces give 4 and 5, then the 5 give 2 and 3.
    const int mid = begin + (end - begin) / 2;
    std::nth_element(order_.begin() + begin, order_.begin() + mid, order_.begin() + end, [&](int x, int y) {
        const Corners& s = corners_[x];
        const Corners& t = corners_[y];
        // Corner sums order like centroids, so the division by 3 is left out; the face row breaks
        // ties.
        const double cs = s.a(axis) + s.b(axis) + s.c(axis), ct = t.a(axis) + t.b(axis) + t.c(axis);
        return cs != ct ? cs < ct : x < y;
    });
    const int left = build(begin, mid, depth + 1);
    const int right = build(mid, end, depth + 1);
    nodes_[id].left = left;
    nodes_[id].right = right;
    return id;
}

double AABB::squared_distance(const Eigen::Vector3d& p, int& face, Eigen::Vector3d& closest) const {
    double best = std::numeric_limits<double>::infinity();
    face = -1;
    closest.setConstant(std::numeric_limits<double>::quiet_NaN());
    if (nodes_.empty())
        return best;

    int stack[2 * kMaxDepth + 2];
    int top = 0;
    stack[top++] = 0;
    Eigen::Vector3d c;
    while (top > 0) {
        // The box is tested when popped, not when pushed, because best may have shrunk in between.
        // With best at 4, a box at 9 is dropped and one at exactly 4 is still opened.
        const Node& node = nodes_[stack[--top]];
        // Ties are visited too (strict test), so the lowest face row wins among equal distances.
        if (node.box.squaredExteriorDistance(p) > best)
            continue;
        if (node.left < 0) {
            for (int i = node.begin; i < node.end; ++i) {
                const int f = order_[i];
                const Corners& t = corners_[f];
                const double d = point_triangle_squared_distance(p, t.a, t.b, t.c, c);
                if (d < best || (d == best && f < face)) {
                    best = d;
                    face = f;
                    closest = c;
                }
            }
            continue;
        }
        const double dl = nodes_[node.left].box.squaredExteriorDistance(p);
        const double dr = nodes_[node.right].box.squaredExteriorDistance(p);
        // The nearer child goes on top, so it is searched first.
        if (dl <= dr) {
            stack[top++] = node.right;
            stack[top++] = node.left;
        } else {
            stack[top++] = node.left;
            stack[top++] = node.right;
        }
    }
    return best;
}

}  // namespace veltrim::geometry
