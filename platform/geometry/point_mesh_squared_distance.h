#pragma once
// Squared distances from points to a triangle mesh, with the closest triangle and point.
//
// The first form builds an AABB tree over (V, F) once; both forms query the points in parallel
// (oneTBB, the calling thread takes part).

#include "platform/geometry/AABB.h"

#include <Eigen/Core>

namespace veltrim::geometry {

// P     #P x 3 query points (units of V)
// V, F  #V x 3 vertex positions, #F x 3 triangle indices into V
// sqrD  #P squared distances; I  #P closest face rows of F; C  #P x 3 closest points.
// With no triangle: sqrD +infinity, I -1, C NaN for every point.
void point_mesh_squared_distance(const Eigen::Ref<const Eigen::MatrixXd>& P, const Eigen::Ref<const Eigen::MatrixXd>& V,
                                 const Eigen::Ref<const Eigen::MatrixXi>& F, Eigen::VectorXd& sqrD, Eigen::VectorXi& I,
                                 Eigen::MatrixXd& C);

// The same against a tree built earlier.
void point_mesh_squared_distance(const AABB& tree, const Eigen::Ref<const Eigen::MatrixXd>& P, Eigen::VectorXd& sqrD,
                                 Eigen::VectorXi& I, Eigen::MatrixXd& C);

}  // namespace veltrim::geometry
