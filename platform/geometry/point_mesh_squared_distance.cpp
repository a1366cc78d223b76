/*
 * Answers closest-point queries for a batch of points against a triangle mesh. One overload builds
 * a tree and hands it to the other, which sizes the outputs and fills them in a parallel loop.
 */
#include "platform/geometry/point_mesh_squared_distance.h"

#include "platform/geometry/check_mesh.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

namespace veltrim::geometry {

void point_mesh_squared_distance(const Eigen::Ref<const Eigen::MatrixXd>& P, const Eigen::Ref<const Eigen::MatrixXd>& V,
                                 const Eigen::Ref<const Eigen::MatrixXi>& F, Eigen::VectorXd& sqrD, Eigen::VectorXi& I,
                                 Eigen::MatrixXd& C) {
    // Checked ahead of the tree so that a bad P fails before the cost of building it.
    detail::check_columns(P, 3, "point_mesh_squared_distance", "P");
    const AABB tree(V, F);
    point_mesh_squared_distance(tree, P, sqrD, I, C);
}

void point_mesh_squared_distance(const AABB& tree, const Eigen::Ref<const Eigen::MatrixXd>& P, Eigen::VectorXd& sqrD,
                                 Eigen::VectorXi& I, Eigen::MatrixXd& C) {
    detail::check_columns(P, 3, "point_mesh_squared_distance", "P");
    const Eigen::Index n = P.rows();
    sqrD.resize(n);
    I.resize(n);
    C.resize(n, 3);
    if (n == 0)
        return;
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, n, 64), [&](const tbb::blocked_range<Eigen::Index>& r) {
        Eigen::Vector3d c;
        for (Eigen::Index i = r.begin(); i != r.end(); ++i) {
            int face = -1;
            sqrD(i) = tree.squared_distance(P.row(i).transpose(), face, c);
            I(i) = face;
            C.row(i) = c.transpose();
        }
    });
}

}  // namespace veltrim::geometry
