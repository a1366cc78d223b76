#pragma once
// Twice the area of every triangle.

#include <Eigen/Core>

namespace veltrim::geometry {

// V  #V x 3 (or #V x 2, a plane) vertex positions; F  #F x 3 triangle indices into V.
// Returns #F values |(b - a) x (c - a)| for the corners a, b, c of each row (units of V squared;
// never negative).
Eigen::VectorXd doublearea(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F);

}  // namespace veltrim::geometry
