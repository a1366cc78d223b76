#include "image/LeastSquaresCG.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace veltrim {

namespace {

// Elements per block of the vector loops; fixed, so that sums do not depend on the threads.
constexpr Eigen::Index kBlock = 1 << 14;

// Runs f(i0, i1) over fixed blocks of [0, n) in parallel and returns the sum of the block results,
// added in block order.
template <class BlockFn>
double BlockSum(Eigen::Index n, BlockFn f) {
    const Eigen::Index blocks = (n + kBlock - 1) / kBlock;
    std::vector<double> partial(static_cast<std::size_t>(blocks), 0.0);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, blocks), [&](const tbb::blocked_range<Eigen::Index>& br) {
        for (Eigen::Index b = br.begin(); b != br.end(); ++b) {
            const Eigen::Index i0 = b * kBlock, i1 = std::min(n, i0 + kBlock);
            partial[static_cast<std::size_t>(b)] = f(i0, i1);
        }
    });
    double s = 0.0;
    for (double p : partial) s += p;
    return s;
}

template <class BlockFn>
void BlockFor(Eigen::Index n, BlockFn f) {
    const Eigen::Index blocks = (n + kBlock - 1) / kBlock;
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, blocks), [&](const tbb::blocked_range<Eigen::Index>& br) {
        for (Eigen::Index b = br.begin(); b != br.end(); ++b) f(b * kBlock, std::min(n, (b + 1) * kBlock));
    });
}

double SquaredNorm(const Eigen::VectorXd& v) {
    const double* p = v.data();
    return BlockSum(v.size(), [p](Eigen::Index i0, Eigen::Index i1) {
        double s = 0.0;
        for (Eigen::Index i = i0; i < i1; ++i) s += p[i] * p[i];
        return s;
    });
}

}  // namespace

LeastSquaresCG::LeastSquaresCG(const DesignMatrix& A) : A_(A), tol_(std::numeric_limits<double>::epsilon()) {
    A_.ColumnSquaredNorms(invDiag_);
    // Empty columns keep 0: their unknowns never move from the start vector.
    for (Eigen::Index j = 0; j < invDiag_.size(); ++j)
        if (invDiag_(j) > 0.0) invDiag_(j) = 1.0 / invDiag_(j);
}

LscgResult LeastSquaresCG::SolveWithGuess(const Eigen::VectorXd& b, Eigen::VectorXd& x) const {
    LscgResult res;
    const Eigen::Index n = A_.cols();
    const std::int64_t maxIters = maxIterations();

    // s: residual of the normal equations, A^T (b - A x). Each iteration updates it by
    // s -= alpha A^T A p (one pass over A for both products); before stopping it is recomputed
    // from b - A x, so rounding in the update cannot end the iteration early.
    Eigen::VectorXd s(n), p(n), w(n);
    A_.MultiplyTransposed(b, w);
    const double rhsNorm2 = SquaredNorm(w);
    if (rhsNorm2 == 0.0) {
        x.setZero();
        res.iterations = 0;
        res.error = 0.0;
        return res;
    }
    A_.NormalResidual(b, x, s);
    const double threshold = tol_ * tol_ * rhsNorm2;
    double residualNorm2 = SquaredNorm(s);
    if (residualNorm2 < threshold) {
        res.iterations = 0;
        res.error = std::sqrt(residualNorm2 / rhsNorm2);
        return res;
    }

    const double* dv = invDiag_.data();
    double* sv = s.data();
    double* pv = p.data();
    double* xv = x.data();
    const double* wv = w.data();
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
    while (i < maxIters) {
        const double qNorm2 = A_.MultiplyNormal(p, w);  // w = A^T A p, qNorm2 = |A p|^2
        const double alpha = absNew / qNorm2;
        const double absOld = absNew;
        // x += alpha p, s -= alpha w; |s|^2 and s . M^-1 s in the same pass.
        const Eigen::Index blocks = (n + kBlock - 1) / kBlock;
        std::vector<double> partNorm(static_cast<std::size_t>(blocks)), partAbs(static_cast<std::size_t>(blocks));
        tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, blocks), [&](const tbb::blocked_range<Eigen::Index>& br) {
            for (Eigen::Index bl = br.begin(); bl != br.end(); ++bl) {
                const Eigen::Index i0 = bl * kBlock, i1 = std::min(n, i0 + kBlock);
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
            A_.NormalResidual(b, x, s);
            residualNorm2 = SquaredNorm(s);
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
    if (i == maxIters) {
        // Stopped by the iteration limit: report the error of the true residual.
        A_.NormalResidual(b, x, s);
        residualNorm2 = SquaredNorm(s);
    }
    res.error = std::sqrt(residualNorm2 / rhsNorm2);
    res.iterations = i;
    return res;
}

}  // namespace veltrim
