/*
 * Vets the shape of a matrix and the entries of an index matrix before the geometry loops use
 * those entries as row numbers.
 */
#include "platform/geometry/check_mesh.h"

#include <fmt/format.h>

#include <stdexcept>

namespace veltrim::geometry::detail {

void check_columns(const Eigen::Ref<const Eigen::MatrixXd>& V, Eigen::Index cols, const char* who, const char* name) {
    if (V.cols() != cols && V.rows() > 0)
        throw std::invalid_argument(fmt::format("{}: {} has {} columns, expected {}", who, name, V.cols(), cols));
}

void check_indices(const Eigen::Ref<const Eigen::MatrixXi>& F, Eigen::Index cols, Eigen::Index nV, const char* who) {
    if (F.rows() > 0 && (cols >= 0 ? F.cols() != cols : F.cols() < 1))
        throw std::invalid_argument(fmt::format("{}: F has {} columns, expected {}", who, F.cols(), cols));
    // The first bad entry is named: with nV = 4, an entry of 4 or -1 throws and 3 passes. With nV
    // = 0 no face can pass.
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (Eigen::Index k = 0; k < F.cols(); ++k)
            if (F(f, k) < 0 || F(f, k) >= nV)
                throw std::invalid_argument(fmt::format("{}: F({}, {}) = {} is not a vertex (V has {} rows)", who, f,
                                                        k, F(f, k), nV));
}

}  // namespace veltrim::geometry::detail
