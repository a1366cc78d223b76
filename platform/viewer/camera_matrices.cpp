/*
 * Builds view and projection matrices and maps points through them in both directions. Eye space
 * has x right, y up and the camera looking along -z; the projections take it to clip space, and
 * project divides by w and stretches the result over the viewport. unproject undoes these steps in
 * reverse, so it needs the same matrices and viewport as project.
 */
#include "platform/viewer/camera_matrices.h"

#include <Eigen/Geometry>
#include <Eigen/LU>

namespace veltrim::viewer {

Eigen::Matrix4f look_at(const Eigen::Vector3f& eye, const Eigen::Vector3f& center, const Eigen::Vector3f& up) {
    const Eigen::Vector3f f = (center - eye).normalized();
    // up need not be perpendicular to f, but must not be parallel to it: the cross product would
    // be zero and the matrix singular.
    const Eigen::Vector3f s = f.cross(up).normalized();
    const Eigen::Vector3f u = s.cross(f);
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m.block<1, 3>(0, 0) = s.transpose();
    m.block<1, 3>(1, 0) = u.transpose();
    m.block<1, 3>(2, 0) = -f.transpose();
    // Moves the eye to the origin. For an eye at (0, 0, 5) looking at the origin, f is (0, 0, -1)
    // and m(2, 3) is -5, so the origin lands 5 in front of the camera.
    m(0, 3) = -s.dot(eye);
    m(1, 3) = -u.dot(eye);
    m(2, 3) = f.dot(eye);
    return m;
}

Eigen::Matrix4f ortho(float left, float right, float bottom, float top, float near_dist, float far_dist) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Identity();
    m(0, 0) = 2.f / (right - left);
    m(1, 1) = 2.f / (top - bottom);
    // Maps z = -near_dist to -1 and z = -far_dist to 1; opposite bounds must differ.
    m(2, 2) = -2.f / (far_dist - near_dist);
    m(0, 3) = -(right + left) / (right - left);
    m(1, 3) = -(top + bottom) / (top - bottom);
    m(2, 3) = -(far_dist + near_dist) / (far_dist - near_dist);
    return m;
}

Eigen::Matrix4f frustum(float left, float right, float bottom, float top, float near_dist, float far_dist) {
    Eigen::Matrix4f m = Eigen::Matrix4f::Zero();
    m(0, 0) = 2.f * near_dist / (right - left);
    m(1, 1) = 2.f * near_dist / (top - bottom);
    m(0, 2) = (right + left) / (right - left);
    m(1, 2) = (top + bottom) / (top - bottom);
    m(2, 2) = -(far_dist + near_dist) / (far_dist - near_dist);
    // Makes w the distance in front of the camera, so dividing by it shrinks far things. With near
    // 1 and far 100, z = -1 gives -1 / 1 and z = -100 gives 100 / 100. near_dist must be positive.
    m(3, 2) = -1.f;
    m(2, 3) = -2.f * far_dist * near_dist / (far_dist - near_dist);
    return m;
}

Eigen::Vector3f project(const Eigen::Vector3f& world, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
                        const Eigen::Vector4f& viewport) {
    const Eigen::Vector4f clip = proj * view * world.homogeneous();
    // w is 1 for ortho; under frustum it is zero in the eye plane and negative behind it, where
    // the position has no meaning on screen.
    const Eigen::Vector3f ndc = clip.head<3>() / clip(3);
    return {viewport(0) + viewport(2) * (ndc(0) + 1.f) / 2.f, viewport(1) + viewport(3) * (ndc(1) + 1.f) / 2.f,
            (ndc(2) + 1.f) / 2.f};
}

Eigen::Vector3f unproject(const Eigen::Vector3f& win, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
                          const Eigen::Vector4f& viewport) {
    // Inverted in double, as the product can be poorly conditioned when far / near is large.
    const Eigen::Matrix4d inv = (proj.cast<double>() * view.cast<double>()).inverse();
    const Eigen::Vector4d ndc(2.0 * (win(0) - viewport(0)) / viewport(2) - 1.0,
                              2.0 * (win(1) - viewport(1)) / viewport(3) - 1.0, 2.0 * win(2) - 1.0, 1.0);
    const Eigen::Vector4d w = inv * ndc;
    // The inverse of a perspective matrix yields a point scaled by some w, which this divides out.
    return (w.head<3>() / w(3)).cast<float>();
}

}  // namespace veltrim::viewer
