#pragma once
// Boundary loops of a triangle mesh.
//
// A boundary edge is an edge used by exactly one triangle. Loops run in the direction the
// triangles give their boundary edges (for a sheet whose triangles turn counter-clockwise seen
// from +z, the outer loop turns counter-clockwise too). Loops are listed in the order in which
// their first edge appears in F (row by row, edges (0,1), (1,2), (2,0)); each loop starts at the
// first vertex of that edge. A vertex where several loops touch is listed once in each of them. On
// a mesh that is not an oriented manifold a walk can end without coming back to its start; it is
// listed as an open chain.

#include <Eigen/Core>

#include <vector>

namespace veltrim::geometry {

// F  #F x 3 triangle indices (non-negative)
// L  all loops, each an ordered list of vertex indices; the edge from its last vertex back to the
//    first closes it (not repeated). Empty when the mesh has no boundary or no triangles.
void boundary_loop(const Eigen::Ref<const Eigen::MatrixXi>& F, std::vector<std::vector<int>>& L);

// F  #F x 3 triangle indices
// L  ordered vertices of the longest loop (the first one listed among loops of equal length);
//    empty when there is none.
void boundary_loop(const Eigen::Ref<const Eigen::MatrixXi>& F, Eigen::VectorXi& L);

}  // namespace veltrim::geometry
