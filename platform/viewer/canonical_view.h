#pragma once
// The 24 axis-aligned camera rotations and the nearest of them to a given rotation.

#include <Eigen/Geometry>

#include <array>

namespace veltrim::viewer {

// Every rotation that maps the coordinate axes onto coordinate axes (unit quaternions).
const std::array<Eigen::Quaternionf, 24>& canonical_view_quaternions();

// q  any unit quaternion; returns the axis-aligned rotation closest to it.
Eigen::Quaternionf snap_to_canonical_view(const Eigen::Quaternionf& q);

}  // namespace veltrim::viewer
