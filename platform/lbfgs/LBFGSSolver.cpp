/*
 * Holds the ring of correction pairs and applies the inverse-Hessian estimate to a gradient by two
 * passes over them, without forming a matrix. minimize calls Reset first, then AddCorrection after
 * an accepted step, while xp_ and gp_ still hold the previous point. Direction needs at least one
 * stored pair, since it scales by the newest one.
 */
#include "platform/lbfgs/LBFGSSolver.h"

#include <limits>

namespace veltrim::lbfgs {

LBFGSSolver::LBFGSSolver(const LBFGSParam& param) : param_(param) { param_.check_param(); }

void LBFGSSolver::Reset(Eigen::Index n) {
    const int m = param_.m;
    if (s_.rows() != n || s_.cols() != m) {
        s_.resize(n, m);
        y_.resize(n, m);
        ys_.resize(m);
        yy_.resize(m);
        alpha_.resize(m);
    }
    g_.resize(n);
    stored_ = 0;
    // The first pair then lands in slot 0: (m - 1 + 1) % m.
    newest_ = m - 1;
    skipped_ = 0;
    restarts_ = 0;
}

void LBFGSSolver::AddCorrection(const Eigen::VectorXd& x, const Eigen::VectorXd& g) {
    const int m = param_.m;
    // Tested before it is stored: a refused pair must not replace the oldest stored one, whose
    // s'y and y'y would then belong to other vectors.
    sNew_ = x - xp_;
    yNew_ = g - gp_;
    const double ys = sNew_.dot(yNew_), yy = yNew_.squaredNorm();
    if (!(ys > std::numeric_limits<double>::epsilon() * yy)) {
        ++skipped_;
        return;
    }
    const int slot = (newest_ + 1) % m;
    s_.col(slot) = sNew_;
    y_.col(slot) = yNew_;
    ys_(slot) = ys;
    yy_(slot) = yy;
    newest_ = slot;
    if (stored_ < m) ++stored_;
}

void LBFGSSolver::Direction(const Eigen::VectorXd& g) {
    const int m = param_.m;
    drt_ = g;
    int j = newest_;
    for (int i = 0; i < stored_; ++i, j = (j + m - 1) % m) {
        alpha_(j) = s_.col(j).dot(drt_) / ys_(j);
        drt_ -= alpha_(j) * y_.col(j);
    }
    drt_ *= ys_(newest_) / yy_(newest_);
    // Oldest pair: with m = 6, newest_ = 1 and stored_ = 3 this gives 5, so the pass visits 5, 0,
    // 1.
    j = (newest_ - stored_ + 1 + m) % m;
    for (int i = 0; i < stored_; ++i, j = (j + 1) % m) {
        const double beta = y_.col(j).dot(drt_) / ys_(j);
        drt_ += (alpha_(j) - beta) * s_.col(j);
    }
    drt_ = -drt_;
}

}  // namespace veltrim::lbfgs
