#pragma once
// Least-squares similarity fit of two point sets with known correspondence (Procrustes).

#include <Eigen/Core>

namespace veltrim::geometry {

// X, Y                n x d point sets (row i of X belongs to row i of Y; d >= 1, same units)
// includeScaling      fit a uniform scale too; otherwise scale = 1
// includeReflections  allow det(R) = -1; otherwise R is a proper rotation (det(R) = +1)
// scale, R, t         scalar, d x d, d: minimise sum_i |scale * X.row(i) * R + t^T - Y.row(i)|^2
//                     (points are row vectors multiplied from the left).
// Point sets without extent (n < 2 or all X rows equal) give R = identity, scale = 1 and the
// translation of the means; n = 0 gives t = 0. Throws std::invalid_argument when the shapes differ.
void procrustes(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::MatrixXd>& Y,
                bool includeScaling, bool includeReflections, double& scale, Eigen::MatrixXd& R, Eigen::VectorXd& t);

}  // namespace veltrim::geometry
