#pragma once
// Conjugate gradients on the free unknowns of a symmetric positive definite elasticity system,
// for systems whose Cholesky factor does not fit into memory. Preconditioner: one symmetric
// two-level cycle, a damped node-block Jacobi sweep before and after a correction from a coarse
// space solved exactly (CHOLMOD). For P2 the coarse space is P1 on the same mesh (P1 lies in P2:
// a vertex function is the P2 vertex function plus half of each edge function around it), so the
// number of iterations hardly grows with the mesh; without a coarse space only the smoother acts.
// Unknowns are node-major (3a + i); vectors are full length with zeros at the prescribed unknowns.

#include "platform/fem/CholmodSolver.h"
#include "platform/fem/ReducedSystem.h"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <memory>
#include <vector>

namespace veltrim::fem {

struct PcgResult {
    int iterations = 0;
    double relative_residual = 0;  // |b - A x| / |b| on the free unknowns
};

class TwoLevelPCG {
public:
    // K: the full symmetric n x n matrix (compressed columns, sorted rows, kept by reference: it
    // must outlive this object and keep its values); isDirichlet: n flags.
    TwoLevelPCG(const Eigen::SparseMatrix<double>& K, const std::vector<char>& isDirichlet);
    ~TwoLevelPCG();
    TwoLevelPCG(const TwoLevelPCG&) = delete;
    TwoLevelPCG& operator=(const TwoLevelPCG&) = delete;

    // Symbolic analysis of the coarse system: Kc the full P1 matrix (3 #vertices square), edges the
    // #E x 2 vertices of the edge nodes #vertices + e of the P2 unknowns. Returns the size of the
    // coarse factor (the caller checks it against the memory left), then factorise_coarse.
    FactorEstimate analyse_coarse(const Eigen::SparseMatrix<double>& Kc, const Eigen::MatrixXi& edges, int nVertices);
    void factorise_coarse();

    // Solves the free equations A_ff x = b_f (b and x full length; x's prescribed entries are zero)
    // to |b - A x| <= tolerance |b|. Throws std::runtime_error when maxIterations do not suffice.
    PcgResult solve(const Eigen::VectorXd& b, Eigen::VectorXd& x, double tolerance, int maxIterations) const;

private:
    void apply_matrix(const Eigen::VectorXd& x, Eigen::VectorXd& y) const;  // y = A_ff x (masked)
    void smooth(const Eigen::VectorXd& r, Eigen::VectorXd& x) const;        // x += w D^-1 r
    void precondition(const Eigen::VectorXd& r, Eigen::VectorXd& z) const;

    const Eigen::SparseMatrix<double>& K_;
    std::vector<char> isDirichlet_;
    std::vector<Eigen::Matrix3d> blockInverse_;  // per node
    double omega_ = 1.0;
    // Coarse space.
    int nVertices_ = 0;
    Eigen::MatrixXi edges_;
    std::unique_ptr<ReducedSystem> coarseSystem_;
    std::unique_ptr<CholmodSolver> coarseSolver_;
    mutable Eigen::VectorXd rc_;  // coarse workspace
};

}  // namespace veltrim::fem
