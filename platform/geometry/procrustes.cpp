/*
 * Solves the fit in closed form: center both point sets, decompose their d x d cross matrix for R,
 * take the scale from the same singular values, then derive t from the means.
 */
#include "platform/geometry/procrustes.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <fmt/format.h>

#include <stdexcept>

namespace veltrim::geometry {

void procrustes(const Eigen::Ref<const Eigen::MatrixXd>& X, const Eigen::Ref<const Eigen::MatrixXd>& Y,
                bool includeScaling, bool includeReflections, double& scale, Eigen::MatrixXd& R, Eigen::VectorXd& t) {
    if (X.rows() != Y.rows() || X.cols() != Y.cols() || X.cols() < 1)
        throw std::invalid_argument(fmt::format("procrustes: X is {} x {}, Y is {} x {}", X.rows(), X.cols(), Y.rows(),
                                                Y.cols()));
    const Eigen::Index d = X.cols();
    // These defaults stand for empty input and for an X without extent.
    scale = 1.0;
    R = Eigen::MatrixXd::Identity(d, d);
    if (X.rows() == 0) {
        t = Eigen::VectorXd::Zero(d);
        return;
    }
    const Eigen::RowVectorXd mx = X.colwise().mean(), my = Y.colwise().mean();
    const Eigen::MatrixXd Xc = X.rowwise() - mx, Yc = Y.rowwise() - my;
    const double xx = Xc.squaredNorm();
    if (xx > 0.0) {
        // |s Xc R - Yc|^2 is smallest for the R that maximises trace(R^T Xc^T Yc).
        const Eigen::JacobiSVD<Eigen::MatrixXd> svd(Xc.transpose() * Yc, Eigen::ComputeFullU | Eigen::ComputeFullV);
        // Negating one axis turns a reflection into a rotation. JacobiSVD sorts its singular
        // values in decreasing order, so the last axis gives up the least of the trace.
        Eigen::VectorXd sign = Eigen::VectorXd::Ones(d);
        if (!includeReflections && (svd.matrixU() * svd.matrixV().transpose()).determinant() < 0.0)
            sign(d - 1) = -1.0;  // flip the axis of the smallest singular value
        R = svd.matrixU() * sign.asDiagonal() * svd.matrixV().transpose();
        // The signed sum is the trace reached by R. For Y = 2 X with xx = 4 the singular values
        // add up to 8 and scale is 2.
        if (includeScaling)
            scale = sign.dot(svd.singularValues()) / xx;
    }
    // Needs the final scale and R, since it carries the mean of X onto the mean of Y.
    t = (my - scale * mx * R).transpose();
}

}  // namespace veltrim::geometry
