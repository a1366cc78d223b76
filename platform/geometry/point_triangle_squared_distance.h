#pragma once
// Closest point of one triangle to a point.

#include <Eigen/Core>

namespace veltrim::geometry {

// p  the point; a, b, c  the triangle's corners (same units; a degenerate triangle, a segment or a
// single point, is allowed). c_out  the closest point of the triangle. Returns |p - c_out|^2.
double point_triangle_squared_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                       const Eigen::Vector3d& c, Eigen::Vector3d& c_out);

}  // namespace veltrim::geometry
