#pragma once
// Least squares of a tensor-product spline whose samples are every voxel of a box, all of weight 1.
// The design matrix is then the Kronecker product Bz x By x Bx of three 1-D matrices, so the fit is
// solved one axis at a time (three small 1-D normal systems) with no design matrix. Every result
// is computed line by line in a fixed order: the same bits whatever the number of threads.

#include "image/image_t.h"

#include <Eigen/Core>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace veltrim {

// One axis: samples 0..n-1, basis functions 0..num-1; sample i touches the functions
// cell[i] .. cell[i] + degree with weights w[i (degree + 1) + j].
class SplineAxis {
public:
    SplineAxis(int n, int num, int degree, const std::vector<int>& cell, const std::vector<double>& w);

    enum class Op {
        Solve,     // n -> num: the least-squares coefficients of the samples (Q below)
        Contract,  // n -> num: B^T
        Gram,      // num -> num: B^T B
        Project,   // num -> num: Q B (the identity when B has full column rank)
    };

    // Applies op to `lanes` lines: input element (i, l) at in[i ia + l il], output (k, l) at
    // out[k oa + l ol]. Serial; callers split the lanes between threads.
    void Apply(Op op, const double* in, std::ptrdiff_t ia, std::ptrdiff_t il, double* out, std::ptrdiff_t oa,
               std::ptrdiff_t ol, std::ptrdiff_t lanes) const;

    int samples() const { return n_; }
    int functions() const { return num_; }
    // False when some function has no sample or the Gram matrix is singular; Q is then the
    // pseudo-inverse in the metric of the column norms, which keeps the start vector's share
    // that the samples do not determine (what conjugate gradients from that start converge to).
    bool fullRank() const { return fullRank_; }
    // 1 / |column k|^2, 0 for a column without samples.
    const std::vector<double>& invColumnNorms() const { return invNorm_; }
    std::int64_t nonZeros() const { return nonZeros_; }

private:
    int n_, num_, d_;
    std::vector<int> cell_;
    std::vector<double> w_;        // n x (d + 1), entries of at most 2e-15 set to 0
    std::vector<double> gram_;     // band of B^T B: gram_[k (d + 1) + m] = G(k, k - m)
    std::vector<double> chol_;     // band of its Cholesky factor, same layout (full rank only)
    Eigen::MatrixXd denseQ_, denseP_;  // num x n and num x num (rank-deficient axes only)
    std::vector<double> invNorm_;
    std::int64_t nonZeros_ = 0;
    bool fullRank_ = true;
};

// The three axes of a fit. Coefficients are ordered (kz numX + kx) numY + ky; samples are the
// voxels of slices Nx x Ny (x = row, y = column), Nz of them.
struct SeparableSystem {
    SplineAxis x, y, z;

    std::int64_t samples() const { return static_cast<std::int64_t>(x.samples()) * y.samples() * z.samples(); }
    std::int64_t unknowns() const {
        return static_cast<std::int64_t>(x.functions()) * y.functions() * z.functions();
    }
    std::int64_t nonZeros() const { return x.nonZeros() * y.nonZeros() * z.nonZeros(); }
    bool fullRank() const { return x.fullRank() && y.fullRank() && z.fullRank(); }

    // out (unknowns) = Solve or Contract of the volume along all three axes. progress(i), when given,
    // is called on the calling thread for i = 0, step, 2 step, ... < samples (step = (int)(0.2
    // samples)) before the slices from voxel i on are processed.
    void ApplyToVolume(SplineAxis::Op op, const image_t& volume, Eigen::VectorXd& out,
                       const std::function<void(std::int64_t)>& progress = {}) const;
    // out (unknowns) = Gram or Project of in (unknowns) along all three axes.
    void ApplyToCoefficients(SplineAxis::Op op, const Eigen::VectorXd& in, Eigen::VectorXd& out) const;
};

struct SeparableResult {
    std::int64_t iterations = 0;  // conjugate-gradient iterations after the direct solve
    double error = 0.0;           // |A^T (b - A c)| / |A^T b|
};

// Completes the least-squares solution c = argmin |A c - b|^2, b the volume, A = Bz x By x Bx.
// On input c is ApplyToVolume(Solve, volume). Where the samples leave coefficients undetermined,
// they get the values of guess: the solution that conjugate gradients on the normal equations,
// preconditioned by the column norms, reach from guess. The solution is then checked on the
// relative normal residual and, while that is not below tolerance, refined by those conjugate
// gradients (at most maxIterations).
SeparableResult FinishSeparable(const SeparableSystem& sys, const image_t& volume, const Eigen::VectorXd& guess,
                                double tolerance, std::int64_t maxIterations, Eigen::VectorXd& c);

// Bytes that the solve (ApplyToVolume and FinishSeparable) of a volume of Nx x Ny x Nz voxels and
// numX x numY x numZ coefficients allocates at most, beyond guess and c.
double SeparableSolveBytes(int Nx, int Ny, int Nz, int numX, int numY, int numZ);

}  // namespace veltrim
