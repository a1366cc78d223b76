#pragma once
// Sparse symmetric positive definite solves through CHOLMOD's supernodal Cholesky factorisation
// (its 64-bit index interface: factors of more than 2^31 entries).
// The matrix is given as its lower triangle (n x n, compressed columns, sorted rows, 64-bit
// indices). The pattern is analysed once (fill-reducing ordering); the numeric factorisation can
// be repeated for new values on the same pattern. BLAS threads are bounded before every
// factorisation: min(4, the task scheduler's thread limit), one for systems below 30 000 unknowns.
// CHOLMOD running out of memory is reported as std::bad_alloc.

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <cstdint>
#include <memory>
#include <vector>

namespace veltrim::fem {

using SparseLower = Eigen::SparseMatrix<double, Eigen::ColMajor, std::int64_t>;

// What the numeric factorisation of an analysed pattern will take.
struct FactorEstimate {
    double nnz = 0;    // entries of L
    double flops = 0;  // floating-point operations of the factorisation
    double bytes = 0;  // memory it allocates: L, its update workspace and CHOLMOD's copy of the matrix
};

class CholmodSolver {
public:
    CholmodSolver();
    ~CholmodSolver();
    CholmodSolver(const CholmodSolver&) = delete;
    CholmodSolver& operator=(const CholmodSolver&) = delete;

    // Symbolic analysis of the pattern of lower (throws std::runtime_error on failure). groups,
    // when given, numbers consecutive runs of unknowns that belong together (the components of
    // one node: 0, 0, 0, 1, 1, 2, ...); the fill-reducing ordering (METIS) is then computed on the
    // much smaller graph of the groups.
    void analyze_pattern(const SparseLower& lower, const std::vector<int>& groups = {});
    // Size of the factor of the analysed pattern (zeros before an analysis).
    FactorEstimate estimate() const;
    // Numeric factorisation of lower + shift * I on the analysed pattern. Returns false when the
    // matrix is not positive definite (no usable factor then); throws on other CHOLMOD failures.
    bool factorize(const SparseLower& lower, double shift = 0.0);
    // x = A^-1 b with the last factorisation.
    Eigen::VectorXd solve(const Eigen::VectorXd& b) const;
    // Rough reciprocal condition estimate (min / max diagonal of L, squared).
    double rcond() const;
    bool analyzed() const;

private:
    std::vector<std::int64_t> group_ordering(const SparseLower& lower, const std::vector<int>& groups);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Bounds the OpenBLAS thread pool (no effect with another BLAS).
void set_blas_threads(int n);

}  // namespace veltrim::fem
