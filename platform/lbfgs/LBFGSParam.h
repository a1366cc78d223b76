#pragma once
// Parameters of the L-BFGS minimiser (LBFGSSolver) and their check.

namespace veltrim::lbfgs {

struct LBFGSParam {
    int m = 6;                 // correction pairs kept
    double epsilon = 1e-5;     // stop when |g| <= epsilon
    double epsilon_rel = 1e-5; // or when |g| <= epsilon_rel * |x|
    int past = 0;              // > 0: also stop when the objective decreased by less than delta over past iterations
    double delta = 0.0;
    int max_iterations = 0;    // 0: no limit
    int max_linesearch = 20;   // trial steps per line search (Armijo backtracking, halving the step)
    double min_step = 1e-20;
    double max_step = 1e20;
    double ftol = 1e-4;        // sufficient-decrease constant
    double wolfe = 0.9;        // curvature constant: checked, not used by the Armijo test

    // Throws std::invalid_argument naming the first parameter out of range: m <= 0; epsilon,
    // epsilon_rel, past, delta or max_iterations negative or not a number; max_linesearch <= 0;
    // min_step < 0; max_step < min_step; ftol outside (0, 0.5); wolfe outside (ftol, 1).
    void check_param() const;
};

}  // namespace veltrim::lbfgs
