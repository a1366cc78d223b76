/*
 * Averages the corner rows of V named by each row of F, in whatever dimension V has, after
 * checking the indices.
 */
#include "platform/geometry/barycenter.h"

#include "platform/geometry/check_mesh.h"

namespace veltrim::geometry {

Eigen::MatrixXd barycenter(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F) {
    detail::check_indices(F, -1, V.rows(), "barycenter");
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(F.rows(), V.cols());
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        for (Eigen::Index k = 0; k < F.cols(); ++k)
            B.row(f) += V.row(F(f, k));
        // Corners at x = 0, 3 and 6 sum to 9 and give 3.
        B.row(f) /= static_cast<double>(F.cols());
    }
    return B;
}

}  // namespace veltrim::geometry
