#pragma once
// Shape and index checks shared by the geometry routines. Each throws std::invalid_argument with a
// message that starts with the caller's name, so a bad matrix never leads to a read out of bounds.

#include <Eigen/Core>

namespace veltrim::geometry::detail {

// V must have exactly `cols` columns; a V without rows may have any (an empty default matrix is an
// empty point list).
void check_columns(const Eigen::Ref<const Eigen::MatrixXd>& V, Eigen::Index cols, const char* who, const char* name);

// F must have `cols` columns (any count >= 1 when cols is -1) and every entry must be a row of a
// vertex matrix with nV rows; an F without rows may have any column count (no faces).
void check_indices(const Eigen::Ref<const Eigen::MatrixXi>& F, Eigen::Index cols, Eigen::Index nV, const char* who);

}  // namespace veltrim::geometry::detail
