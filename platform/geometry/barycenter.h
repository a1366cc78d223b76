#pragma once
// Centroids of simplices.

#include <Eigen/Core>

namespace veltrim::geometry {

// V  #V x dim vertex positions; F  #F x k simplices (k = 3 triangles, 4 tetrahedra, any k >= 1).
// Returns #F x dim: the mean of each row's k corners (units of V).
Eigen::MatrixXd barycenter(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F);

}  // namespace veltrim::geometry
