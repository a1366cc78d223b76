#pragma once
// Removal of the vertices that no face uses.

#include <Eigen/Core>

namespace veltrim::geometry {

// V   #V x dim vertex positions; F  #F x k faces (any k >= 1) indexing V
// NV  #NV x dim: the used vertices, in ascending order of their old index
// NF  #F x k: F re-indexed into NV (same rows, same order)
// I   #V: old index -> new index, -1 for a removed vertex
// J   #NV: new index -> old index
void remove_unreferenced(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                         Eigen::MatrixXd& NV, Eigen::MatrixXi& NF, Eigen::VectorXi& I, Eigen::VectorXi& J);

}  // namespace veltrim::geometry
