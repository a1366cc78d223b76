#pragma once
// Marker sheets for the analysis tests: an n x m grid of markers in display coordinates (voxels),
// jittered in x and y, on the plane z = z0 + sx x + sy y, with two triangles per grid cell turning
// counter-clockwise seen from +z.

#include <Eigen/Core>

#include <cmath>

namespace veltrim::test {

struct MarkerSheet {
    Eigen::MatrixXd V;  // N x 3
    Eigen::MatrixXi F;  // M x 3
};

inline MarkerSheet MakeMarkerSheet(int n, int m, double spacing, double z0, double sx = 0.0, double sy = 0.0,
                                   double jitter = 0.0) {
    MarkerSheet s;
    s.V.resize(n * m, 3);
    for (int j = 0; j < m; ++j)
        for (int i = 0; i < n; ++i) {
            // Deterministic jitter, different for every marker.
            const double jx = jitter * std::sin(12.9898 * i + 78.233 * j), jy = jitter * std::cos(39.3468 * i + 11.135 * j);
            const double x = spacing * i + jx + 5.0, y = spacing * j + jy + 7.0;
            s.V.row(i + n * j) << x, y, z0 + sx * x + sy * y;
        }
    s.F.resize(2 * (n - 1) * (m - 1), 3);
    int f = 0;
    for (int j = 0; j + 1 < m; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int a = i + n * j, b = a + 1, c = a + n, d = c + 1;
            s.F.row(f++) << a, b, d;
            s.F.row(f++) << a, d, c;
        }
    return s;
}

}  // namespace veltrim::test
