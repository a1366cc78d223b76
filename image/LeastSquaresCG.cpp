/*
 * Connects an explicit design matrix to the shared conjugate gradient loop: the constructor
 * derives the preconditioner once, and each solve wraps matrix, right-hand side and preconditioner
 * in an operator for SolveNormalEquationsCG.
 */
#include "image/LeastSquaresCG.h"

#include "image/BlockSum.h"
#include "image/NormalEquationsCG.h"

#include <limits>

namespace veltrim {

namespace {

// The explicit design matrix: both normal products in one pass over A.
struct ExplicitNormal {
    // Holds references only, so an instance must not outlive the solve that builds it.
    const DesignMatrix& A;
    const Eigen::VectorXd& b;
    const Eigen::VectorXd& invDiag;

    double Normal(const Eigen::VectorXd& p, Eigen::VectorXd& w) const { return A.MultiplyNormal(p, w); }
    void Residual(const Eigen::VectorXd& x, Eigen::VectorXd& s) const { A.NormalResidual(b, x, s); }
    const Eigen::VectorXd& InverseDiagonal() const { return invDiag; }
};

}  // namespace

// The initialiser replaces the header's default tolerance with machine epsilon.
LeastSquaresCG::LeastSquaresCG(const DesignMatrix& A) : A_(A), tol_(std::numeric_limits<double>::epsilon()) {
    A_.ColumnSquaredNorms(invDiag_);
    // Empty columns keep 0: their unknowns never move from the start vector.
    for (Eigen::Index j = 0; j < invDiag_.size(); ++j)
        if (invDiag_(j) > 0.0) invDiag_(j) = 1.0 / invDiag_(j);
}

LscgResult LeastSquaresCG::SolveWithGuess(const Eigen::VectorXd& b, Eigen::VectorXd& x) const {
    double rhsNorm2 = 0.0;
    {
        Eigen::VectorXd atb;
        A_.MultiplyTransposed(b, atb);
        // This norm scales the stopping test; the block frees the temporary vector before the
        // iteration starts.
        rhsNorm2 = BlockSquaredNorm(atb);
    }
    ExplicitNormal op{A_, b, invDiag_};
    const NormalCGResult r = SolveNormalEquationsCG(op, rhsNorm2, tol_, maxIterations(), x);
    LscgResult res;
    res.iterations = r.iterations;
    res.error = r.error;
    return res;
}

}  // namespace veltrim
