#include "platform/lbfgs/LBFGSParam.h"

#include <stdexcept>

namespace veltrim::lbfgs {

namespace {

void Require(bool ok, const char* what) {
    if (!ok) throw std::invalid_argument(what);
}

}  // namespace

void LBFGSParam::check_param() const {
    // Each test is true for a value in range, so a value that is not a number is refused too.
    Require(m > 0, "'m' must be positive");
    Require(epsilon >= 0, "'epsilon' must be non-negative");
    Require(epsilon_rel >= 0, "'epsilon_rel' must be non-negative");
    Require(past >= 0, "'past' must be non-negative");
    Require(delta >= 0, "'delta' must be non-negative");
    Require(max_iterations >= 0, "'max_iterations' must be non-negative");
    Require(max_linesearch > 0, "'max_linesearch' must be positive");
    Require(min_step >= 0, "'min_step' must be non-negative");
    Require(max_step >= min_step, "'max_step' must be greater than or equal to 'min_step'");
    Require(ftol > 0 && ftol < 0.5, "'ftol' must satisfy 0 < ftol < 0.5");
    Require(wolfe > ftol && wolfe < 1, "'wolfe' must satisfy ftol < wolfe < 1");
}

}  // namespace veltrim::lbfgs
