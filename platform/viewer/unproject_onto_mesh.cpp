/*
 * Casts the ray under a window position into world space and finds the nearest triangle it meets.
 * Both public functions get their ray from ray_ends, which undoes projection and view for one
 * point on each clip plane and returns false when no usable ray exists. unproject_ray turns the
 * two points into a start and a unit direction, while unproject_onto_mesh keeps the whole segment
 * and tests the faces in turn.
 */
#include "platform/viewer/unproject_onto_mesh.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

#include <cmath>
#include <limits>

namespace veltrim::viewer {

namespace {

// Near- and far-plane points under the window position, in world coordinates (double precision).
bool ray_ends(const Eigen::Vector2f& pos, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
              const Eigen::Vector4f& viewport, Eigen::Vector3d& near_pt, Eigen::Vector3d& far_pt) {
    // Negated comparisons, so that NaN sizes are refused along with zero and negative ones.
    if (!(viewport(2) > 0.f) || !(viewport(3) > 0.f)) return false;
    const Eigen::Matrix4d pv = proj.cast<double>() * view.cast<double>();
    Eigen::Matrix4d inv;
    bool invertible = false;
    // Threshold 0 refuses no matrix merely for a small determinant, which an invertible
    // perspective matrix can well have.
    pv.computeInverseWithCheck(inv, invertible, 0.0);
    if (!invertible) return false;
    // Maps the viewport to -1..1: with origin 0 and width 100, position 75 gives 0.5.
    const double x = 2.0 * (pos(0) - viewport(0)) / viewport(2) - 1.0;
    const double y = 2.0 * (pos(1) - viewport(1)) / viewport(3) - 1.0;
    const Eigen::Vector4d n = inv * Eigen::Vector4d(x, y, -1.0, 1.0);
    const Eigen::Vector4d f = inv * Eigen::Vector4d(x, y, 1.0, 1.0);
    if (n(3) == 0.0 || f(3) == 0.0) return false;
    near_pt = n.head<3>() / n(3);
    far_pt = f.head<3>() / f(3);
    return near_pt.allFinite() && far_pt.allFinite() && (far_pt - near_pt).squaredNorm() > 0.0;
}

}  // namespace

void unproject_ray(const Eigen::Vector2f& pos, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
                   const Eigen::Vector4f& viewport, Eigen::Vector3f& source, Eigen::Vector3f& dir) {
    Eigen::Vector3d n, f;
    if (!ray_ends(pos, view, proj, viewport, n, f)) {
        source.setZero();
        dir.setZero();
        return;
    }
    source = n.cast<float>();
    dir = (f - n).normalized().cast<float>();
}

bool unproject_onto_mesh(const Eigen::Vector2f& pos, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
                         const Eigen::Vector4f& viewport, const Eigen::MatrixXd& V, const Eigen::MatrixXi& F,
                         int& fid, Eigen::Vector3f& bc) {
    // Set before the first return, so the outputs are defined on a miss too.
    fid = -1;
    bc.setZero();
    Eigen::Vector3d o, far_pt;
    if (V.cols() < 3 || F.cols() < 3 || !ray_ends(pos, view, proj, viewport, o, far_pt)) return false;
    // Ray o + t d, t in [0, 1] between the near and the far plane (Moeller-Trumbore per triangle).
    const Eigen::Vector3d d = far_pt - o;
    // Slack for rounding, so that a ray through an edge shared by two faces is not missed by both;
    // a returned weight can therefore be as low as about -1e-9.
    const double tol = 1e-9;
    double best_t = std::numeric_limits<double>::infinity();
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        const int i0 = F(f, 0), i1 = F(f, 1), i2 = F(f, 2);
        if (i0 < 0 || i1 < 0 || i2 < 0 || i0 >= V.rows() || i1 >= V.rows() || i2 >= V.rows()) continue;
        const Eigen::Vector3d v0 = V.row(i0).head<3>().transpose();
        const Eigen::Vector3d e1 = V.row(i1).head<3>().transpose() - v0;
        const Eigen::Vector3d e2 = V.row(i2).head<3>().transpose() - v0;
        const Eigen::Vector3d p = d.cross(e2);
        const double det = e1.dot(p);
        // The bound grows with the edge and ray lengths, so the mesh's unit does not matter. The
        // sign of det is ignored, so faces are hit from either side.
        if (!(std::abs(det) > 1e-14 * e1.norm() * e2.norm() * d.norm())) continue;  // parallel or degenerate
        const double inv = 1.0 / det;
        const Eigen::Vector3d s = o - v0;
        const double u = s.dot(p) * inv;
        if (u < -tol || u > 1.0 + tol) continue;
        const Eigen::Vector3d q = s.cross(e1);
        const double v = d.dot(q) * inv;
        if (v < -tol || u + v > 1.0 + tol) continue;
        const double t = e2.dot(q) * inv;
        // The strict comparison keeps the lowest face index when two faces are hit at the same t.
        if (t < 0.0 || t > 1.0 || !(t < best_t)) continue;
        best_t = t;
        fid = static_cast<int>(f);
        bc = Eigen::Vector3f(static_cast<float>(1.0 - u - v), static_cast<float>(u), static_cast<float>(v));
    }
    return fid >= 0;
}

}  // namespace veltrim::viewer
