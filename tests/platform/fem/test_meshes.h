#pragma once
// Generated tetrahedral meshes for the finite-element tests and benchmarks: structured boxes
// (every cube split into six tetrahedra along its main diagonal, conforming), boxes with their
// interior vertices moved at random, and shells between two boxes.

#include "platform/fem/Mesh3D.h"

#include <Eigen/Core>

#include <algorithm>
#include <random>
#include <stdexcept>
#include <vector>

namespace veltrim::fem::testing {

struct TetMesh {
    Eigen::MatrixXd V;  // #V x 3
    Eigen::MatrixXi T;  // #T x 4, positive volumes
};

// Box [lo, hi] with n[0] x n[1] x n[2] cubes; keep(i, j, k) chooses the cubes (all by default).
template <class Keep>
TetMesh box_mesh(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, const Eigen::Vector3i& n, const Keep& keep) {
    auto vid = [&](int i, int j, int k) { return (k * (n(1) + 1) + j) * (n(0) + 1) + i; };
    std::vector<Eigen::RowVector4i> tets;
    const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
    Eigen::MatrixXd V((n(0) + 1) * (n(1) + 1) * (n(2) + 1), 3);
    for (int k = 0; k <= n(2); ++k)
        for (int j = 0; j <= n(1); ++j)
            for (int i = 0; i <= n(0); ++i) {
                const Eigen::Vector3d s(double(i) / n(0), double(j) / n(1), double(k) / n(2));
                V.row(vid(i, j, k)) = (lo + s.cwiseProduct(hi - lo)).transpose();
            }
    for (int k = 0; k < n(2); ++k)
        for (int j = 0; j < n(1); ++j)
            for (int i = 0; i < n(0); ++i) {
                if (!keep(i, j, k)) continue;
                for (const auto& p : perms) {
                    int c[3] = {i, j, k};
                    Eigen::RowVector4i t;
                    t(0) = vid(c[0], c[1], c[2]);
                    for (int s = 0; s < 3; ++s) {
                        ++c[p[s]];
                        t(s + 1) = vid(c[0], c[1], c[2]);
                    }
                    if (signed_volume(V.row(t(0)), V.row(t(1)), V.row(t(2)), V.row(t(3))) < 0) std::swap(t(2), t(3));
                    tets.push_back(t);
                }
            }
    // Drop unused vertices.
    std::vector<int> map(size_t(V.rows()), -1);
    for (const auto& t : tets)
        for (int j = 0; j < 4; ++j) map[size_t(t(j))] = 0;
    int nv = 0;
    for (int& m : map)
        if (m == 0) m = nv++;
    TetMesh out;
    out.V.resize(nv, 3);
    for (int v = 0; v < int(V.rows()); ++v)
        if (map[size_t(v)] >= 0) out.V.row(map[size_t(v)]) = V.row(v);
    out.T.resize(Eigen::Index(tets.size()), 4);
    for (size_t t = 0; t < tets.size(); ++t)
        for (int j = 0; j < 4; ++j) out.T(Eigen::Index(t), j) = map[size_t(tets[t](j))];
    return out;
}

inline TetMesh box_mesh(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, const Eigen::Vector3i& n) {
    return box_mesh(lo, hi, n, [](int, int, int) { return true; });
}

// Shell between the box [lo, hi] and the inner box of the cubes with indices in [a, b) per axis.
inline TetMesh shell_mesh(const Eigen::Vector3d& lo, const Eigen::Vector3d& hi, const Eigen::Vector3i& n,
                          const Eigen::Vector3i& a, const Eigen::Vector3i& b) {
    return box_mesh(lo, hi, n, [&](int i, int j, int k) {
        return !(i >= a(0) && i < b(0) && j >= a(1) && j < b(1) && k >= a(2) && k < b(2));
    });
}

// Moves every vertex that lies on no boundary face by a random vector of length up to
// amount x the shortest edge at that vertex (fixed seed); the tetrahedra stay positive.
inline void perturb_interior(TetMesh& m, double amount, unsigned seed) {
    Mesh3D mesh;
    mesh.build_from_matrices(m.V, m.T);
    std::vector<char> onBoundary(size_t(m.V.rows()), 0);
    for (int f = 0; f < mesh.n_faces(); ++f)
        if (mesh.is_boundary_face(f))
            for (int j = 0; j < 3; ++j) onBoundary[size_t(mesh.faces()(f, j))] = 1;
    std::vector<double> shortest(size_t(m.V.rows()), 1e300);
    for (int e = 0; e < mesh.n_edges(); ++e) {
        const int a = mesh.edges()(e, 0), b = mesh.edges()(e, 1);
        const double len = (m.V.row(a) - m.V.row(b)).norm();
        shortest[size_t(a)] = std::min(shortest[size_t(a)], len);
        shortest[size_t(b)] = std::min(shortest[size_t(b)], len);
    }
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    for (int v = 0; v < int(m.V.rows()); ++v) {
        if (onBoundary[size_t(v)]) continue;
        Eigen::RowVector3d d(u(rng), u(rng), u(rng));
        if (d.norm() > 1) d /= d.norm();
        m.V.row(v) += amount * shortest[size_t(v)] * d;
    }
    for (int t = 0; t < int(m.T.rows()); ++t)
        if (!(signed_volume(m.V.row(m.T(t, 0)), m.V.row(m.T(t, 1)), m.V.row(m.T(t, 2)), m.V.row(m.T(t, 3))) > 0))
            throw std::logic_error("perturb_interior: the perturbation inverted a tetrahedron");
}

}  // namespace veltrim::fem::testing
