#include "detect/Cylinder.h"
#include "detect/CylinderFit.h"
#include "platform/fem/DScalar.h"
#include "tests/detect/DetectFixture.h"

#include <LBFGS.h>
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <limits>

using namespace veltrim;

namespace {

// Starts around the fixture's marker (20.3, 19.6, base 5, radius 4): x, y, z, r, grid energy.
Eigen::MatrixXd Starts() {
    std::vector<std::array<double, 4>> rows;
    for (double x = 14; x <= 26; x += 2)
        for (double y = 14; y <= 26; y += 2)
            for (double z : {4.0, 5.0})
                for (double r : {3.0, 4.0, 5.0}) rows.push_back({x, y, z, r});
    Eigen::MatrixXd s(static_cast<Eigen::Index>(rows.size()), 5);
    for (std::size_t i = 0; i < rows.size(); ++i)
        s.row(static_cast<Eigen::Index>(i)) << rows[i][0], rows[i][1], rows[i][2], rows[i][3], -0.2;
    return s;
}

// The first start of Starts() whose unlimited fit succeeds after more than 3 iterations.
Eigen::RowVector4d GoodStart(const bspline& b) {
    const Eigen::MatrixXd s = Starts();
    const lbfgs::LBFGSParam p = CylinderFitParam(1e-4, 0.0);
    CylinderFitter fitter(p, b, false);
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        const CylinderFitResult r = fitter.Fit(s(i, 0), s(i, 1), s(i, 2), s(i, 3));
        if (!r.failed && r.iterations > 3 && std::hypot(r.x - 20.3, r.y - 19.6) < 0.2) return s.block<1, 4>(i, 0);
    }
    ADD_FAILURE() << "no start converges";
    return s.block<1, 4>(0, 0);
}

// LBFGS++ 0.1.0 with Armijo backtracking, the minimiser these fits used before, with the same
// parameters: true when it throws from (x, y, r) at base slice z.
bool OldMinimiserFails(const bspline& b, double z, const Eigen::Vector3d& v0) {
    LBFGSpp::LBFGSParam<double> p;
    p.m = 6;
    p.epsilon = 1e-4;
    p.epsilon_rel = 1e-5;
    p.max_iterations = 50;
    p.linesearch = LBFGSpp::LBFGS_LINESEARCH_BACKTRACKING_ARMIJO;
    p.max_linesearch = 20;
    LBFGSpp::LBFGSSolver<double, LBFGSpp::LineSearchBacktracking> solver(p);
    CylinderObjective f(b, z, false);
    Eigen::VectorXd v = v0;
    double fx = 0.0;
    try {
        solver.minimize(f, v, fx);
    } catch (const std::exception&) {
        return true;
    }
    return false;
}

}  // namespace

TEST(CylinderFit, ParameterSet) {
    const lbfgs::LBFGSParam p = CylinderFitParam(2e-4, 50.9);
    EXPECT_EQ(p.m, 6);
    EXPECT_EQ(p.epsilon, 2e-4);
    EXPECT_EQ(p.epsilon_rel, 1e-5);
    EXPECT_EQ(p.past, 0);
    EXPECT_EQ(p.delta, 0.0);
    EXPECT_EQ(p.max_iterations, 50);
    EXPECT_EQ(p.max_linesearch, 20);
    EXPECT_EQ(p.min_step, 1e-20);
    EXPECT_EQ(p.max_step, 1e20);
    EXPECT_EQ(p.ftol, 1e-4);
    EXPECT_EQ(p.wolfe, 0.9);
    EXPECT_EQ(CylinderFitParamRefusal(p), "");

    EXPECT_EQ(TruncatedIterLimit(0.0), 0);
    EXPECT_EQ(TruncatedIterLimit(-0.5), 0);
    EXPECT_EQ(TruncatedIterLimit(-1.0), -1);
    EXPECT_EQ(TruncatedIterLimit(1e20), INT_MAX);
    EXPECT_EQ(TruncatedIterLimit(-1e20), INT_MIN);
    EXPECT_EQ(TruncatedIterLimit(std::nan("")), -1);

    EXPECT_NE(CylinderFitParamRefusal(CylinderFitParam(-1e-4, 50)), "");
    EXPECT_NE(CylinderFitParamRefusal(CylinderFitParam(1e-4, -1)), "");
    EXPECT_NE(CylinderFitParamRefusal(CylinderFitParam(std::nan(""), 50)), "");
}

TEST(CylinderFit, ObjectiveConvention) {
    // Valid: the energy with its exact gradient (central differences), sign flipped by reverseColor;
    // invalid: 1.0 and a zero gradient, with or without reverseColor.
    const bspline& b = test::OneMarkerSpline();
    fem::DScalar1::setVariableCount(3);
    const double z = 4.6, h = 1e-6;
    CylinderObjective f(b, z, false), fr(b, z, true);
    for (const Eigen::Vector3d& p : {Eigen::Vector3d(18.2, 21.3, 3.7), Eigen::Vector3d(20.3, 19.6, 4.0)}) {
        Eigen::VectorXd v = p, g(3), gr(3);
        const double e = f(v, g);
        double want = 0.0;
        cylinder::EvaluateCylinder(b, p(0), p(1), z, p(2), cylinder::H, want, false);
        EXPECT_EQ(e, want);
        for (int k = 0; k < 3; ++k) {
            Eigen::VectorXd a = v, c = v, ga(3);
            a(k) += h;
            c(k) -= h;
            EXPECT_NEAR(g(k), (f(a, ga) - f(c, ga)) / (2 * h), 1e-7) << "component " << k << " at " << p.transpose();
        }
        EXPECT_EQ(fr(v, gr), -e);
        EXPECT_EQ(gr, -g);
    }
    for (bool reverse : {false, true}) {
        CylinderObjective o(b, z, reverse);
        Eigen::VectorXd v = Eigen::Vector3d(2.0, 20.0, 3.0), g = Eigen::Vector3d::Constant(5.0);
        EXPECT_EQ(o(v, g), 1.0);
        EXPECT_EQ(g, Eigen::VectorXd::Zero(3));
    }
}

TEST(CylinderFit, InvalidStartEndsAtOnce) {
    const bspline& b = test::OneMarkerSpline();
    Eigen::MatrixXd s(2, 5);
    s << 2.0, 20.0, 5.0, 3.0, -0.2,  // x - 1.5 r < 0
        20.0, 20.0, 11.0, 3.0, -0.2;  // top above the last slice but one
    int failures = -1;
    std::string error;
    const Eigen::MatrixXd out = FitCylinders(b, s, 1e-4, 50, false, failures, error);
    EXPECT_EQ(failures, 0);
    for (int i = 0; i < 2; ++i) {
        Eigen::RowVectorXd want(6);
        want << s(i, 0), s(i, 1), s(i, 2), s(i, 3), 1.0, 1.0;
        EXPECT_EQ(out.row(i), want);
    }
}

TEST(CylinderFit, RefinesTowardsTheMarker) {
    const bspline& b = test::OneMarkerSpline();
    const lbfgs::LBFGSParam p = CylinderFitParam(1e-4, 50);
    CylinderFitter fitter(p, b, false);
    const Eigen::RowVector4d st = GoodStart(b);
    const CylinderFitResult r = fitter.Fit(st(0), st(1), st(2), st(3));
    ASSERT_FALSE(r.failed) << fitter.lastError();
    EXPECT_NEAR(r.x, 20.3, 0.1);
    EXPECT_NEAR(r.y, 19.6, 0.1);
    EXPECT_GT(r.iterations, 3);
    double e = 0.0;
    cylinder::EvaluateCylinder(b, r.x, r.y, st(2), r.r, cylinder::H, e, false);
    EXPECT_EQ(r.energy, e);
    EXPECT_LT(e, -0.25);
    // Bright markers: the flipped energy is the negation, so the dark marker's minimum is a maximum of
    // it; a fit started half a pixel off the spot runs downhill away from the marker.
    double flipped = 0.0;
    cylinder::EvaluateCylinder(b, r.x, r.y, st(2), r.r, cylinder::H, flipped, true);
    EXPECT_EQ(flipped, -e);
    double start = 0.0;
    cylinder::EvaluateCylinder(b, r.x + 0.5, r.y, st(2), r.r, cylinder::H, start, true);
    EXPECT_GT(start, 0.2);
    CylinderFitter reverse(p, b, true);
    const CylinderFitResult rr = reverse.Fit(r.x + 0.5, r.y, st(2), r.r);
    ASSERT_FALSE(rr.failed) << reverse.lastError();
    EXPECT_GT(std::hypot(rr.x - r.x, rr.y - r.y), 3.0);
    EXPECT_LT(rr.energy, 0.0);
    double end = 0.0;
    cylinder::EvaluateCylinder(b, rr.x, rr.y, st(2), rr.r, cylinder::H, end, true);
    EXPECT_EQ(rr.energy, end);
}

TEST(CylinderFit, IterationLimit) {
    const bspline& b = test::OneMarkerSpline();
    const lbfgs::LBFGSParam unlimited = CylinderFitParam(1e-4, 0.0);
    const lbfgs::LBFGSParam three = CylinderFitParam(1e-4, 3.9);
    CylinderFitter a(unlimited, b, false), c(three, b, false);
    const Eigen::RowVector4d st = GoodStart(b);
    const CylinderFitResult full = a.Fit(st(0), st(1), st(2), st(3));
    const CylinderFitResult cut = c.Fit(st(0), st(1), st(2), st(3));
    ASSERT_FALSE(full.failed);
    ASSERT_FALSE(cut.failed);
    EXPECT_GT(full.iterations, 3);  // 0: no limit
    EXPECT_EQ(cut.iterations, 3);   // stopped by the limit: exactly max_iterations
    EXPECT_GT(cut.energy, full.energy);
}

TEST(CylinderFit, RefusedParametersFailEveryRowWithoutThrowing) {
    const bspline& b = test::OneMarkerSpline();
    const Eigen::MatrixXd s = Starts();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    for (auto [eps, iter] : {std::pair{-1e-4, 50.0}, std::pair{1e-4, -1.0}, std::pair{nan, 50.0}, std::pair{1e-4, nan}}) {
        int failures = 0;
        std::string error;
        Eigen::MatrixXd out;
        ASSERT_NO_THROW(out = FitCylinders(b, s, eps, iter, false, failures, error));
        EXPECT_EQ(failures, s.rows());
        EXPECT_FALSE(error.empty());
        for (Eigen::Index i = 0; i < s.rows(); ++i) {
            Eigen::RowVectorXd want(6);
            want << s(i, 0), s(i, 1), s(i, 2), s(i, 3), 1.0, 0.0;
            ASSERT_EQ(out.row(i), want);
        }
    }
}

TEST(CylinderFit, EveryFitNearTheMarkerConverges) {
    // From starts within 3 pixels of the marker the old minimiser stored correction pairs without
    // positive curvature and failed in some fits; now every such fit ends on the marker. (Starts
    // farther out in the flat layer may drift to the validity bound and fail there.)
    const bspline& b = test::OneMarkerSpline();
    const Eigen::MatrixXd all = Starts();
    std::vector<Eigen::Index> near;
    for (Eigen::Index i = 0; i < all.rows(); ++i)
        if (std::hypot(all(i, 0) - 20.3, all(i, 1) - 19.6) <= 3.0) near.push_back(i);
    Eigen::MatrixXd s(static_cast<Eigen::Index>(near.size()), 5);
    for (std::size_t k = 0; k < near.size(); ++k) s.row(static_cast<Eigen::Index>(k)) = all.row(near[k]);
    ASSERT_GE(s.rows(), 40);
    int oldFailures = 0;
    for (Eigen::Index i = 0; i < s.rows(); ++i)
        oldFailures += OldMinimiserFails(b, s(i, 2), Eigen::Vector3d(s(i, 0), s(i, 1), s(i, 3)));
    ASSERT_GT(oldFailures, 0) << "the fixture should make the old minimiser fail";

    int failures = -1;
    std::string error;
    const Eigen::MatrixXd out = FitCylinders(b, s, 1e-4, 50, false, failures, error);
    EXPECT_EQ(failures, 0) << error;
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        EXPECT_NEAR(out(i, 0), 20.3, 0.1) << "start " << s.row(i);
        EXPECT_NEAR(out(i, 1), 19.6, 0.1) << "start " << s.row(i);
        EXPECT_LT(out(i, 4), -0.25) << "start " << s.row(i);
        EXPECT_LT(out(i, 5), 50.0) << "start " << s.row(i);
    }
}

TEST(CylinderFit, MinimiserFailuresKeepTheStartPoint) {
    // Where the spline is not a number the line search finds no step; every such row must be its
    // start point with energy 1.0 and the iteration in which the minimiser failed, every other row
    // the minimiser's result.
    const bspline b = test::PoisonedSpline(test::OneMarkerSpline(), 0.6);
    const Eigen::MatrixXd s = Starts();
    int failures = 0;
    std::string error;
    const Eigen::MatrixXd out = FitCylinders(b, s, 1e-4, 50, false, failures, error);

    lbfgs::LBFGSSolver solver(CylinderFitParam(1e-4, 50));
    fem::DScalar1::setVariableCount(3);
    int thrown = 0;
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        CylinderObjective f(b, s(i, 2), false);
        Eigen::VectorXd v(3);
        v << s(i, 0), s(i, 1), s(i, 3);
        double fx = 0.0;
        Eigen::RowVectorXd want(6);
        try {
            const int it = solver.minimize(f, v, fx);
            want << v(0), v(1), s(i, 2), v(2), fx, it;
        } catch (const lbfgs::LBFGSFailure& e) {
            ++thrown;
            ASSERT_GE(e.iteration(), 1);
            want << s(i, 0), s(i, 1), s(i, 2), s(i, 3), 1.0, e.iteration();
        }
        EXPECT_EQ(out.row(i), want) << "start " << s.row(i);
    }
    ASSERT_GT(thrown, 0) << "the fixture should make some fits fail";
    EXPECT_LT(thrown, s.rows());
    EXPECT_EQ(failures, thrown);
    EXPECT_FALSE(error.empty());
}
