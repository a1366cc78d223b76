/*
 * Extracts boundary loops by sorting instead of by adjacency tables. The first overload collects
 * the half-edges of all triangles, sorts them so that equal edges lie together, keeps those that
 * occur once, and then chains these from vertex to vertex, using up each edge as it goes. The
 * second overload runs the first and picks one loop from its result.
 */
#include "platform/geometry/boundary_loop.h"

#include "platform/geometry/check_mesh.h"

#include <algorithm>
#include <limits>
#include <utility>

namespace veltrim::geometry {

namespace {

// lo and hi identify the edge whichever way a triangle runs along it; from and to keep that
// direction for the walk.
struct HalfEdge {
    int lo, hi;  // sorted endpoints
    int from, to;
    long long order;  // 3 * face + local edge
};

}  // namespace

void boundary_loop(const Eigen::Ref<const Eigen::MatrixXi>& F, std::vector<std::vector<int>>& L) {
    L.clear();
    if (F.rows() == 0)
        return;
    // No vertex count is passed in, so the largest int stands in as the upper limit.
    detail::check_indices(F, 3, std::numeric_limits<int>::max(), "boundary_loop");

    std::vector<HalfEdge> edges;
    edges.reserve(static_cast<std::size_t>(F.rows()) * 3);
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            // For k = 2 the second corner wraps to column 0. A triangle (0, 0, 1) loses its edge
            // 0-0 and enters 0-1 twice, so alone it has no boundary.
            const int a = F(f, k), b = F(f, (k + 1) % 3);
            if (a != b)  // a collapsed edge bounds nothing
                edges.push_back({std::min(a, b), std::max(a, b), a, b, 3LL * f + k});
        }
    std::sort(edges.begin(), edges.end(), [](const HalfEdge& x, const HalfEdge& y) {
        return x.lo != y.lo ? x.lo < y.lo : (x.hi != y.hi ? x.hi < y.hi : x.order < y.order);
    });

    // Boundary edges (used once), back in the order of F.
    std::vector<HalfEdge> boundary;
    // Each run i..j holds all uses of one edge. A run of 2 is an interior edge, and longer runs,
    // where three or more triangles meet, are left out as well.
    for (std::size_t i = 0; i < edges.size();) {
        std::size_t j = i + 1;
        while (j < edges.size() && edges[j].lo == edges[i].lo && edges[j].hi == edges[i].hi)
            ++j;
        if (j - i == 1)
            boundary.push_back(edges[i]);
        i = j;
    }
    std::sort(boundary.begin(), boundary.end(),
              [](const HalfEdge& x, const HalfEdge& y) { return x.order < y.order; });

    // Boundary edges by the vertex they leave and by the vertex they reach (sorted, searched by
    // vertex), so nothing is sized by the largest vertex index.
    using Key = std::pair<int, int>;  // vertex, edge
    std::vector<Key> out, in;
    for (int e = 0; e < static_cast<int>(boundary.size()); ++e) {
        out.emplace_back(boundary[e].from, e);
        in.emplace_back(boundary[e].to, e);
    }
    std::sort(out.begin(), out.end());
    std::sort(in.begin(), in.end());
    std::vector<char> used(boundary.size(), 0);
    auto first_unused = [&](const std::vector<Key>& list, int v) {
        // Edge numbers start at 0, so the key (v, -1) sorts before every entry of v and the search
        // lands on its lowest edge.
        for (auto it = std::lower_bound(list.begin(), list.end(), Key{v, -1}); it != list.end() && it->first == v; ++it)
            if (!used[it->second])
                return it->second;
        return -1;
    };
    auto next_edge = [&](int v, int& to) {
        int e = first_unused(out, v);
        if (e >= 0) {
            to = boundary[e].to;
            return e;
        }
        e = first_unused(in, v);  // against its direction: only on meshes that are not consistently oriented
        if (e >= 0)
            to = boundary[e].from;
        return e;
    };

    // Triangle (0, 1, 2) alone starts with loop {0} and v = 1, appends 1 and 2, and stops when v
    // is 0 again. Each further step marks an unused edge, so the walk must end.
    for (int e0 = 0; e0 < static_cast<int>(boundary.size()); ++e0) {
        if (used[e0])
            continue;
        used[e0] = 1;
        const int start = boundary[e0].from;
        std::vector<int> loop{start};
        int v = boundary[e0].to;
        while (v != start) {
            loop.push_back(v);
            int to = -1;
            const int e = next_edge(v, to);
            if (e < 0)
                break;  // open chain
            used[e] = 1;
            v = to;
        }
        L.push_back(std::move(loop));
    }
}

void boundary_loop(const Eigen::Ref<const Eigen::MatrixXi>& F, Eigen::VectorXi& L) {
    std::vector<std::vector<int>> loops;
    boundary_loop(F, loops);
    std::size_t best = loops.size();
    // best == loops.size() means nothing chosen yet; the strict comparison keeps the earlier loop
    // on a tie.
    for (std::size_t i = 0; i < loops.size(); ++i)
        if (best == loops.size() || loops[i].size() > loops[best].size())
            best = i;
    if (best == loops.size()) {
        L.resize(0);
        return;
    }
    // The map only views the loop's buffer; the assignment copies it into L before loops is
    // destroyed.
    L = Eigen::Map<const Eigen::VectorXi>(loops[best].data(), static_cast<Eigen::Index>(loops[best].size()));
}

}  // namespace veltrim::geometry
