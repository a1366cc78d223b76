#pragma once
// Parallel loops over fixed blocks of a vector's indices. The blocks do not depend on the number
// of threads and block results are added in block order, so sums are the same on any machine.

#include <Eigen/Core>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cstddef>
#include <vector>

namespace veltrim {

// Elements per block.
constexpr Eigen::Index kSumBlock = 1 << 14;

inline Eigen::Index SumBlocks(Eigen::Index n) { return (n + kSumBlock - 1) / kSumBlock; }

// Runs f(i0, i1) over the blocks of [0, n) in parallel and returns the sum of the block results,
// added in block order.
template <class BlockFn>
double BlockSum(Eigen::Index n, BlockFn f) {
    const Eigen::Index blocks = SumBlocks(n);
    std::vector<double> partial(static_cast<std::size_t>(blocks), 0.0);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, blocks), [&](const tbb::blocked_range<Eigen::Index>& br) {
        for (Eigen::Index b = br.begin(); b != br.end(); ++b) {
            const Eigen::Index i0 = b * kSumBlock, i1 = std::min(n, i0 + kSumBlock);
            partial[static_cast<std::size_t>(b)] = f(i0, i1);
        }
    });
    double s = 0.0;
    for (double p : partial) s += p;
    return s;
}

// Runs f(i0, i1) over the blocks of [0, n) in parallel.
template <class BlockFn>
void BlockFor(Eigen::Index n, BlockFn f) {
    const Eigen::Index blocks = SumBlocks(n);
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, blocks), [&](const tbb::blocked_range<Eigen::Index>& br) {
        for (Eigen::Index b = br.begin(); b != br.end(); ++b) f(b * kSumBlock, std::min(n, (b + 1) * kSumBlock));
    });
}

// a . b (a.size() == b.size()).
inline double BlockDot(const Eigen::VectorXd& a, const Eigen::VectorXd& b) {
    const double* p = a.data();
    const double* q = b.data();
    return BlockSum(a.size(), [p, q](Eigen::Index i0, Eigen::Index i1) {
        double s = 0.0;
        for (Eigen::Index i = i0; i < i1; ++i) s += p[i] * q[i];
        return s;
    });
}

// |v|^2.
inline double BlockSquaredNorm(const Eigen::VectorXd& v) {
    const double* p = v.data();
    return BlockSum(v.size(), [p](Eigen::Index i0, Eigen::Index i1) {
        double s = 0.0;
        for (Eigen::Index i = i0; i < i1; ++i) s += p[i] * p[i];
        return s;
    });
}

}  // namespace veltrim
