#pragma once
// Conjugate gradients on the normal equations A^T A x = A^T b, preconditioned by the inverse
// diagonal of A^T A, for any way of applying A. Same iteration, tolerance test, iteration limit and
// error estimate as Eigen's LeastSquaresConjugateGradient, except that the residual is recomputed
// from b - A x before it ends the iteration and at the iteration limit. All vector sums run over
// fixed blocks (image/BlockSum.h): the result does not depend on the number of threads.

#include "image/BlockSum.h"

#include <Eigen/Core>

#include <cmath>
#include <cstdint>
#include <vector>

namespace veltrim {

struct NormalCGResult {
    std::int64_t iterations = 0;
    double error = 0.0;  // |A^T (b - A x)| / |A^T b| at the end
};

// op, for vectors of n = x.size() unknowns:
//   double Normal(const Eigen::VectorXd& p, Eigen::VectorXd& w): w = A^T A p (n); returns |A p|^2.
//   void Residual(const Eigen::VectorXd& x, Eigen::VectorXd& s): s = A^T (b - A x) (n).
//   const Eigen::VectorXd& InverseDiagonal(): 1 / |column j|^2 (n; 0 for an empty column, whose
//     unknown keeps its start value). Asked once, only when the start does not pass the test.
// rhsNorm2 = |A^T b|^2. x: the start on input, the solution on output; set to 0 when A^T b = 0.
// Stops when |A^T (b - A x)|^2 < tolerance^2 rhsNorm2 or after maxIterations iterations.
template <class NormalOp>
NormalCGResult SolveNormalEquationsCG(NormalOp& op, double rhsNorm2, double tolerance, std::int64_t maxIterations,
                                      Eigen::VectorXd& x) {
    NormalCGResult res;
    const Eigen::Index n = x.size();
    if (rhsNorm2 == 0.0) {
        x.setZero();
        return res;
    }
    // s: residual of the normal equations. Each iteration updates it by s -= alpha A^T A p; before
    // stopping it is recomputed from b - A x, so rounding in the update cannot end the iteration early.
    Eigen::VectorXd s(n);
    op.Residual(x, s);
    double residualNorm2 = BlockSquaredNorm(s);
    const double threshold = tolerance * tolerance * rhsNorm2;
    if (residualNorm2 < threshold) {
        res.error = std::sqrt(residualNorm2 / rhsNorm2);
        return res;
    }

    const Eigen::VectorXd& invDiag = op.InverseDiagonal();
    Eigen::VectorXd p(n), w(n);
    const double* dv = invDiag.data();
    double* sv = s.data();
    double* pv = p.data();
    double* xv = x.data();
    // p = M^-1 s, absNew = s . M^-1 s
    double absNew = BlockSum(n, [=](Eigen::Index i0, Eigen::Index i1) {
        double acc = 0.0;
        for (Eigen::Index k = i0; k < i1; ++k) {
            pv[k] = dv[k] * sv[k];
            acc += sv[k] * pv[k];
        }
        return acc;
    });

    std::int64_t i = 0;
    while (i < maxIterations) {
        const double qNorm2 = op.Normal(p, w);  // w = A^T A p, qNorm2 = |A p|^2
        const double alpha = absNew / qNorm2;
        const double absOld = absNew;
        const double* wv = w.data();
        // x += alpha p, s -= alpha w; |s|^2 and s . M^-1 s in the same pass.
        const Eigen::Index blocks = SumBlocks(n);
        std::vector<double> partNorm(static_cast<std::size_t>(blocks)), partAbs(static_cast<std::size_t>(blocks));
        tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, blocks), [&](const tbb::blocked_range<Eigen::Index>& br) {
            for (Eigen::Index bl = br.begin(); bl != br.end(); ++bl) {
                const Eigen::Index i0 = bl * kSumBlock, i1 = std::min(n, i0 + kSumBlock);
                double sn = 0.0, sa = 0.0;
                for (Eigen::Index k = i0; k < i1; ++k) {
                    xv[k] += alpha * pv[k];
                    const double sk = sv[k] - alpha * wv[k];
                    sv[k] = sk;
                    sn += sk * sk;
                    sa += sk * (dv[k] * sk);
                }
                partNorm[static_cast<std::size_t>(bl)] = sn;
                partAbs[static_cast<std::size_t>(bl)] = sa;
            }
        });
        residualNorm2 = 0.0;
        absNew = 0.0;
        for (Eigen::Index bl = 0; bl < blocks; ++bl) {
            residualNorm2 += partNorm[static_cast<std::size_t>(bl)];
            absNew += partAbs[static_cast<std::size_t>(bl)];
        }
        if (residualNorm2 < threshold) {
            // The updated residual drifts from the true one: check the true one before stopping.
            op.Residual(x, s);
            sv = s.data();
            residualNorm2 = BlockSquaredNorm(s);
            if (residualNorm2 < threshold) break;
            absNew = BlockSum(n, [=](Eigen::Index i0, Eigen::Index i1) {
                double acc = 0.0;
                for (Eigen::Index k = i0; k < i1; ++k) acc += sv[k] * (dv[k] * sv[k]);
                return acc;
            });
        }

        const double beta = absNew / absOld;
        BlockFor(n, [=](Eigen::Index i0, Eigen::Index i1) {
            for (Eigen::Index k = i0; k < i1; ++k) pv[k] = dv[k] * sv[k] + beta * pv[k];
        });
        ++i;
    }
    if (i == maxIterations) {
        // Stopped by the iteration limit: report the error of the true residual.
        op.Residual(x, s);
        residualNorm2 = BlockSquaredNorm(s);
    }
    res.iterations = i;
    res.error = std::sqrt(residualNorm2 / rhsNorm2);
    return res;
}

}  // namespace veltrim
