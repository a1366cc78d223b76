/*
 * Solves a tensor-product least-squares fit one axis at a time. SplineAxis turns its weights into
 * a banded Gram matrix and Cholesky factor, or into dense matrices when a pivot vanishes, and
 * Apply runs an operator over strided lines. SeparableSystem chains the three axes over a volume
 * or a coefficient vector and shares the lines out between threads. ApplyToVolume with Solve must
 * fill c first; FinishSeparable then adds what the samples leave free and passes c to conjugate
 * gradients that use the per-axis Gram matrices.
 */
#include "image/SeparableFit.h"

#include "image/BlockSum.h"
#include "image/NormalEquationsCG.h"

#include <Eigen/SVD>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <memory>

namespace veltrim {

namespace {

// Lanes handled together by one Apply block (at most; fewer for long axes, so that the block's
// coefficients stay in cache), and lanes per parallel task.
constexpr std::ptrdiff_t kLanes = 256;
constexpr std::ptrdiff_t kTaskLanes = 256;
// Runs f(item, lane0, laneCount) in parallel for `items` groups of `lanes` lanes each, split into
// tasks of at most kTaskLanes lanes.
template <class F>
void ForLaneBlocks(std::ptrdiff_t items, std::ptrdiff_t lanes, F f) {
    // Rounded up, so the last task of an item takes the rest: 600 lanes give tasks of 256, 256 and
    // 88. With two such items, task 4 is item 1 from lane 256.
    const std::ptrdiff_t blocks = (lanes + kTaskLanes - 1) / kTaskLanes;
    tbb::parallel_for(std::ptrdiff_t(0), items * blocks, [&](std::ptrdiff_t t) {
        const std::ptrdiff_t item = t / blocks, l0 = (t % blocks) * kTaskLanes;
        f(item, l0, std::min(kTaskLanes, lanes - l0));
    });
}

}  // namespace

// Needs cell[i] + degree < num and n (degree + 1) weights, because the loops below index by them
// unchecked. The axis ends up with either chol_ or denseQ_ and denseP_ filled, and fullRank_ tells
// Apply which of them to use.
SplineAxis::SplineAxis(int n, int num, int degree, const std::vector<int>& cell, const std::vector<double>& w)
    : n_(n), num_(num), d_(degree), cell_(cell), given_(w), w_(w) {
    const int d1 = d_ + 1;
    // Weights at the knots are zero up to rounding; those are not samples of the function.
    for (double& v : w_)
        if (std::abs(v) <= 2e-15) v = 0.0;
    for (double v : w_) nonZeros_ += v != 0.0;

    gram_.assign(static_cast<std::size_t>(num_) * d1, 0.0);
    // Row k stores its diagonal at m = 0 and the entries to the left of it at m = 1..d. With
    // degree 3, entry (5, 3) is at 5 * 4 + 2 = 22.
    auto band = [d1](std::vector<double>& b, int k, int m) -> double& {
        return b[static_cast<std::size_t>(k) * d1 + static_cast<std::size_t>(m)];
    };
    for (int i = 0; i < n_; ++i) {
        const int c = cell_[static_cast<std::size_t>(i)];
        const double* wi = &w_[static_cast<std::size_t>(i) * d1];
        for (int j = 0; j <= d_; ++j)
            for (int j2 = 0; j2 <= j; ++j2) band(gram_, c + j, j - j2) += wi[j] * wi[j2];
    }
    invNorm_.resize(static_cast<std::size_t>(num_));
    // The diagonal entry is the squared norm of column k. A column without samples gets 0 instead
    // of an infinite inverse, which later zeroes its row of Q and its preconditioner entry.
    for (int k = 0; k < num_; ++k) {
        const double g = band(gram_, k, 0);
        invNorm_[static_cast<std::size_t>(k)] = g > 0.0 ? 1.0 / g : 0.0;
    }

    // Banded Cholesky factor; a vanishing pivot means a function the samples do not determine.
    chol_.assign(gram_.size(), 0.0);
    // Row by row: entry (k, j) needs rows up to j finished, and the sums start at q0 because the
    // factor has no entries further than d left of the diagonal.
    for (int k = 0; k < num_ && fullRank_; ++k) {
        const int q0 = std::max(0, k - d_);
        for (int j = q0; j < k; ++j) {
            double s = band(gram_, k, k - j);
            for (int q = q0; q < j; ++q) s -= band(chol_, k, k - q) * band(chol_, j, j - q);
            band(chol_, k, k - j) = s / band(chol_, j, 0);
        }
        const double g = band(gram_, k, 0);
        double s = g;
        for (int q = q0; q < k; ++q) s -= band(chol_, k, k - q) * band(chol_, k, k - q);
        // The pivot s is what remains of g once the earlier functions are taken out, so the limit
        // is relative: g = 0.5 needs s > 5e-13. The negated comparisons also send a NaN to the
        // rank-deficient branch.
        if (!(g > 0.0) || !(s > 1e-12 * g)) {
            fullRank_ = false;
            break;
        }
        band(chol_, k, 0) = std::sqrt(s);
    }
    if (fullRank_) return;

    // Q = D^1/2 pinv(B D^1/2), D = diag(invNorm): the least-squares solution closest to the start
    // in the metric of the preconditioner. P = Q B projects onto what the samples determine.
    chol_.clear();
    Eigen::MatrixXd B = Eigen::MatrixXd::Zero(n_, num_);
    for (int i = 0; i < n_; ++i)
        for (int j = 0; j <= d_; ++j)
            B(i, cell_[static_cast<std::size_t>(i)] + j) = w_[static_cast<std::size_t>(i) * d1 + j];
    // Scaling by sqrtD gives the sampled columns of E unit norm, so the singular value cut-off
    // does not depend on the size of the weights. Columns without samples stay zero.
    Eigen::VectorXd sqrtD(num_);
    for (int k = 0; k < num_; ++k) sqrtD(k) = std::sqrt(invNorm_[static_cast<std::size_t>(k)]);
    const Eigen::MatrixXd E = B * sqrtD.asDiagonal();
    Eigen::BDCSVD<Eigen::MatrixXd> svd(E, Eigen::ComputeThinU | Eigen::ComputeThinV);
    const Eigen::VectorXd& sv = svd.singularValues();
    Eigen::VectorXd inv = Eigen::VectorXd::Zero(sv.size());
    // Eigen sorts singular values in decreasing order, so sv(0) is the largest. Directions at or
    // below the cut keep inverse 0 and contribute nothing to Q; if B is all zero, Q is zero as
    // well.
    const double cut = sv.size() > 0 ? 1e-10 * sv(0) : 0.0;
    for (Eigen::Index k = 0; k < sv.size(); ++k)
        if (sv(k) > cut) inv(k) = 1.0 / sv(k);
    denseQ_ = sqrtD.asDiagonal() * (svd.matrixV() * inv.asDiagonal() * svd.matrixU().transpose());
    denseP_ = denseQ_ * B;
}

// Lines go through in blocks, so that the innermost loops run over lanes. Input and output must
// not overlap: Gram and the dense products write row k while later rows still have to read the
// input.
void SplineAxis::Apply(Op op, const double* in, std::ptrdiff_t ia, std::ptrdiff_t il, double* out, std::ptrdiff_t oa,
                       std::ptrdiff_t ol, std::ptrdiff_t lanes) const {
    const int d1 = d_ + 1;
    thread_local std::vector<double> scratch;
    double acc[kLanes];
    double v[kLanes];
    // Keeps num * block near 8192 doubles: 100 functions give 81 lanes, 20 give 256 and 1000 give
    // 16. The upper limit is also the size of acc and v, so it must not exceed kLanes.
    const std::ptrdiff_t block = std::clamp<std::ptrdiff_t>(8192 / std::max(1, num_), 16, kLanes);
    for (std::ptrdiff_t l0 = 0; l0 < lanes; l0 += block) {
        const std::ptrdiff_t nl = std::min(block, lanes - l0);
        const double* src = in + l0 * il;
        double* dst = out + l0 * ol;

        // Only these two operators need an inverse. Contract and Gram use the band data on a
        // rank-deficient axis too.
        const bool dense = !fullRank_ && (op == Op::Solve || op == Op::Project);
        if (dense) {
            const Eigen::MatrixXd& D = op == Op::Solve ? denseQ_ : denseP_;
            // Q has a column for each sample and P one for each function, so the same loop reads n
            // or num input rows.
            const Eigen::Index cols = D.cols();
            for (int k = 0; k < num_; ++k) {
                std::fill(acc, acc + nl, 0.0);
                for (Eigen::Index i = 0; i < cols; ++i) {
                    const double q = D(k, i);
                    if (q == 0.0) continue;
                    const double* s = src + i * ia;
                    for (std::ptrdiff_t l = 0; l < nl; ++l) acc[l] += q * s[l * il];
                }
                for (std::ptrdiff_t l = 0; l < nl; ++l) dst[k * oa + l * ol] = acc[l];
            }
            continue;
        }
        if (op == Op::Project) {  // full rank: the identity
            for (int k = 0; k < num_; ++k)
                for (std::ptrdiff_t l = 0; l < nl; ++l) dst[k * oa + l * ol] = src[k * ia + l * il];
            continue;
        }
        if (op == Op::Gram) {
            for (int k = 0; k < num_; ++k) {
                std::fill(acc, acc + nl, 0.0);
                const int k0 = std::max(0, k - d_), k1 = std::min(num_ - 1, k + d_);
                for (int k2 = k0; k2 <= k1; ++k2) {
                    // Only the lower triangle is stored; an entry right of the diagonal is read
                    // from its mirror image. With degree 3, G(2, 4) comes from row 4, m = 2, index
                    // 18.
                    const double g = k >= k2 ? gram_[static_cast<std::size_t>(k) * d1 + (k - k2)]
                                             : gram_[static_cast<std::size_t>(k2) * d1 + (k2 - k)];
                    const double* s = src + k2 * ia;
                    for (std::ptrdiff_t l = 0; l < nl; ++l) acc[l] += g * s[l * il];
                }
                for (std::ptrdiff_t l = 0; l < nl; ++l) dst[k * oa + l * ol] = acc[l];
            }
            continue;
        }

        // Contract, and Solve on a full-rank axis: t = B^T in, then t = G^-1 t.
        scratch.assign(static_cast<std::size_t>(num_) * block, 0.0);
        // Row k of t holds function k for the lanes of this block. The row stride stays block even
        // when the last block has fewer lanes.
        double* t = scratch.data();
        for (int i = 0; i < n_; ++i) {
            const double* s = src + i * ia;
            // Gathered once, since up to d + 1 functions use the same strided samples.
            for (std::ptrdiff_t l = 0; l < nl; ++l) v[l] = s[l * il];
            const int c = cell_[static_cast<std::size_t>(i)];
            const double* wi = &w_[static_cast<std::size_t>(i) * d1];
            for (int j = 0; j < d1; ++j) {
                const double wv = wi[j];
                if (wv == 0.0) continue;
                double* tk = t + static_cast<std::ptrdiff_t>(c + j) * block;
                for (std::ptrdiff_t l = 0; l < nl; ++l) tk[l] += wv * v[l];
            }
        }
        if (op == Op::Solve) {
            const double* L = chol_.data();
            // Forward substitution with L: row k subtracts the rows k - 1 to k - d, which are
            // already solved. The pivots are positive because this point is reached by Solve only
            // at full rank.
            for (int k = 0; k < num_; ++k) {
                double* tk = t + static_cast<std::ptrdiff_t>(k) * block;
                for (int m = 1; m <= d_ && k - m >= 0; ++m) {
                    const double a = L[static_cast<std::size_t>(k) * d1 + m];
                    const double* tj = t + static_cast<std::ptrdiff_t>(k - m) * block;
                    for (std::ptrdiff_t l = 0; l < nl; ++l) tk[l] -= a * tj[l];
                }
                const double p = L[static_cast<std::size_t>(k) * d1];
                for (std::ptrdiff_t l = 0; l < nl; ++l) tk[l] /= p;
            }
            // Backward substitution with the transpose of L, in place. Column k of L lies in the
            // rows below, so its entry for row k + m is at offset m of that row.
            for (int k = num_ - 1; k >= 0; --k) {
                double* tk = t + static_cast<std::ptrdiff_t>(k) * block;
                for (int m = 1; m <= d_ && k + m < num_; ++m) {
                    const double a = L[static_cast<std::size_t>(k + m) * d1 + m];
                    const double* tj = t + static_cast<std::ptrdiff_t>(k + m) * block;
                    for (std::ptrdiff_t l = 0; l < nl; ++l) tk[l] -= a * tj[l];
                }
                const double p = L[static_cast<std::size_t>(k) * d1];
                for (std::ptrdiff_t l = 0; l < nl; ++l) tk[l] /= p;
            }
        }
        for (int k = 0; k < num_; ++k) {
            const double* tk = t + static_cast<std::ptrdiff_t>(k) * block;
            for (std::ptrdiff_t l = 0; l < nl; ++l) dst[k * oa + l * ol] = tk[l];
        }
    }
}

namespace {

// Slices per progress step of a volume pass (the step being (int)(0.2 N) voxels, at least 1).
std::int64_t ProgressStep(std::int64_t N) { return std::max<std::int64_t>(1, static_cast<std::int64_t>(N * 0.2)); }

}  // namespace

// Takes Solve or Contract, which read samples and write functions; Gram and Project would read
// coefficients instead. Each output line is written by one task, so the split between threads does
// not affect the result.
void SeparableSystem::ApplyToVolume(SplineAxis::Op op, const image_t& volume, Eigen::VectorXd& out,
                                    const std::function<void(std::int64_t)>& progress) const {
    const std::ptrdiff_t Nx = x.samples(), Ny = y.samples(), Nz = z.samples();
    const std::ptrdiff_t nx = x.functions(), ny = y.functions();
    const std::ptrdiff_t plane = nx * ny;
    const std::int64_t sliceSize = static_cast<std::int64_t>(Nx) * Ny;
    const std::int64_t N = sliceSize * Nz;

    // Along x then y slice by slice into planes of (kx, ky), ky fastest; then along z.
    std::unique_ptr<double[]> planes(new double[static_cast<std::size_t>(Nz * plane)]);
    std::unique_ptr<double[]> rows;  // (kx, column) of the slices of one progress step, kx fastest
    std::size_t rowsSize = 0;
    const std::int64_t step = ProgressStep(N);
    std::ptrdiff_t z0 = 0;
    for (std::int64_t b0 = 0; b0 < N; b0 += step) {
        if (progress) progress(b0);
        const std::int64_t b1 = std::min(N, b0 + step);
        // The slice that voxel b1 - 1 lies in is done whole. With 7 slices of 100 voxels the step
        // is 140, and the steps end after slices 2, 3, 5, 6 and 7.
        const std::ptrdiff_t z1 = static_cast<std::ptrdiff_t>((b1 + sliceSize - 1) / sliceSize);
        // A step shorter than a slice may bring no new one: 3 slices of 100 voxels have a step of
        // 60, and the step ending at voxel 180 finds slice 2 already done. Progress is still
        // reported for it.
        if (z1 <= z0) continue;
        const std::ptrdiff_t count = z1 - z0;
        if (rowsSize < static_cast<std::size_t>(count * nx * Ny)) {
            // The old buffer is freed before the larger one is allocated, so the two never exist
            // together and the peak stays within the estimate of SeparableSolveBytes.
            rows.reset();
            rowsSize = static_cast<std::size_t>(count * nx * Ny);
            rows.reset(new double[rowsSize]);
        }
        ForLaneBlocks(count, Ny, [&](std::ptrdiff_t s, std::ptrdiff_t c0, std::ptrdiff_t nc) {
            const double* slice = volume[static_cast<std::size_t>(z0 + s)].data();
            x.Apply(op, slice + c0 * Nx, 1, Nx, rows.get() + (s * Ny + c0) * nx, 1, nx, nc);
        });
        // In rows, kx is fastest, so a line along y has stride nx and neighbouring lanes are 1
        // apart. The output swaps this, making ky fastest as the coefficient order requires.
        ForLaneBlocks(count, nx, [&](std::ptrdiff_t s, std::ptrdiff_t k0, std::ptrdiff_t nk) {
            y.Apply(op, rows.get() + s * Ny * nx + k0, nx, 1, planes.get() + (z0 + s) * plane + k0 * ny, 1, ny, nk);
        });
        z0 = z1;
    }
    rows.reset();
    out.resize(static_cast<Eigen::Index>(unknowns()));
    // An offset within a plane is kx * ny + ky, so running z with stride plane on both sides
    // yields the order (kz nx + kx) ny + ky directly.
    ForLaneBlocks(1, plane, [&](std::ptrdiff_t, std::ptrdiff_t p0, std::ptrdiff_t np) {
        z.Apply(op, planes.get() + p0, plane, 1, out.data() + p0, plane, 1, np);
    });
}

// Takes Gram or Project, which keep the length, since out is sized like in. The two must be
// different vectors: out holds the result of the first pass before the last one overwrites it.
void SeparableSystem::ApplyToCoefficients(SplineAxis::Op op, const Eigen::VectorXd& in, Eigen::VectorXd& out) const {
    const std::ptrdiff_t nx = x.functions(), ny = y.functions(), nz = z.functions();
    const std::ptrdiff_t plane = nx * ny;
    out.resize(in.size());
    Eigen::VectorXd tmp(in.size());
    // in -> out along ky, out -> tmp along kx, tmp -> out along kz.
    ForLaneBlocks(nz, nx, [&](std::ptrdiff_t kz, std::ptrdiff_t k0, std::ptrdiff_t nk) {
        y.Apply(op, in.data() + kz * plane + k0 * ny, 1, ny, out.data() + kz * plane + k0 * ny, 1, ny, nk);
    });
    ForLaneBlocks(nz, ny, [&](std::ptrdiff_t kz, std::ptrdiff_t k0, std::ptrdiff_t nk) {
        x.Apply(op, out.data() + kz * plane + k0, ny, 1, tmp.data() + kz * plane + k0, ny, 1, nk);
    });
    ForLaneBlocks(1, plane, [&](std::ptrdiff_t, std::ptrdiff_t p0, std::ptrdiff_t np) {
        z.Apply(op, tmp.data() + p0, plane, 1, out.data() + p0, plane, 1, np);
    });
}

std::int64_t SeparableSystem::nonZeros() const {
    // Products (wx wy) wz of the given weights, counted as the fill of the explicit matrix keeps
    // them: for each wx, the boundary in the ascending z weights falls as wy grows.
    auto magnitudes = [](const SplineAxis& a) {
        // Starts from the weights as given, not the zeroed copy, since the threshold here applies
        // to the product. The sort is what lets the boundary below move in one direction only.
        std::vector<double> v;
        for (double w : a.givenWeights())
            if (w != 0.0) v.push_back(std::abs(w));
        std::sort(v.begin(), v.end());
        return v;
    };
    const std::vector<double> X = magnitudes(x), Y = magnitudes(y), Z = magnitudes(z);
    std::vector<std::int64_t> perX(X.size(), 0);
    tbb::parallel_for(std::size_t(0), X.size(), [&](std::size_t i) {
        std::int64_t count = 0;
        // The boundary never moves back within one wx, so a sweep costs about |Y| + |Z| steps. For
        // Z = {1e-15, 0.5} and p = 0.25, 0.125 passes and 2.5e-16 does not, so first stops at 1
        // and one product counts.
        std::size_t first = Z.size();  // first z weight whose product exceeds 2e-15
        for (double wy : Y) {
            const double p = X[i] * wy;
            while (first > 0 && p * Z[first - 1] > 2e-15) --first;
            count += static_cast<std::int64_t>(Z.size() - first);
        }
        perX[i] = count;
    });
    std::int64_t total = 0;
    for (std::int64_t c : perX) total += c;
    return total;
}

// Computed in double, so that large sizes cannot overflow an int. For 100 x 100 x 50 voxels and 20
// x 20 x 10 coefficients, the volume pass with its result takes 336000 + 32000 = 368000 bytes,
// more than the 192000 of six vectors.
double SeparableSolveBytes(int Nx, int Ny, int Nz, int numX, int numY, int numZ) {
    const double sliceSize = static_cast<double>(Nx) * Ny;
    const double N = sliceSize * Nz;
    const double M = static_cast<double>(numX) * numY * numZ;
    // Upper bound on the slices one progress step covers: the rounded-up step, plus one because a
    // step can begin inside a slice.
    const double stepSlices = std::ceil(static_cast<double>(ProgressStep(static_cast<std::int64_t>(N))) / sliceSize) + 1.0;
    const double volumePass = 8.0 * (static_cast<double>(Nz) * numX * numY + std::min<double>(stepSlices, Nz) * numX * Ny);
    // The right-hand side pass next to its result, or the vectors of the refinement.
    return std::max(volumePass + 8.0 * M, 8.0 * 6.0 * M);
}

// The guess is read only when an axis is rank deficient; at full rank the samples determine c
// alone.
SeparableResult FinishSeparable(const SeparableSystem& sys, const image_t& volume, const Eigen::VectorXd& guess,
                                double tolerance, std::int64_t maxIterations, Eigen::VectorXd& c) {
    using Op = SplineAxis::Op;
    SeparableResult res;
    const Eigen::Index M = c.size();
    if (!sys.fullRank()) {
        // c += (I - Q B) guess: the start's share that the samples leave free.
        Eigen::VectorXd pg;
        // Adding this share leaves the fit unchanged up to rounding, because B Q B = B. For a
        // function without samples, Solve and Project both give 0, so its coefficient becomes
        // exactly the guess.
        sys.ApplyToCoefficients(Op::Project, guess, pg);
        double* cv = c.data();
        const double* gv = guess.data();
        const double* pv = pg.data();
        BlockFor(M, [=](Eigen::Index i0, Eigen::Index i1) {
            for (Eigen::Index k = i0; k < i1; ++k) cv[k] += gv[k] - pv[k];
        });
    }

    Eigen::VectorXd rhs;
    sys.ApplyToVolume(Op::Contract, volume, rhs);
    const double rhsNorm2 = BlockSquaredNorm(rhs);
    // Conjugate gradients on the normal equations, preconditioned by 1 / |column|^2.
    struct SeparableNormal {
        // References only: the system and rhs must outlive this object, which they do as it is
        // used within this call.
        const SeparableSystem& sys;
        const Eigen::VectorXd& rhs;
        Eigen::Index unknowns;
        Eigen::VectorXd invDiag;

        // Since p . (A^T A p) = |A p|^2, the squared length comes from the coefficients alone,
        // without another pass over the voxels.
        double Normal(const Eigen::VectorXd& p, Eigen::VectorXd& w) const {
            sys.ApplyToCoefficients(Op::Gram, p, w);
            return BlockDot(p, w);  // |A p|^2
        }
        // s = A^T b - A^T A x.
        void Residual(const Eigen::VectorXd& x, Eigen::VectorXd& s) const {
            sys.ApplyToCoefficients(Op::Gram, x, s);
            // s already holds A^T A x and is overwritten in place, so x and s must be different
            // vectors.
            double* sv = s.data();
            const double* rv = rhs.data();
            BlockFor(s.size(), [=](Eigen::Index i0, Eigen::Index i1) {
                for (Eigen::Index k = i0; k < i1; ++k) sv[k] = rv[k] - sv[k];
            });
        }
        // The diagonal of a Kronecker product is the product of the diagonals, so the inverses
        // multiply: 0.5, 2 and 0.25 give 0.25. A function without samples on one axis makes the
        // entry 0. The index follows the coefficient order.
        const Eigen::VectorXd& InverseDiagonal() {
            const std::ptrdiff_t nx = sys.x.functions(), ny = sys.y.functions(), nz = sys.z.functions();
            invDiag.resize(unknowns);
            const auto& ix = sys.x.invColumnNorms();
            const auto& iy = sys.y.invColumnNorms();
            const auto& iz = sys.z.invColumnNorms();
            tbb::parallel_for(std::ptrdiff_t(0), nz, [&](std::ptrdiff_t kz) {
                for (std::ptrdiff_t kx = 0; kx < nx; ++kx)
                    for (std::ptrdiff_t ky = 0; ky < ny; ++ky)
                        invDiag[(kz * nx + kx) * ny + ky] = iz[static_cast<std::size_t>(kz)] *
                                                            ix[static_cast<std::size_t>(kx)] *
                                                            iy[static_cast<std::size_t>(ky)];
            });
            return invDiag;
        }
    };
    SeparableNormal op{sys, rhs, M, {}};
    // The direct solution in c is the starting point, and rhsNorm2 is the scale that makes the
    // residual relative.
    const NormalCGResult r = SolveNormalEquationsCG(op, rhsNorm2, tolerance, maxIterations, c);
    res.iterations = r.iterations;
    res.error = r.error;
    return res;
}

}  // namespace veltrim
