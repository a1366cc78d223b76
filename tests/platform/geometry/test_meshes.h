#pragma once
// Small meshes shared by the geometry tests.

#include <Eigen/Core>

#include <cmath>

namespace veltrim::geometry::testing {

// Closed axis-aligned cube [lo, hi]^3 as 8 vertices and 12 triangles turning counter-clockwise seen
// from outside.
inline void cube(double lo, double hi, Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    V.resize(8, 3);
    for (int i = 0; i < 8; ++i)
        V.row(i) << ((i & 1) ? hi : lo), ((i & 2) ? hi : lo), ((i & 4) ? hi : lo);
    F.resize(12, 3);
    F << 0, 2, 3, 0, 3, 1,  // z = lo
        4, 5, 7, 4, 7, 6,   // z = hi
        0, 1, 5, 0, 5, 4,   // y = lo
        2, 6, 7, 2, 7, 3,   // y = hi
        0, 4, 6, 0, 6, 2,   // x = lo
        1, 3, 7, 1, 7, 5;   // x = hi
}

// n x n grid of vertices on [0, n-1]^2 at z = 0 (vertex i + n j at (i, j)), two triangles per
// cell, counter-clockwise seen from +z.
inline void grid(int n, Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    V.resize(n * n, 3);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            V.row(i + n * j) << i, j, 0.0;
    F.resize(2 * (n - 1) * (n - 1), 3);
    int f = 0;
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int a = i + n * j, b = a + 1, c = a + n, d = c + 1;
            F.row(f++) << a, b, d;
            F.row(f++) << a, d, c;
        }
}

// Regular n-gon of radius r around the origin at z = 0, fanned from a centre vertex (row 0),
// counter-clockwise seen from +z.
inline void disk(int n, double r, Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    V.resize(n + 1, 3);
    V.row(0).setZero();
    for (int k = 0; k < n; ++k)
        V.row(k + 1) << r * std::cos(2 * M_PI * k / n), r * std::sin(2 * M_PI * k / n), 0.0;
    F.resize(n, 3);
    for (int k = 0; k < n; ++k)
        F.row(k) << 0, 1 + k, 1 + (k + 1) % n;
}

}  // namespace veltrim::geometry::testing
