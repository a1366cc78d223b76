/*
 * Takes each triangle's area from the cross product of two edges, after checks that make the plain
 * row lookups in the loop valid.
 */
#include "platform/geometry/doublearea.h"

#include "platform/geometry/check_mesh.h"

#include <Eigen/Geometry>

#include <cmath>
#include <stdexcept>

namespace veltrim::geometry {

Eigen::VectorXd doublearea(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F) {
    if (V.cols() != 2)
        detail::check_columns(V, 3, "doublearea", "V");
    detail::check_indices(F, 3, V.rows(), "doublearea");
    Eigen::VectorXd A(F.rows());
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        // The zero z lets a plane mesh use the 3D cross product: (0,0), (1,0), (0,1) give (0,0,1),
        // so A is 1 for an area of 0.5.
        Eigen::Vector3d a = Eigen::Vector3d::Zero(), b = a, c = a;
        a.head(V.cols()) = V.row(F(f, 0)).transpose();
        b.head(V.cols()) = V.row(F(f, 1)).transpose();
        c.head(V.cols()) = V.row(F(f, 2)).transpose();
        A(f) = (b - a).cross(c - a).norm();
    }
    return A;
}

}  // namespace veltrim::geometry
