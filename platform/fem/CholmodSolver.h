#pragma once
// Sparse symmetric positive definite solves through CHOLMOD's supernodal Cholesky factorisation.
// The matrix is given as its lower triangle (n x n, compressed columns, sorted rows, 32-bit
// indices). The pattern is analysed once (fill-reducing ordering); the numeric factorisation can
// be repeated for new values on the same pattern. BLAS threads are bounded before every
// factorisation: min(4, the task scheduler's thread limit), one for systems below 30 000 unknowns.

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <memory>
#include <vector>

namespace veltrim::fem {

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
    void analyze_pattern(const Eigen::SparseMatrix<double>& lower, const std::vector<int>& groups = {});
    // Numeric factorisation of lower + shift * I on the analysed pattern. Returns false when the
    // matrix is not positive definite (no usable factor then); throws on other CHOLMOD failures.
    bool factorize(const Eigen::SparseMatrix<double>& lower, double shift = 0.0);
    // x = A^-1 b with the last factorisation.
    Eigen::VectorXd solve(const Eigen::VectorXd& b) const;
    // Rough reciprocal condition estimate (min / max diagonal of L, squared).
    double rcond() const;
    bool analyzed() const;

private:
    std::vector<int> group_ordering(const Eigen::SparseMatrix<double>& lower, const std::vector<int>& groups);
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// Bounds the OpenBLAS thread pool (no effect with another BLAS).
void set_blas_threads(int n);

}  // namespace veltrim::fem
