#pragma once
// Generalised winding number of a triangle surface: the solid angle the triangles subtend at a
// point (van Oosterom and Strackee's formula per triangle), summed and divided by 4 pi.
//
// For a closed surface whose triangles turn counter-clockwise seen from outside it is 1 inside and
// 0 outside. For an open surface it varies smoothly away from the triangles; next to the middle of
// a flat sheet it tends to -1/2 on the side its triangle normals point to and +1/2 on the other
// side (a sheet turning counter-clockwise seen from +z: negative above, positive below). On a
// triangle itself the value is finite but meaningless.

#include <Eigen/Core>

namespace veltrim::geometry {

// V  #V x 3 vertex positions; F  #F x 3 triangle indices into V; p  the query point (same units)
double winding_number(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                      const Eigen::Ref<const Eigen::RowVector3d>& p);

// O  #O x 3 query points; W  #O winding numbers, computed in parallel over the points.
void winding_number(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                    const Eigen::Ref<const Eigen::MatrixXd>& O, Eigen::VectorXd& W);

}  // namespace veltrim::geometry
