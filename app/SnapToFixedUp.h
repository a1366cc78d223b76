#pragma once
// The camera rotation nearest to q that keeps the up direction fixed (as the two-axis valuator
// does): the roll about the view axis is removed, so the object's y axis points up on the screen.

#include <Eigen/Geometry>

#include <cmath>

namespace veltrim {

inline Eigen::Quaternionf SnapToFixedUp(const Eigen::Quaternionf& q) {
    const Eigen::Vector3f up = q * Eigen::Vector3f::UnitY();
    if (std::hypot(up.x(), up.y()) < 1e-6f) return q;  // looking along the up axis: no roll to remove
    const float roll = std::atan2(up.x(), up.y());
    return (Eigen::AngleAxisf(roll, Eigen::Vector3f::UnitZ()) * q).normalized();
}

}  // namespace veltrim
