#pragma once
// The camera matrices of the viewer and the mapping between world and window positions. Pure math.

#include <Eigen/Core>

namespace veltrim::viewer {

// View matrix of a camera at eye looking at center, with up giving the upward direction (4 by 4).
Eigen::Matrix4f look_at(const Eigen::Vector3f& eye, const Eigen::Vector3f& center, const Eigen::Vector3f& up);
// Orthographic and perspective projections of the box / frustum [left, right] x [bottom, top] at the
// near plane, depths near..far in front of the camera, onto clip space (4 by 4, OpenGL conventions).
Eigen::Matrix4f ortho(float left, float right, float bottom, float top, float near_dist, float far_dist);
Eigen::Matrix4f frustum(float left, float right, float bottom, float top, float near_dist, float far_dist);

// world  position; returns the window position: x right, y up from the bottom, pixels, z depth in [0, 1].
// viewport  x, y, width, height in pixels.
Eigen::Vector3f project(const Eigen::Vector3f& world, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
                        const Eigen::Vector4f& viewport);
// The inverse of project: window position (x, y up, depth z in [0, 1]) -> world position.
Eigen::Vector3f unproject(const Eigen::Vector3f& win, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
                          const Eigen::Vector4f& viewport);

}  // namespace veltrim::viewer
