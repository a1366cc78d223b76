#pragma once
// L-BFGS minimiser with Armijo backtracking, for an objective f(x, grad) over an n-vector x.
//
// Directions come from the last m correction pairs (s = x_k+1 - x_k, y = g_k+1 - g_k). An Armijo
// step does not ensure positive curvature, so a pair whose s'y is not greater than eps * y'y (eps the
// machine epsilon) is not stored: the inverse-Hessian estimate stays positive definite and its
// directions descend. A direction from the pairs that still does not descend, or whose line search
// finds no acceptable step, is replaced by the steepest descent with the pairs cleared; when the
// steepest descent fails too, the run ends with LBFGSFailure.
//
// Line search: trial steps from the initial step (1 / |g| for a steepest-descent direction, else 1),
// halved until f(x + step d) <= f(x) + ftol * step * g'd, at most max_linesearch trials, each within
// [min_step, max_step].

#include "platform/lbfgs/LBFGSParam.h"

#include <Eigen/Core>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace veltrim::lbfgs {

// A run that cannot go on: what() says why; iteration() is the iteration (from 1) in which it stopped.
class LBFGSFailure : public std::runtime_error {
public:
    LBFGSFailure(int iteration, const std::string& what) : std::runtime_error(what), iteration_(iteration) {}
    int iteration() const { return iteration_; }

private:
    int iteration_;
};

class LBFGSSolver {
public:
    // param is copied; throws std::invalid_argument when param.check_param() does.
    explicit LBFGSSolver(const LBFGSParam& param);

    // Minimises f from x. f(const Eigen::VectorXd& x, Eigen::VectorXd& grad) returns the objective at
    // x and writes its gradient (same size as x) into grad. Leaves in x the last accepted point and in
    // fx the objective there (also when it throws); returns the iterations used: 1 when the start point
    // meets the gradient tolerance, max_iterations when the limit ended the run. Stops when
    // |g| <= epsilon or |g| <= epsilon_rel |x|, or with past > 0 when the objective fell by at most
    // delta * max(1, |f|) over the last past iterations. Throws LBFGSFailure. Each call starts afresh.
    template <class F>
    int minimize(F& f, Eigen::VectorXd& x, double& fx);

    // Of the last call: correction pairs not stored, and directions replaced by the steepest descent.
    int skippedPairs() const { return skipped_; }
    int restarts() const { return restarts_; }

private:
    void Reset(Eigen::Index n);
    void AddCorrection(const Eigen::VectorXd& x, const Eigen::VectorXd& g);  // against xp_, gp_
    void Direction(const Eigen::VectorXd& g);                                // drt_ = -H g
    bool Converged(const Eigen::VectorXd& x, const Eigen::VectorXd& g) const {
        const double gnorm = g.norm();
        return gnorm <= param_.epsilon || gnorm <= param_.epsilon_rel * x.norm();
    }
    // From xp_ (value fp, gradient gp_) along drt_; false with the reason when no step is accepted.
    template <class F>
    bool LineSearch(F& f, double fp, double& fx, Eigen::VectorXd& x, Eigen::VectorXd& g, double step, const char*& why);

    LBFGSParam param_;
    Eigen::MatrixXd s_, y_;       // n x m correction pairs, a ring with the newest at newest_
    Eigen::VectorXd ys_, yy_, alpha_;
    int stored_ = 0, newest_ = 0;
    Eigen::VectorXd g_, xp_, gp_, drt_, fxPast_;
    Eigen::VectorXd sNew_, yNew_;  // the pair AddCorrection tests
    int skipped_ = 0, restarts_ = 0;
};

template <class F>
bool LBFGSSolver::LineSearch(F& f, double fp, double& fx, Eigen::VectorXd& x, Eigen::VectorXd& g, double step,
                             const char*& why) {
    const double dg = gp_.dot(drt_);
    if (!(dg < 0)) {
        why = "the search direction does not decrease the objective function value";
        return false;
    }
    for (int trial = 1;; ++trial) {
        if (!(step >= param_.min_step)) {
            why = "the line search step became smaller than the minimum step";
            return false;
        }
        if (step > param_.max_step) {
            why = "the line search step became larger than the maximum step";
            return false;
        }
        x = xp_ + step * drt_;
        fx = f(x, g);
        if (fx <= fp + param_.ftol * step * dg) return true;  // false for a value that is not a number
        if (trial >= param_.max_linesearch) {
            why = "the line search found no step with sufficient decrease within max_linesearch trials";
            return false;
        }
        step *= 0.5;
    }
}

template <class F>
int LBFGSSolver::minimize(F& f, Eigen::VectorXd& x, double& fx) {
    Reset(x.size());
    Eigen::VectorXd& g = g_;
    fx = f(x, g);
    if (Converged(x, g)) return 1;
    if (param_.past > 0) {
        fxPast_.resize(param_.past);
        fxPast_(0) = fx;
    }
    drt_ = -g;
    double step = 1.0 / drt_.norm();
    bool steepest = true;
    for (int k = 1;; ++k) {
        xp_ = x;
        gp_ = g;
        const double fp = fx;
        const char* why = nullptr;
        if (!LineSearch(f, fp, fx, x, g, step, why)) {
            if (!steepest) {
                ++restarts_;
                stored_ = 0;
                drt_ = -gp_;
                step = 1.0 / drt_.norm();
                steepest = true;
                if (LineSearch(f, fp, fx, x, g, step, why)) why = nullptr;
            }
            if (why) {
                x = xp_;
                g = gp_;
                fx = fp;
                throw LBFGSFailure(k, why);
            }
        }
        if (Converged(x, g)) return k;
        if (param_.past > 0) {
            const Eigen::Index slot = k % param_.past;
            if (k >= param_.past && fxPast_(slot) - fx <= param_.delta * std::max(1.0, std::abs(fx))) return k;
            fxPast_(slot) = fx;
        }
        if (param_.max_iterations != 0 && k >= param_.max_iterations) return k;
        AddCorrection(x, g);
        steepest = stored_ == 0;
        if (steepest) {
            drt_ = -g;
            step = 1.0 / drt_.norm();
        } else {
            Direction(g);
            step = 1.0;
        }
    }
}

}  // namespace veltrim::lbfgs
