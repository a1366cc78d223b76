#pragma once
// Boundary-value problem of the elasticity solve: prescribed displacements (Dirichlet data) on the
// faces of given boundary ids, as constants or as thin-plate interpolants of values at points.
// Every node of a face with a condition's id gets the condition's value at the node's position, in
// the dimensions the condition selects; the other dimensions of that node stay free (zero traction
// unless another condition fixes them). Where the faces of several conditions share a node, a
// later condition overrides an earlier one in the dimensions both select, unless the earlier one
// was added as final. Adding a condition again for the same id replaces the old one.
// Positions and displacements are in the caller's length unit.

#include <Eigen/Core>

#include <array>
#include <memory>
#include <string>
#include <vector>

namespace veltrim::fem {

class RBFInterpolation;

class PointBasedTensorProblem {
public:
    using Dimensions = std::array<bool, 3>;  // x, y, z prescribed

    struct Condition {
        int id = 0;
        Dimensions dimensions{};
        bool is_final = false;
        Eigen::RowVector3d constant = Eigen::RowVector3d::Zero();
        std::shared_ptr<const RBFInterpolation> function;  // null for a constant
        int coordinate = -1;  // coordinate left out of the interpolant's points, -1 none
    };

    // Faces with this id get the displacement value.
    void add_constant(int id, const Eigen::RowVector3d& value, const Dimensions& dimensions, bool isFinal);

    // Faces with this id get the thin-plate interpolant of values (N x 3) at points (N x 3).
    // function: "thin-plate"; parameter: its length scale (> 0); coordinate: -1 to interpolate in
    // 3D, or 0, 1, 2 to leave that coordinate out (an interpolant in the plane of the other two).
    // Throws std::invalid_argument for bad sizes or arguments, std::runtime_error for a singular
    // interpolation system.
    void add_function(int id, const Eigen::MatrixXd& values, const Eigen::MatrixXd& points, const std::string& function,
                      double parameter, int coordinate, const Dimensions& dimensions, bool isFinal);

    const std::vector<Condition>& conditions() const { return conditions_; }
    bool empty() const { return conditions_.empty(); }

    // Displacement (M x 3) of condition k at positions x (M x 3).
    Eigen::MatrixXd value(size_t k, const Eigen::MatrixXd& x) const;

private:
    void put(Condition c);
    std::vector<Condition> conditions_;
};

}  // namespace veltrim::fem
