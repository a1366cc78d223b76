#include "platform/lbfgs/LBFGSSolver.h"

#include <LBFGS.h>
#include <Eigen/QR>
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <functional>
#include <limits>
#include <string>
#include <utility>
#include <vector>

using namespace veltrim::lbfgs;
using Eigen::VectorXd;

namespace {

using Objective = std::function<double(const VectorXd&, VectorXd&)>;

// Counts its calls and keeps every point it was asked about.
struct Recorded {
    explicit Recorded(Objective fn) : f(std::move(fn)) {}
    Objective f;
    std::vector<VectorXd> points;
    double operator()(const VectorXd& x, VectorXd& g) {
        points.push_back(x);
        return f(x, g);
    }
};

double Rosenbrock(const VectorXd& x, VectorXd& g) {
    double f = 0.0;
    g.setZero(x.size());
    for (Eigen::Index i = 0; i + 1 < x.size(); ++i) {
        const double a = x(i + 1) - x(i) * x(i), b = 1.0 - x(i);
        f += 100.0 * a * a + b * b;
        g(i) += -400.0 * a * x(i) - 2.0 * b;
        g(i + 1) += 200.0 * a;
    }
    return f;
}

// sum log(1 + x_i^2): concave for |x_i| > 1, where an Armijo step towards 0 makes the slope steeper
// (s'y < 0); its only minimum is 0.
double LogWell(const VectorXd& x, VectorXd& g) {
    g = (2.0 * x.array() / (1.0 + x.array().square())).matrix();
    return (1.0 + x.array().square()).log().sum();
}

// The gradient test alone (no relative test).
LBFGSParam Param(double epsilon, int maxIterations) {
    LBFGSParam p;
    p.epsilon = epsilon;
    p.epsilon_rel = 0.0;
    p.max_iterations = maxIterations;
    return p;
}


// The same method written out plainly: correction pairs in a list, a pair appended only when its
// s'y > eps * y'y, the oldest dropped beyond m. Returns every point it asks f about, in order;
// skippedFull counts pairs refused while m pairs were held.
std::vector<VectorXd> PlainLBFGS(const Objective& f, VectorXd x, const LBFGSParam& p, int& skippedFull) {
    std::vector<VectorXd> asked;
    auto eval = [&](const VectorXd& at, VectorXd& g) {
        asked.push_back(at);
        return f(at, g);
    };
    auto converged = [&](const VectorXd& at, const VectorXd& g) {
        return g.norm() <= p.epsilon || g.norm() <= p.epsilon_rel * at.norm();
    };
    skippedFull = 0;
    VectorXd g;
    double fx = eval(x, g);
    if (converged(x, g)) return asked;
    std::deque<std::pair<VectorXd, VectorXd>> pairs;
    VectorXd d = -g;
    double step = 1.0 / d.norm();
    bool steepest = true;
    for (int k = 1;; ++k) {
        const VectorXd xp = x, gp = g;
        const double fp = fx;
        auto search = [&](double st) {
            const double dg = gp.dot(d);
            if (!(dg < 0)) return false;
            for (int trial = 1; st >= p.min_step && st <= p.max_step; ++trial, st *= 0.5) {
                x = xp + st * d;
                fx = eval(x, g);
                if (fx <= fp + p.ftol * st * dg) return true;
                if (trial >= p.max_linesearch) return false;
            }
            return false;
        };
        if (!search(step)) {
            if (steepest) return asked;
            pairs.clear();
            d = -gp;
            steepest = true;
            if (!search(1.0 / d.norm())) return asked;
        }
        if (converged(x, g) || (p.max_iterations != 0 && k >= p.max_iterations)) return asked;
        const VectorXd s = x - xp, y = g - gp;
        if (s.dot(y) > std::numeric_limits<double>::epsilon() * y.squaredNorm()) {
            pairs.emplace_back(s, y);
            if (static_cast<int>(pairs.size()) > p.m) pairs.pop_front();
        } else if (static_cast<int>(pairs.size()) == p.m) {
            ++skippedFull;
        }
        steepest = pairs.empty();
        if (steepest) {
            d = -g;
            step = 1.0 / d.norm();
            continue;
        }
        VectorXd q = g;
        std::vector<double> alpha(pairs.size());
        for (std::size_t i = pairs.size(); i-- > 0;) {
            alpha[i] = pairs[i].first.dot(q) / pairs[i].first.dot(pairs[i].second);
            q -= alpha[i] * pairs[i].second;
        }
        const auto& newest = pairs.back();
        q *= newest.first.dot(newest.second) / newest.second.squaredNorm();
        for (std::size_t i = 0; i < pairs.size(); ++i) {
            const double beta = pairs[i].second.dot(q) / pairs[i].first.dot(pairs[i].second);
            q += (alpha[i] - beta) * pairs[i].first;
        }
        d = -q;
        step = 1.0;
    }
}
}  // namespace

TEST(LBFGS, Rosenbrock) {
    for (int n : {2, 10}) {
        VectorXd x(n);
        for (int i = 0; i < n; ++i) x(i) = i % 2 ? 1.0 : -1.2;
        LBFGSSolver solver(Param(1e-8, 0));
        double fx = 0.0;
        const int it = solver.minimize(Rosenbrock, x, fx);
        EXPECT_LT(it, 200) << n;
        EXPECT_LT((x - VectorXd::Ones(n)).norm(), 1e-6) << n;
        EXPECT_LT(fx, 1e-12) << n;
        VectorXd g;
        EXPECT_EQ(Rosenbrock(x, g), fx);
        EXPECT_LE(g.norm(), 1e-8);
    }
}

TEST(LBFGS, ConvexQuadraticWithKnownMinimum) {
    // f = 1/2 (x - c)' A (x - c) with A symmetric positive definite (condition number 1000).
    const int n = 6;
    Eigen::MatrixXd Q = Eigen::MatrixXd::Zero(n, n);
    for (int i = 0; i < n; ++i)
        for (int j = 0; j < n; ++j) Q(i, j) = std::cos(0.7 * (i + 1) * (j + 2)) + (i == j ? 2.0 : 0.0);
    const Eigen::HouseholderQR<Eigen::MatrixXd> qr(Q);
    const Eigen::MatrixXd U = qr.householderQ();
    VectorXd d(n);
    d << 1000, 300, 50, 10, 3, 1;
    const Eigen::MatrixXd A = U * d.asDiagonal() * U.transpose();
    VectorXd c(n);
    c << 3, -1, 0.5, 2, -7, 4;
    auto quad = [&](const VectorXd& x, VectorXd& g) {
        g = A * (x - c);
        return 0.5 * (x - c).dot(g);
    };
    VectorXd x = VectorXd::Zero(n);
    double fx = 0.0;
    LBFGSSolver solver(Param(1e-9, 0));
    const int it = solver.minimize(quad, x, fx);
    EXPECT_LT(it, 100);
    EXPECT_LT((x - c).norm(), 1e-9);
    EXPECT_LT(fx, 1e-18);
    EXPECT_EQ(solver.restarts(), 0);
}

TEST(LBFGS, PairsWithoutPositiveCurvatureAreSkipped) {
    for (const VectorXd& start : {VectorXd(VectorXd::Constant(1, 3.0)), VectorXd((VectorXd(2) << 3.0, -2.5).finished())}) {
        // The first Armijo step from 3 lands on 2, where the slope is steeper: s'y < 0.
        VectorXd g0, g1;
        LogWell(start, g0);
        const VectorXd x1 = start - g0 / g0.norm();
        EXPECT_LT(LogWell(x1, g1), LogWell(start, g0) - 1e-4 * g0.norm());
        EXPECT_LT((x1 - start).dot(g1 - g0), 0.0);

        // The old minimiser (LBFGS++ 0.1.0, Armijo backtracking) stores that pair and its next
        // direction climbs.
        LBFGSpp::LBFGSParam<double> old;
        old.m = 6;
        old.epsilon = 1e-6;
        old.epsilon_rel = 1e-5;
        old.max_iterations = 50;
        old.linesearch = LBFGSpp::LBFGS_LINESEARCH_BACKTRACKING_ARMIJO;
        old.max_linesearch = 20;
        LBFGSpp::LBFGSSolver<double, LBFGSpp::LineSearchBacktracking> oldSolver(old);
        VectorXd xo = start;
        double fo = 0.0;
        EXPECT_THROW(oldSolver.minimize(LogWell, xo, fo), std::exception);

        // This one does not store it and reaches the minimum.
        LBFGSSolver solver(Param(1e-6, 50));
        VectorXd x = start;
        double fx = 0.0;
        const int it = solver.minimize(LogWell, x, fx);
        EXPECT_LT(it, 50);
        EXPECT_LT(x.norm(), 1e-6);
        EXPECT_GT(solver.skippedPairs(), 0);
    }
}

TEST(LBFGS, ARefusedPairLeavesTheStoredPairsWhole) {
    // Runs in which pairs are refused after m pairs are stored: the points asked about must be those
    // of the plain method, which never lets a refused pair replace a stored one.
    struct Case {
        const char* name;
        Objective f;
        VectorXd start;
        int m;
    };
    const std::vector<Case> cases = {
        {"log well, m 1", LogWell, (VectorXd(3) << 3.3, -0.3, -0.6).finished(), 1},
        {"rosenbrock, m 2", Rosenbrock, (VectorXd(2) << -1.7, -1.2).finished(), 2},
        {"rosenbrock, m 3", Rosenbrock, (VectorXd(2) << 3.5, 2.3).finished(), 3},
    };
    for (const Case& c : cases) {
        LBFGSParam p = Param(1e-8, 200);
        p.m = c.m;
        int skippedFull = 0;
        const std::vector<VectorXd> expected = PlainLBFGS(c.f, c.start, p, skippedFull);
        ASSERT_GT(skippedFull, 0) << c.name;  // the case refuses a pair with the ring full

        Recorded f{c.f};
        LBFGSSolver solver(p);
        VectorXd x = c.start;
        double fx = 0.0;
        try {
            solver.minimize(f, x, fx);
        } catch (const LBFGSFailure&) {
        }
        EXPECT_GE(solver.skippedPairs(), skippedFull) << c.name;
        ASSERT_EQ(f.points.size(), expected.size()) << c.name;
        for (std::size_t i = 0; i < expected.size(); ++i)
            ASSERT_LE((f.points[i] - expected[i]).norm(), 1e-12 * (1.0 + expected[i].norm()))
                << c.name << " point " << i;
    }
}

TEST(LBFGS, ArmijoBacktracking) {
    // x^2 for x > 0.7, 10 below: from 1 the trials are 1 - step * 2 with step 1/2, 1/4, 1/8; the
    // first with sufficient decrease (0.75) is taken.
    Recorded f{[](const VectorXd& x, VectorXd& g) {
        g = VectorXd::Constant(1, x(0) > 0.7 ? 2 * x(0) : 0.0);
        return x(0) > 0.7 ? x(0) * x(0) : 10.0;
    }};
    LBFGSSolver solver(Param(1e-6, 1));
    VectorXd x = VectorXd::Constant(1, 1.0);
    double fx = 0.0;
    EXPECT_EQ(solver.minimize(f, x, fx), 1);
    ASSERT_EQ(f.points.size(), 4u);
    const double trials[] = {1.0, 0.0, 0.5, 0.75};
    for (int i = 0; i < 4; ++i) EXPECT_EQ(f.points[static_cast<std::size_t>(i)](0), trials[i]);
    EXPECT_EQ(x(0), 0.75);
    EXPECT_EQ(fx, 0.5625);

    // Without a limit it ends against the jump: no step within max_linesearch halvings descends,
    // also after the restart from the steepest descent. x is the last accepted point.
    Recorded h{f.f};
    LBFGSSolver unlimited(Param(1e-6, 0));
    x = VectorXd::Constant(1, 1.0);
    try {
        unlimited.minimize(h, x, fx);
        ADD_FAILURE() << "no failure";
    } catch (const LBFGSFailure& e) {
        EXPECT_GT(e.iteration(), 1);
        EXPECT_GT(x(0), 0.7);
        EXPECT_LT(x(0), 0.7 + 1e-3);
        EXPECT_EQ(fx, x(0) * x(0));
        EXPECT_GE(unlimited.restarts(), 1);
    }
}

TEST(LBFGS, FailureReportsTheIterationAndKeepsTheLastAcceptedPoint) {
    // f = (x0 - 5)^2 + 10 (x1 - 5)^2 with a gradient that points uphill within distance `radius` of the
    // minimum. The run that first accepts a point there (after j iterations of the exact run) fails
    // in iteration j + 1, after the restart too, and keeps that point.
    const VectorXd c = VectorXd::Constant(2, 5.0), w = (VectorXd(2) << 1.0, 10.0).finished();
    const VectorXd start = (VectorXd(2) << 0.0, 1.0).finished();
    for (double radius : {std::numeric_limits<double>::infinity(), 1.0}) {
        auto objective = [&](bool broken) {
            return [&, broken](const VectorXd& x, VectorXd& g) {
                const VectorXd d = x - c;
                g = (2.0 * w.array() * d.array()).matrix();
                if (broken && d.norm() <= radius) g = -g;
                return (w.array() * d.array().square()).sum();
            };
        };
        int j = 0;
        VectorXd xj = start;
        double fj = 0.0;
        while ((xj - c).norm() > radius) {
            ++j;
            ASSERT_LT(j, 50);
            LBFGSSolver exact(Param(1e-10, j));
            xj = start;
            auto good = objective(false);
            exact.minimize(good, xj, fj);
        }
        if (j == 0) {
            auto good = objective(false);
            VectorXd g;
            fj = good(start, g);
        }
        LBFGSSolver solver(Param(1e-10, 0));
        VectorXd x = start;
        double fx = 0.0;
        auto bad = objective(true);
        try {
            solver.minimize(bad, x, fx);
            ADD_FAILURE() << "no failure with radius " << radius;
        } catch (const LBFGSFailure& e) {
            EXPECT_EQ(e.iteration(), j + 1) << radius;
            EXPECT_EQ(x, xj) << radius;
            EXPECT_EQ(fx, fj) << radius;
            EXPECT_NE(std::string(e.what()), "");
        }
    }
}

TEST(LBFGS, StoppingTests) {
    // Start at the minimum: zero gradient, 1 iteration, nothing moves.
    {
        LBFGSSolver solver(Param(0.0, 0));
        VectorXd x = VectorXd::Ones(3);
        double fx = -1.0;
        EXPECT_EQ(solver.minimize(Rosenbrock, x, fx), 1);
        EXPECT_EQ(x, VectorXd::Ones(3));
        EXPECT_EQ(fx, 0.0);
    }
    const VectorXd start = (VectorXd(2) << -1.2, 1.0).finished();
    // The gradient test stops at the first iteration that meets it: with one iteration less the
    // gradient is still above epsilon, and the limit then returns exactly max_iterations.
    for (double eps : {1e-2, 1e-5}) {
        LBFGSSolver solver(Param(eps, 0));
        VectorXd x = start, g;
        double fx = 0.0;
        const int k = solver.minimize(Rosenbrock, x, fx);
        Rosenbrock(x, g);
        EXPECT_LE(g.norm(), eps);
        ASSERT_GT(k, 2);
        LBFGSSolver cut(Param(eps, k - 1));
        VectorXd xc = start;
        double fc = 0.0;
        EXPECT_EQ(cut.minimize(Rosenbrock, xc, fc), k - 1);
        Rosenbrock(xc, g);
        EXPECT_GT(g.norm(), eps);
        EXPECT_GT(fc, fx);
        LBFGSSolver same(Param(eps, k));
        VectorXd xs = start;
        double fs = 0.0;
        EXPECT_EQ(same.minimize(Rosenbrock, xs, fs), k);
        EXPECT_EQ(xs, x);
        EXPECT_EQ(fs, fx);
    }
    // The relative test: |g| <= epsilon_rel |x|, far from the origin.
    {
        auto shifted = [](const VectorXd& x, VectorXd& g) {
            VectorXd y = x - VectorXd::Constant(2, 1000.0) + VectorXd::Ones(2), gy;
            const double f = Rosenbrock(y, gy);
            g = gy;
            return f;
        };
        LBFGSParam p = Param(0.0, 0);
        p.epsilon_rel = 1e-4;
        LBFGSSolver solver(p);
        VectorXd x = start + VectorXd::Constant(2, 999.0), g;
        double fx = 0.0;
        solver.minimize(shifted, x, fx);
        shifted(x, g);
        EXPECT_LE(g.norm(), 1e-4 * x.norm());
        EXPECT_GT(g.norm(), 1e-5);  // stopped by the relative test, not run to the end
    }
    // past > 0: stop once the objective fell by at most delta * max(1, |f|) over past iterations.
    {
        LBFGSParam p = Param(0.0, 0);
        p.past = 2;
        p.delta = 1e-3;
        LBFGSSolver solver(p);
        Recorded f{Rosenbrock};
        VectorXd x = start;
        double fx = 0.0;
        const int k = solver.minimize(f, x, fx);
        EXPECT_GT(fx, 1e-8);  // well before the minimum
        EXPECT_LT(fx, 0.1);
        LBFGSParam q = Param(0.0, k - 1);
        q.past = 2;
        q.delta = 1e-3;
        LBFGSSolver cut(q);
        VectorXd xc = start;
        double fc = 0.0;
        EXPECT_EQ(cut.minimize(Rosenbrock, xc, fc), k - 1);
    }
}

TEST(LBFGS, RefusesInvalidParameters) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<std::function<void(LBFGSParam&)>> bad = {
        [](LBFGSParam& p) { p.m = 0; },
        [](LBFGSParam& p) { p.epsilon = -1e-9; },
        [nan](LBFGSParam& p) { p.epsilon = nan; },
        [](LBFGSParam& p) { p.epsilon_rel = -1e-9; },
        [](LBFGSParam& p) { p.past = -1; },
        [](LBFGSParam& p) { p.delta = -1e-9; },
        [](LBFGSParam& p) { p.max_iterations = -1; },
        [](LBFGSParam& p) { p.max_linesearch = 0; },
        [](LBFGSParam& p) { p.min_step = -1e-30; },
        [](LBFGSParam& p) { p.max_step = 1e-21; },
        [](LBFGSParam& p) { p.ftol = 0.0; },
        [](LBFGSParam& p) { p.ftol = 0.5; },
        [](LBFGSParam& p) { p.wolfe = 1e-4; },
        [](LBFGSParam& p) { p.wolfe = 1.0; },
    };
    for (std::size_t i = 0; i < bad.size(); ++i) {
        LBFGSParam p;
        bad[i](p);
        EXPECT_THROW(LBFGSSolver s(p), std::invalid_argument) << "case " << i;
    }
    LBFGSParam edge;
    edge.epsilon = 0.0;
    edge.min_step = 0.0;
    edge.max_step = 0.0;
    edge.ftol = 0.49;
    edge.wolfe = 0.5;
    EXPECT_NO_THROW(LBFGSSolver s(edge));
}
