/*
 * Minimises the cylinder energy over x, y and r while z stays fixed. FitCylinders builds one
 * parameter set and spreads the start rows over parallel tasks; each task owns a CylinderFitter,
 * which wraps every start in a CylinderObjective and hands it to the solver. Refused parameters
 * and minimiser failures become failed results instead of exceptions, so one bad start does not
 * end the batch.
 */
#include "detect/CylinderFit.h"

#include "detect/Cylinder.h"
#include "platform/fem/DScalar.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <atomic>
#include <climits>
#include <cmath>
#include <exception>
#include <mutex>

namespace veltrim {

int TruncatedIterLimit(double maxIter) {
    // Only NaN differs from itself. It and the values outside the int range are handled before the
    // cast, which would be undefined for them; 2.9 becomes 2 and -0.5 becomes 0.
    if (!(maxIter == maxIter)) return -1;
    const double t = std::trunc(maxIter);
    if (t >= static_cast<double>(INT_MAX)) return INT_MAX;
    if (t <= static_cast<double>(INT_MIN)) return INT_MIN;
    return static_cast<int>(t);
}

lbfgs::LBFGSParam CylinderFitParam(double epsilon, double maxIter) {
    lbfgs::LBFGSParam p;
    p.m = 6;
    p.epsilon = epsilon;
    p.epsilon_rel = 1e-5;
    p.past = 0;
    p.delta = 0.0;
    p.max_iterations = TruncatedIterLimit(maxIter);
    p.max_linesearch = 20;
    p.min_step = 1e-20;
    p.max_step = 1e20;
    p.ftol = 1e-4;
    p.wolfe = 0.9;
    return p;
}

std::string CylinderFitParamRefusal(const lbfgs::LBFGSParam& param) {
    try {
        param.check_param();
    } catch (const std::exception& e) {
        return e.what();
    }
    return {};
}

double CylinderObjective::operator()(const Eigen::VectorXd& v, Eigen::VectorXd& grad) {
    using fem::DScalar1;
    ++evaluations;
    grad.setZero(3);
    // The constant 1.0 acts as a wall: from a point of lower energy, a trial step that leaves the
    // valid region brings no decrease, so the backtracking line search rejects it.
    if (!cylinder::IsValid(bsp_, v(0), v(1), z_, v(2), cylinder::H)) return 1.0;
    DScalar1 res;
    // The derivative indices 0, 1 and 2 follow the order of v, so the gradient of res can be
    // handed over without reordering.
    cylinder::EvaluateCylinder(bsp_, DScalar1(std::size_t{0}, v(0)), DScalar1(std::size_t{1}, v(1)), z_,
                               DScalar1(std::size_t{2}, v(2)), cylinder::H, res, reverse_);
    grad = res.getGradient();
    return res.getValue();
}

CylinderFitter::CylinderFitter(const lbfgs::LBFGSParam& param, const bspline& bsp, bool reverseColor)
    : bsp_(bsp), reverse_(reverseColor), v_(3) {
    // The count belongs to the calling thread and has to be set before Fit creates any DScalar1,
    // so a fitter must be used on the thread that constructed it.
    fem::DScalar1::setVariableCount(3);
    refusal_ = CylinderFitParamRefusal(param);
    if (refusal_.empty()) {
        try {
            solver_ = std::make_unique<lbfgs::LBFGSSolver>(param);
        } catch (const std::exception& e) {
            refusal_ = e.what();
        }
    }
}

CylinderFitResult CylinderFitter::Fit(double x, double y, double z, double r) {
    // The result starts out as the start point and is overwritten only after minimize returns. v_
    // may already have moved when the solver throws, so it is not read in that case.
    CylinderFitResult out;
    out.x = x;
    out.y = y;
    out.r = r;
    if (!solver_) {
        out.failed = true;
        lastError_ = refusal_;
        return out;
    }
    v_ << x, y, r;
    CylinderObjective f(bsp_, z, reverse_);
    double fx = 1.0;
    try {
        const int iterations = solver_->minimize(f, v_, fx);
        out.x = v_(0);
        out.y = v_(1);
        out.r = v_(2);
        out.energy = fx;
        out.iterations = iterations;
    } catch (const lbfgs::LBFGSFailure& e) {
        out.failed = true;
        out.iterations = e.iteration();
        lastError_ = e.what();
    } catch (const std::exception& e) {  // not raised by the minimiser itself
        out.failed = true;
        lastError_ = e.what();
    }
    out.evaluations = f.evaluations;
    return out;
}

Eigen::MatrixXd FitCylinders(const bspline& bsp, const Eigen::MatrixXd& starts, double epsilon, double maxIter,
                             bool reverseColor, int& failures, std::string& firstError) {
    const int n = static_cast<int>(starts.rows());
    Eigen::MatrixXd out(n, 6);
    failures = 0;
    firstError.clear();
    if (n == 0) return out;

    const lbfgs::LBFGSParam param = CylinderFitParam(epsilon, maxIter);
    std::atomic<int> failed{0};
    std::mutex errorMutex;
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<int>(0, n, 1),
        [&](const tbb::blocked_range<int>& range) {
            // Constructed inside the task so that the variable count is set on the thread that
            // runs the fits.
            CylinderFitter fitter(param, bsp, reverseColor);
            for (int i = range.begin(); i != range.end(); ++i) {
                const CylinderFitResult res = fitter.Fit(starts(i, 0), starts(i, 1), starts(i, 2), starts(i, 3));
                // Each task writes only its own rows, so out needs no lock.
                out.row(i) << res.x, res.y, starts(i, 2), res.r, res.energy, static_cast<double>(res.iterations);
                // fetch_add returns the previous count, so exactly one failing fit sees 0 and
                // stores its message.
                if (res.failed && failed.fetch_add(1) == 0) {
                    std::lock_guard<std::mutex> lock(errorMutex);
                    firstError = fitter.lastError();
                }
            }
        },
        tbb::auto_partitioner(), context);
    failures = failed.load();
    return out;
}

}  // namespace veltrim
