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
    const Eigen::Index m = A_.rows(), n = A_.cols();
    const std::int64_t maxIters = maxIterations();

    Eigen::VectorXd residual(m), tmp(m), normalResidual(n), p(n), z(n);

    // residual = b - A x
    A_.Multiply(x, tmp);
    {
        const double *bv = b.data(), *tv = tmp.data();
        double* rv = residual.data();
        BlockFor(m, [=](Eigen::Index i0, Eigen::Index i1) {
            for (Eigen::Index i = i0; i < i1; ++i) rv[i] = bv[i] - tv[i];
        });
    }
    A_.MultiplyTransposed(residual, normalResidual);

    A_.MultiplyTransposed(b, z);
    const double rhsNorm2 = SquaredNorm(z);
    if (rhsNorm2 == 0.0) {
        x.setZero();
        res.iterations = 0;
        res.error = 0.0;
        return res;
    }
    const double threshold = tol_ * tol_ * rhsNorm2;
    double residualNorm2 = SquaredNorm(normalResidual);
    if (residualNorm2 < threshold) {
        res.iterations = 0;
        res.error = std::sqrt(residualNorm2 / rhsNorm2);
        return res;
    }

    const double* dv = invDiag_.data();
    // p = M^-1 normalResidual, absNew = normalResidual . p
    double absNew;
    {
        const double* nv = normalResidual.data();
        double* pv = p.data();
        absNew = BlockSum(n, [=](Eigen::Index i0, Eigen::Index i1) {
            double s = 0.0;
            for (Eigen::Index i = i0; i < i1; ++i) {
                pv[i] = dv[i] * nv[i];
                s += nv[i] * pv[i];
            }
            return s;
        });
    }

    std::int64_t i = 0;
    while (i < maxIters) {
        const double tmpNorm2 = A_.Multiply(p, tmp);
        const double alpha = absNew / tmpNorm2;
        {
            double* xv = x.data();
            const double* pv = p.data();
            BlockFor(n, [=](Eigen::Index i0, Eigen::Index i1) {
                for (Eigen::Index k = i0; k < i1; ++k) xv[k] += alpha * pv[k];
            });
            double* rv = residual.data();
            const double* tv = tmp.data();
            BlockFor(m, [=](Eigen::Index i0, Eigen::Index i1) {
                for (Eigen::Index k = i0; k < i1; ++k) rv[k] -= alpha * tv[k];
            });
        }
        A_.MultiplyTransposed(residual, normalResidual);

        residualNorm2 = SquaredNorm(normalResidual);
        if (residualNorm2 < threshold) break;

        const double absOld = absNew;
        {
            const double* nv = normalResidual.data();
            double* zv = z.data();
            absNew = BlockSum(n, [=](Eigen::Index i0, Eigen::Index i1) {
                double s = 0.0;
                for (Eigen::Index k = i0; k < i1; ++k) {
                    zv[k] = dv[k] * nv[k];
                    s += nv[k] * zv[k];
                }
                return s;
            });
        }
        const double beta = absNew / absOld;
        {
            double* pv = p.data();
            const double* zv = z.data();
            BlockFor(n, [=](Eigen::Index i0, Eigen::Index i1) {
                for (Eigen::Index k = i0; k < i1; ++k) pv[k] = zv[k] + beta * pv[k];
            });
        }
        ++i;
    }
    res.error = std::sqrt(residualNorm2 / rhsNorm2);
    res.iterations = i;
    return res;
}

}  // namespace veltrim
