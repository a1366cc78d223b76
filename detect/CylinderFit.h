#pragma once
// L-BFGS fits of the cylinder marker energy over (x, y, r) at a fixed base slice z, shared by the
// stage-4 refinement and the depth trials. Image coordinates in voxels (x = row, y = column,
// z = slice, r = radius).

#include "image/Bspline.h"
#include "platform/lbfgs/LBFGSSolver.h"

#include <Eigen/Core>

#include <memory>
#include <string>

namespace veltrim {

// bfgsMaxIter truncated toward zero, within the range of int (not a number: -1).
int TruncatedIterLimit(double maxIter);

// The parameter set of every fit: m 6, epsilon, epsilon_rel 1e-5, past 0, delta 0, max_iterations
// maxIter truncated, max_linesearch 20, min_step 1e-20, max_step 1e20, ftol 1e-4, wolfe 0.9 (the
// minimiser's line search is Armijo backtracking).
lbfgs::LBFGSParam CylinderFitParam(double epsilon, double maxIter);

// Empty when the minimiser accepts param; otherwise its reason.
std::string CylinderFitParamRefusal(const lbfgs::LBFGSParam& param);

// Objective over v = (x, y, r) at base slice z: the cylinder energy (height cylinder::H) with its
// gradient when the cylinder is valid on bsp, otherwise 1.0 with a zero gradient. The calling thread's
// derivative variable count must be 3.
class CylinderObjective {
public:
    CylinderObjective(const bspline& bsp, double z, bool reverseColor) : bsp_(bsp), z_(z), reverse_(reverseColor) {}
    double operator()(const Eigen::VectorXd& v, Eigen::VectorXd& grad);

    // Calls so far.
    int evaluations = 0;

private:
    const bspline& bsp_;
    double z_;
    bool reverse_;
};

// Result of one fit.
struct CylinderFitResult {
    double x = 0.0, y = 0.0, r = 0.0;
    double energy = 1.0;  // objective value at the result
    int iterations = 0;
    int evaluations = 0;  // objective calls
    // The minimiser failed: the result is the start point with energy 1.0 and the iteration in which it
    // failed (0 when the parameters were refused and nothing ran).
    bool failed = false;
};

// One minimiser for one thread (not shareable): sets the thread's derivative variable count to 3 and
// reuses its work vectors for every fit. Never throws from Fit: a minimiser failure yields a failed
// result and keeps its reason in lastError().
class CylinderFitter {
public:
    CylinderFitter(const lbfgs::LBFGSParam& param, const bspline& bsp, bool reverseColor);
    CylinderFitResult Fit(double x, double y, double z, double r);
    const std::string& lastError() const { return lastError_; }

private:
    const bspline& bsp_;
    bool reverse_;
    std::unique_ptr<lbfgs::LBFGSSolver> solver_;  // null: refused
    std::string refusal_;
    std::string lastError_;
    Eigen::VectorXd v_;
};

// Fits every start row (N x 5 or wider: x, y, z, r, ...) in parallel (grain 1, own task-group
// context, one fitter per task) and returns N x 6 rows (x, y, z, r, energy, iterations), z copied.
// failures: number of failed fits; firstError: the message of one of them.
Eigen::MatrixXd FitCylinders(const bspline& bsp, const Eigen::MatrixXd& starts, double epsilon, double maxIter,
                             bool reverseColor, int& failures, std::string& firstError);

}  // namespace veltrim
