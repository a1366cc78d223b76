/*
 * Checks the thin-plate interpolation of scattered vector data, first on its own and then as the
 * source of boundary values in PointBasedTensorProblem. The reference values come from an
 * independent dense solve and from affine maps, which the interpolant must reproduce exactly.
 * Values are passed before sites in the constructor and in add_function. Conditions are registered
 * under an id but evaluated by their position in the list, and that position can change when an id
 * is set again.
 */
#include "platform/fem/PointBasedTensorProblem.h"
#include "platform/fem/RBFInterpolation.h"
#include "tests/platform/fem/random_points.h"

#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <random>

namespace veltrim::fem {
namespace {

using testing::random_points;

// A fixed affine map applied to each row of P. The transpose is needed because points are rows:
// row * A^T equals (A * column)^T.
Eigen::MatrixXd affine(const Eigen::MatrixXd& P) {
    Eigen::Matrix3d A;
    A << 0.3, -0.2, 0.1, 0.05, 0.4, -0.3, -0.1, 0.2, 0.25;
    return (P * A.transpose()).rowwise() + Eigen::RowVector3d(1.0, -2.0, 0.5);
}

// The thin-plate interpolant written out directly: phi(r) = r^2 log r on the raw coordinates.
Eigen::MatrixXd direct_thin_plate(const Eigen::MatrixXd& P, const Eigen::MatrixXd& F, const Eigen::MatrixXd& X) {
    const Eigen::Index n = P.rows();
    // The value at r = 0 is the limit 0; evaluating the logarithm there would put NaN on the whole
    // diagonal.
    auto phi = [](double r) { return r > 0 ? r * r * std::log(r) : 0.0; };
    // The unknowns are n weights, a constant and three slopes. The last four rows require the
    // weights to sum to zero and to have no first moments, which makes the solution unique for
    // sites in general position.
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(n + 4, n + 4), rhs = Eigen::MatrixXd::Zero(n + 4, F.cols());
    for (Eigen::Index i = 0; i < n; ++i) {
        for (Eigen::Index j = 0; j < n; ++j) M(i, j) = phi((P.row(i) - P.row(j)).norm());
        M(i, n) = M(n, i) = 1;
        for (int d = 0; d < 3; ++d) M(i, n + 1 + d) = M(n + 1 + d, i) = P(i, d);
    }
    rhs.topRows(n) = F;
    // The matrix has a zero diagonal and is indefinite, so a Cholesky solve is out; full pivoting
    // copes with it.
    const Eigen::MatrixXd c = M.fullPivLu().solve(rhs);
    Eigen::MatrixXd out(X.rows(), F.cols());
    for (Eigen::Index k = 0; k < X.rows(); ++k) {
        // The affine part first: row n is the constant and the last three rows are the slopes. The
        // kernel sum is added to it.
        Eigen::RowVectorXd v = c.row(n) + X.row(k) * c.bottomRows(3);
        for (Eigen::Index i = 0; i < n; ++i) v += phi((X.row(k) - P.row(i)).norm()) * c.row(i);
        out.row(k) = v;
    }
    return out;
}

TEST(RBFInterpolation, PassesThroughItsDataAndIsTheThinPlateSpline) {
    const Eigen::MatrixXd P = random_points(40, {0, 0, 0}, {2, 1, 1}, 3);
    const Eigen::MatrixXd F = random_points(40, {-1, -1, -1}, {1, 1, 1}, 4);
    const RBFInterpolation rbf(F, P, "thin-plate", 10.0);
    EXPECT_LT((rbf.interpolate(P) - F).cwiseAbs().maxCoeff(), 1e-10);
    // Between the data points it is the thin-plate spline itself, not just any interpolant.
    const Eigen::MatrixXd X = random_points(50, {0, 0, 0}, {2, 1, 1}, 5);
    const Eigen::MatrixXd expected = direct_thin_plate(P, F, X);
    EXPECT_LT((rbf.interpolate(X) - expected).cwiseAbs().maxCoeff(), 1e-8);
    // The parameter is only a length scale: the interpolant does not change with it.
    const RBFInterpolation other(F, P, "thin-plate", 0.01);
    // Dividing r by a length c adds a multiple of r^2 to the kernel. Since the weights sum to zero
    // and have no first moments, these terms add up to a constant, which the affine part absorbs.
    EXPECT_LT((other.interpolate(X) - rbf.interpolate(X)).cwiseAbs().maxCoeff(), 1e-10);
}

TEST(RBFInterpolation, ReproducesAffineDataExactly) {
    struct Case {
        const char* what;
        Eigen::MatrixXd P;
    };
    std::vector<Case> cases;
    cases.push_back({"scattered", random_points(30, {0, 0, 0}, {1, 1, 1}, 11)});
    // Micrometre coordinates far from the origin with a small spread.
    cases.push_back({"offset", random_points(30, {1e4, 2e4, 50}, {1e4 + 20, 2e4 + 20, 55}, 12)});
    {
        Eigen::MatrixXd P = random_points(30, {0, 0, 3}, {10, 10, 3}, 13);  // coplanar: z = 3
        cases.push_back({"coplanar", P});
    }
    {
        Eigen::MatrixXd P = random_points(30, {0, 0, 0}, {1, 1, 1}, 14);
        Eigen::MatrixXd Q(30, 3);
        // All points lie on the line through the origin with direction (1, 2, -1).
        Q.col(0) = P.col(0);
        Q.col(1) = 2 * P.col(0);
        Q.col(2) = -P.col(0);  // collinear
        cases.push_back({"collinear", Q});
    }
    for (const Case& c : cases) {
        // Coplanar and collinear sites only determine the affine map on their plane or line.
        const RBFInterpolation rbf(affine(c.P), c.P, "thin-plate", 10.0);
        const Eigen::MatrixXd lo = c.P.colwise().minCoeff(), hi = c.P.colwise().maxCoeff();
        Eigen::MatrixXd X = random_points(60, lo, hi, 21);
        // Away from the plane or line of the sites the data do not fix the result, so the query
        // points are moved onto it.
        if (std::string(c.what) == "coplanar") X.col(2).setConstant(3);
        if (std::string(c.what) == "collinear") {
            X.col(1) = 2 * X.col(0);
            X.col(2) = -X.col(0);
        }
        // The tolerance grows with the values: the offset case reaches about 8500, so its errors
        // may be near 8.5e-7.
        const double scale = affine(X).cwiseAbs().maxCoeff();
        EXPECT_LT((rbf.interpolate(X) - affine(X)).cwiseAbs().maxCoeff(), 1e-10 * scale) << c.what;
    }
    // One point: a constant.
    const Eigen::MatrixXd one = Eigen::RowVector3d(1, 2, 3);
    // A single site cannot fix any slope, so the value must hold even far away from it.
    const RBFInterpolation c(Eigen::RowVector3d(4, 5, 6), one, "thin-plate", 1.0);
    EXPECT_LT((c.interpolate(random_points(5, {-9, -9, -9}, {9, 9, 9}, 2)).rowwise() - Eigen::RowVector3d(4, 5, 6))
                  .cwiseAbs()
                  .maxCoeff(),
              1e-14);
}

TEST(RBFInterpolation, RejectsBadInput) {
    const Eigen::MatrixXd P = random_points(10, {0, 0, 0}, {1, 1, 1}, 1);
    // Nine values for ten sites.
    EXPECT_THROW(RBFInterpolation(P.topRows(9), P, "thin-plate", 1.0), std::invalid_argument);
    EXPECT_THROW(RBFInterpolation(P, P, "gaussian", 1.0), std::invalid_argument);
    EXPECT_THROW(RBFInterpolation(P, P, "thin-plate", 0.0), std::invalid_argument);
    EXPECT_THROW(RBFInterpolation(P, Eigen::MatrixXd(0, 3), "thin-plate", 1.0), std::invalid_argument);
    Eigen::MatrixXd nan = P;
    nan(3, 1) = std::nan("");
    EXPECT_THROW(RBFInterpolation(P, nan, "thin-plate", 1.0), std::invalid_argument);
    // A repeated site with different values has no interpolant.
    Eigen::MatrixXd dup = P;
    // Rows 2 and 4 are now the same site but keep different values. The expected type is
    // runtime_error, which is unrelated to the invalid_argument of the checks above.
    dup.row(4) = dup.row(2);
    Eigen::MatrixXd values = P;
    values(4, 0) += 1;
    EXPECT_THROW(RBFInterpolation(values, dup, "thin-plate", 1.0), std::runtime_error);
}

TEST(PointBasedTensorProblem, CoordinateSelectorAndErrors) {
    PointBasedTensorProblem p;
    const Eigen::MatrixXd P = random_points(20, {0, 0, 0}, {1, 1, 1}, 8);
    // Values depending on x and y only; leaving z out interpolates in the x-y plane.
    Eigen::MatrixXd F(20, 3);
    F.col(0) = 2 * P.col(0);
    F.col(1) = P.col(1) - P.col(0);
    F.col(2).setConstant(0.5);
    // The selector 2 leaves out z, the coordinate with that index; -1 would keep all three.
    p.add_function(2, F, P, "thin-plate", 10.0, 2, {true, true, true}, false);
    Eigen::MatrixXd X = random_points(10, {0, 0, 5}, {1, 1, 9}, 9);  // far off in z
    // The first argument is the position in the list, not the id: this condition has id 2 and
    // position 0.
    const Eigen::MatrixXd v = p.value(0, X);
    for (int i = 0; i < 10; ++i) {
        EXPECT_NEAR(v(i, 0), 2 * X(i, 0), 1e-10);
        EXPECT_NEAR(v(i, 1), X(i, 1) - X(i, 0), 1e-10);
        EXPECT_NEAR(v(i, 2), 0.5, 1e-10);
    }
    p.add_constant(1, Eigen::RowVector3d(1, 2, 3), {true, false, true}, true);
    ASSERT_EQ(p.conditions().size(), 2u);
    // The unset flag for y does not blank the value; all three components come back.
    EXPECT_EQ(p.value(1, X).row(3), Eigen::RowVector3d(1, 2, 3));
    EXPECT_TRUE(p.conditions()[1].is_final);
    // The same id again replaces the earlier condition.
    p.add_constant(2, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
    ASSERT_EQ(p.conditions().size(), 2u);
    // The old entry is removed and the new one goes to the end, so id 1 moves up to position 0.
    EXPECT_EQ(p.conditions()[0].id, 1);
    EXPECT_EQ(p.conditions()[1].id, 2);

    EXPECT_THROW(p.add_function(3, F.topRows(19), P, "thin-plate", 10.0, -1, {true, true, true}, false), std::invalid_argument);
    // Only -1 and the coordinate indices 0 to 2 make sense as selectors.
    EXPECT_THROW(p.add_function(3, F, P, "thin-plate", 10.0, 3, {true, true, true}, false), std::invalid_argument);
    EXPECT_THROW(p.add_function(3, F.leftCols(2), P.topRows(20), "thin-plate", 10.0, -1, {true, true, true}, false),
                 std::invalid_argument);
    EXPECT_THROW(p.add_constant(3, Eigen::RowVector3d(std::nan(""), 0, 0), {true, true, true}, false), std::invalid_argument);
    // The rejected calls added nothing, not even a partly filled condition.
    EXPECT_EQ(p.conditions().size(), 2u);
}

}  // namespace
}  // namespace veltrim::fem
