#pragma once
// Thin-plate radial-basis interpolant of vector data with a linear polynomial part:
//   f(x) = sum_i w_i phi(|x - p_i|) + c_0 + c . x,   phi(r) = r^2 log(r / eps),
//   with sum_i w_i = 0 and sum_i w_i p_i = 0.
// It passes through every data point and reproduces affine data exactly. The polynomial part uses
// only the directions the points span (collinear or coplanar points are handled). With the linear
// part the interpolant does not depend on eps (a change of eps adds multiples of r^2, which the
// constraints cancel), so the system is set up with phi on centred coordinates scaled to the unit
// ball, for conditioning, and solved by dense LU.

#include <Eigen/Core>

#include <string>

namespace veltrim::fem {

class RBFInterpolation {
public:
    // values: N x k data, points: N x d sites (N >= 1, 1 <= d <= 3), function: "thin-plate", eps > 0.
    // Throws std::invalid_argument for mismatched sizes, non-finite input or another function, and
    // std::runtime_error when the system is singular (repeated points).
    RBFInterpolation(const Eigen::MatrixXd& values, const Eigen::MatrixXd& points, const std::string& function, double eps);

    // x: M x d evaluation points -> M x k values.
    Eigen::MatrixXd interpolate(const Eigen::MatrixXd& x) const;

    int dimension() const { return int(centres_.cols()); }

private:
    Eigen::RowVectorXd shift_;
    double scale_ = 1;
    Eigen::MatrixXd centres_;     // N x d, scaled
    Eigen::MatrixXd directions_;  // d x r spanned directions of the polynomial part
    Eigen::MatrixXd weights_;     // N x k
    Eigen::MatrixXd poly_;        // (1 + r) x k
};

}  // namespace veltrim::fem
