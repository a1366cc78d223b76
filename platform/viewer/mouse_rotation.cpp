/*
 * Turns a mouse drag into a camera rotation in two stateless ways: arcball_rotation lifts both
 * pixels with on_sphere and combines them into a quaternion, while two_axis_angles scales the
 * pixel offsets straight to angles.
 */
#include "platform/viewer/mouse_rotation.h"

#include <algorithm>
#include <cmath>

namespace veltrim::viewer {

namespace {

Eigen::Vector3f on_sphere(float left, float top, float w, float h, float px, float py) {
    const float r = std::max(0.5f * std::min(w, h), 1.f);
    Eigen::Vector3f p((px - (left + 0.5f * w)) / r, -(py - (top + 0.5f * h)) / r, 0.f);
    const float d2 = p.head<2>().squaredNorm();
    // Points outside the disc are pulled to its rim with z = 0, so the result has unit length
    // either way; offsets (0.6, 0) give (0.6, 0, 0.8).
    if (d2 >= 1.f) {
        p.head<2>() /= std::sqrt(d2);
    } else {
        p(2) = std::sqrt(1.f - d2);
    }
    return p;
}

}  // namespace

Eigen::Quaternionf arcball_rotation(float left, float top, float w, float h, float down_x, float down_y, float x,
                                    float y) {
    const Eigen::Vector3f a = on_sphere(left, top, w, h, down_x, down_y);
    const Eigen::Vector3f b = on_sphere(left, top, w, h, x, y);
    // The quaternion (a . b, a x b) turns by twice the angle between a and b.
    Eigen::Quaternionf q(a.dot(b), 0.f, 0.f, 0.f);
    q.vec() = a.cross(b);
    if (q.norm() < 1e-12f) return Eigen::Quaternionf::Identity();
    return q.normalized();
}

void two_axis_angles(float w, float h, float down_x, float down_y, float x, float y, float& yaw, float& pitch) {
    // With w = 800 and h = 600, a drag of 150 pixels gives pi / 2.
    const float rate = 2.f * static_cast<float>(M_PI) / std::max(std::min(w, h), 1.f);
    yaw = rate * (x - down_x);
    pitch = rate * (y - down_y);
}

}  // namespace veltrim::viewer
