/*
 * Fits the interpolant once in the constructor, as a dense system for kernel weights and
 * polynomial coefficients, and evaluates it in interpolate. Both work in the same shifted and
 * scaled coordinates, so shift_, scale_, centres_ and directions_ belong together with the solved
 * coefficients and cannot be changed on their own. After construction the members are only read,
 * which lets the evaluation run in parallel.
 */
#include "platform/fem/RBFInterpolation.h"

#include <Eigen/LU>
#include <Eigen/SVD>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <stdexcept>

namespace veltrim::fem {

namespace {

// Working from the squared distance saves the square root: r = 2 gives 0.5 * 4 * log 4 = 4 * log
// 2. At r = 0 the limit 0 is returned, since log(0) is infinite.
double thin_plate(double r2) { return r2 > 0 ? 0.5 * r2 * std::log(r2) : 0.0; }  // r^2 log r from r^2

}  // namespace

RBFInterpolation::RBFInterpolation(const Eigen::MatrixXd& values, const Eigen::MatrixXd& points,
                                   const std::string& function, double eps) {
    if (function != "thin-plate")
        throw std::invalid_argument("RBF interpolation: unknown function \"" + function + "\" (only \"thin-plate\")");
    if (!std::isfinite(eps) || !(eps > 0))
        throw std::invalid_argument("RBF interpolation: the parameter must be positive and finite");
    const Eigen::Index N = points.rows(), d = points.cols();
    if (N == 0) throw std::invalid_argument("RBF interpolation: no data points");
    if (d < 1 || d > 3) throw std::invalid_argument("RBF interpolation: points must have 1 to 3 columns");
    if (values.rows() != N)
        throw std::invalid_argument("RBF interpolation: " + std::to_string(N) + " points but " +
                                    std::to_string(values.rows()) + " values");
    if (!points.allFinite() || !values.allFinite())
        throw std::invalid_argument("RBF interpolation: points or values contain NaN or infinity");

    shift_ = points.colwise().mean();
    centres_ = points.rowwise() - shift_;
    scale_ = centres_.rowwise().norm().maxCoeff();
    // A single point, or points that all coincide, have radius 0; the factor 1 avoids dividing by
    // it.
    if (!(scale_ > 0)) scale_ = 1.0;
    centres_ /= scale_;

    // Polynomial part on the directions the centred points span.
    Eigen::JacobiSVD<Eigen::MatrixXd> svd(centres_, Eigen::ComputeThinV);
    const Eigen::VectorXd& sv = svd.singularValues();
    // Singular values come in descending order, so r is the numerical rank of the centred points:
    // 1 on a line, 2 in a plane, 0 for a single point. Without this cut, coplanar points in 3D
    // would give P dependent columns and make M singular.
    int r = 0;
    while (r < sv.size() && sv(r) > 1e-8 * sv(0)) ++r;
    directions_ = svd.matrixV().leftCols(r);

    const Eigen::Index m = 1 + r, n = N + m;
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n, n);
    // The diagonal stays 0 because phi(0) = 0, so the factorisation depends on pivoting.
    for (Eigen::Index i = 0; i < N; ++i)
        for (Eigen::Index j = 0; j < i; ++j) M(i, j) = M(j, i) = thin_plate((centres_.row(i) - centres_.row(j)).squaredNorm());
    Eigen::MatrixXd P(N, m);
    P.col(0).setOnes();
    P.rightCols(r) = centres_ * directions_;
    M.topRightCorner(N, m) = P;
    M.bottomLeftCorner(m, N) = P.transpose();

    // The last m rows stay zero; they are the side conditions that make the weights orthogonal to
    // the constant and linear terms.
    Eigen::MatrixXd rhs = Eigen::MatrixXd::Zero(n, values.cols());
    rhs.topRows(N) = values;
    const Eigen::PartialPivLU<Eigen::MatrixXd> lu(M);
    const double rc = lu.rcond();
    Eigen::MatrixXd sol = lu.solve(rhs);
    const double res = (M * sol - rhs).norm(), ref = rhs.norm();
    // The comparisons are negated so that a NaN in rcond or in the residual also counts as
    // failure. Two equal data points give M two equal rows and end here.
    if (!(rc > 1e-14) || !sol.allFinite() || !(res <= 1e-8 * ref + 1e-300))
        throw std::runtime_error("RBF interpolation: singular system (repeated data points?), rcond " + std::to_string(rc));
    weights_ = sol.topRows(N);
    poly_ = sol.bottomRows(m);
}

Eigen::MatrixXd RBFInterpolation::interpolate(const Eigen::MatrixXd& x) const {
    if (x.cols() != centres_.cols())
        throw std::invalid_argument("RBF interpolation: evaluation points must have " + std::to_string(centres_.cols()) +
                                    " columns");
    Eigen::MatrixXd out(x.rows(), weights_.cols());
    // Each task writes only its own rows of out. The cost is one kernel evaluation per pair of
    // position and data point.
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, x.rows(), 64), [&](const tbb::blocked_range<Eigen::Index>& rg) {
        for (Eigen::Index k = rg.begin(); k < rg.end(); ++k) {
            const Eigen::RowVectorXd q = (x.row(k) - shift_) / scale_;
            Eigen::RowVectorXd v = poly_.row(0);
            // With r = 0 there is no linear part and only the constant row of poly_ applies.
            if (directions_.cols() > 0) v += (q * directions_) * poly_.bottomRows(directions_.cols());
            for (Eigen::Index i = 0; i < centres_.rows(); ++i) {
                const double phi = thin_plate((q - centres_.row(i)).squaredNorm());
                if (phi != 0) v += phi * weights_.row(i);
            }
            out.row(k) = v;
        }
    });
    return out;
}

}  // namespace veltrim::fem
