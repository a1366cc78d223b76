#pragma once
// Least-squares conjugate gradients (conjugate gradients on the normal equations A^T A x = A^T b)
// with the diagonal preconditioner 1 / |column j|^2, on all cores. Same iteration, tolerance test,
// iteration limit and error estimate as Eigen's LeastSquaresConjugateGradient, except that the
// residual is recomputed from b - A x before it ends the iteration and at the iteration limit; the
// result does not depend on the number of threads.

#include "image/DesignMatrix.h"

#include <Eigen/Core>

#include <cstdint>

namespace veltrim {

struct LscgResult {
    std::int64_t iterations = 0;
    double error = 0.0;  // |A^T r| / |A^T b| at the end
};

class LeastSquaresCG {
public:
    // Analyses A (the preconditioner); A must outlive the solver.
    explicit LeastSquaresCG(const DesignMatrix& A);

    void setTolerance(double tol) { tol_ = tol; }
    // Negative: twice the number of unknowns.
    void setMaxIterations(std::int64_t n) { maxIters_ = n; }
    std::int64_t maxIterations() const { return maxIters_ < 0 ? 2 * static_cast<std::int64_t>(A_.cols()) : maxIters_; }

    // b: A.rows(); x: A.cols(), the start on input and the solution on output.
    LscgResult SolveWithGuess(const Eigen::VectorXd& b, Eigen::VectorXd& x) const;

private:
    const DesignMatrix& A_;
    Eigen::VectorXd invDiag_;
    double tol_ = 1e-16;
    std::int64_t maxIters_ = -1;
};

}  // namespace veltrim
