/*
 * Solves a symmetric elasticity system by preconditioned conjugate gradients without factorising
 * the full matrix. Construction inverts the 3 x 3 diagonal blocks and sets the smoother's damping;
 * a coarse space is optional and has to be analysed, then factorised, before the first solve. An
 * iteration multiplies by the matrix with the prescribed unknowns masked, then preconditions the
 * residual by smoothing, coarse correction and smoothing again. Vectors passed between these steps
 * hold zeros at the prescribed unknowns, which is what reduces the full matrix to its free part.
 * Solving is const but writes the shared coarse workspace, so solves on one object with a coarse
 * space must not overlap.
 */
#include "platform/fem/TwoLevelPCG.h"

#include <Eigen/LU>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace veltrim::fem {

TwoLevelPCG::TwoLevelPCG(const Eigen::SparseMatrix<double>& K, const std::vector<char>& isDirichlet)
    : K_(K), isDirichlet_(isDirichlet) {
    const int n = int(K.cols());
    // Uncompressed storage can leave gaps between columns, and the loops here take outer[c + 1] as
    // the end of column c.
    if (K.rows() != n || n % 3 != 0 || int(isDirichlet.size()) != n || !K.isCompressed())
        throw std::invalid_argument("TwoLevelPCG: a compressed square matrix of 3 unknowns per node and one flag per unknown needed");
    const int nNodes = n / 3;
    blockInverse_.resize(size_t(nNodes));
    const int* outer = K.outerIndexPtr();
    const int* inner = K.innerIndexPtr();
    const double* val = K.valuePtr();
    tbb::parallel_for(tbb::blocked_range<int>(0, nNodes, 1024), [&](const tbb::blocked_range<int>& r) {
        for (int a = r.begin(); a < r.end(); ++a) {
            Eigen::Matrix3d B = Eigen::Matrix3d::Zero();
            for (int j = 0; j < 3; ++j) {
                const int c = 3 * a + j;
                const int* first = inner + outer[c];
                const int* last = inner + outer[c + 1];
                // The binary search needs sorted rows. For node a = 2 it starts at row 6 and stops
                // before row 9; entries absent from the pattern stay zero in B.
                for (const int* p = std::lower_bound(first, last, 3 * a); p < last && *p < 3 * a + 3; ++p)
                    B(*p - 3 * a, j) = val[p - inner];
            }
            for (int i = 0; i < 3; ++i)
                if (isDirichlet_[size_t(3 * a + i)]) {
                    // An identity row and column decouple a prescribed unknown, so the inverse
                    // acts on the node's free components alone and the block stays invertible even
                    // if all three are prescribed.
                    B.row(i).setZero();
                    B.col(i).setZero();
                    B(i, i) = 1.0;
                }
            Eigen::Matrix3d inv;
            bool ok = false;
            double det = 0;
            B.computeInverseAndDetWithCheck(inv, det, ok);
            // A block that cannot be inverted, or has a determinant that is not positive, is
            // replaced by the identity: that node's residual is then only scaled by the damping.
            blockInverse_[size_t(a)] = ok && det > 0 ? inv : Eigen::Matrix3d::Identity();
        }
    });
    // Damping 4 / (3 lambda_max(D^-1 A)), the largest eigenvalue from a few power iterations
    // (raised by a tenth: they approach it from below).
    Eigen::VectorXd x(n), y(n);
    // A fixed, varying start makes the estimate reproducible; its free entries lie between 0.5 and
    // 1.5.
    for (int i = 0; i < n; ++i) x(i) = isDirichlet_[size_t(i)] ? 0.0 : 1.0 + 0.5 * std::sin(0.37 * i);
    double lambda = 1.0;
    // smooth multiplies by omega_, so it has to be 1 until the loop ends, or lambda would measure
    // a scaled operator.
    omega_ = 1.0;
    for (int it = 0; it < 15 && x.norm() > 0; ++it) {
        x /= x.norm();
        apply_matrix(x, y);
        x.setZero();
        smooth(y, x);  // x = D^-1 A x with omega 1
        lambda = x.norm();
    }
    // With lambda = 2 this gives 4 / 6.6, about 0.61. The product of damping and estimate is about
    // 1.21, below the limit of 2 beyond which a Jacobi sweep amplifies the stiffest modes.
    omega_ = 4.0 / (3.0 * 1.1 * std::max(lambda, 1e-300));
}

TwoLevelPCG::~TwoLevelPCG() = default;

FactorEstimate TwoLevelPCG::analyse_coarse(const Eigen::SparseMatrix<double>& Kc, const Eigen::MatrixXi& edges,
                                          int nVertices) {
    if (Kc.rows() != 3 * nVertices || Kc.cols() != 3 * nVertices || edges.cols() != 2 ||
        3 * (nVertices + edges.rows()) != K_.rows())
        throw std::invalid_argument("TwoLevelPCG: the coarse system does not match the vertices and edges");
    nVertices_ = nVertices;
    edges_ = edges;
    // Vertex unknowns come before edge unknowns, so the leading flags are exactly those of the
    // coarse system.
    std::vector<char> coarseDirichlet(isDirichlet_.begin(), isDirichlet_.begin() + 3 * nVertices);
    coarseSystem_ = std::make_unique<ReducedSystem>(Kc, coarseDirichlet, false);
    coarseSolver_ = std::make_unique<CholmodSolver>();
    // With no free coarse unknown the solver is never analysed; factorise_coarse and precondition
    // test nFree for the same reason.
    if (coarseSystem_->nFree == 0) return {};
    coarseSolver_->analyze_pattern(coarseSystem_->lower, coarseSystem_->groups());
    return coarseSolver_->estimate();
}

void TwoLevelPCG::factorise_coarse() {
    if (!coarseSystem_) throw std::logic_error("TwoLevelPCG: analyse the coarse system first");
    if (coarseSystem_->nFree > 0 && !coarseSolver_->factorize(coarseSystem_->lower))
        throw std::runtime_error("TwoLevelPCG: the coarse system is not positive definite");
    // Only the matrix values are dropped: precondition still needs nFree, restrict and scatter.
    coarseSystem_->release_matrix();
    rc_.resize(3 * nVertices_);
}

// x and y must be different vectors, since y is written while other columns still read x.
void TwoLevelPCG::apply_matrix(const Eigen::VectorXd& x, Eigen::VectorXd& y) const {
    const int n = int(K_.cols());
    y.resize(n);
    const int* outer = K_.outerIndexPtr();
    const int* inner = K_.innerIndexPtr();
    const double* val = K_.valuePtr();
    // Column c of the symmetric matrix is its row c.
    tbb::parallel_for(tbb::blocked_range<int>(0, n, 4096), [&](const tbb::blocked_range<int>& r) {
        for (int c = r.begin(); c < r.end(); ++c) {
            if (isDirichlet_[size_t(c)]) {
                y(c) = 0.0;
                continue;
            }
            double s = 0;
            for (int p = outer[c]; p < outer[c + 1]; ++p) s += val[p] * x(inner[p]);
            y(c) = s;
        }
    });
}

void TwoLevelPCG::smooth(const Eigen::VectorXd& r, Eigen::VectorXd& x) const {
    const int nNodes = int(blockInverse_.size());
    // Each node updates only its own three entries, so the ranges need no locking.
    tbb::parallel_for(tbb::blocked_range<int>(0, nNodes, 4096), [&](const tbb::blocked_range<int>& rg) {
        for (int a = rg.begin(); a < rg.end(); ++a) {
            const Eigen::Vector3d d = omega_ * (blockInverse_[size_t(a)] * r.segment<3>(3 * a));
            for (int i = 0; i < 3; ++i)
                if (!isDirichlet_[size_t(3 * a + i)]) x(3 * a + i) += d(i);
        }
    });
}

// The same smoother before and after the coarse correction keeps the cycle symmetric, as conjugate
// gradients require.
void TwoLevelPCG::precondition(const Eigen::VectorXd& r, Eigen::VectorXd& z) const {
    z.setZero(r.size());
    smooth(r, z);
    if (!coarseSystem_ || coarseSystem_->nFree == 0) return;
    Eigen::VectorXd t(r.size());
    apply_matrix(z, t);
    t = r - t;
    // Restriction (the transpose of the prolongation), the coarse solve, the prolongation.
    const int nV = nVertices_;
    rc_ = t.head(3 * nV);
    for (Eigen::Index e = 0; e < edges_.rows(); ++e)
        for (int i = 0; i < 3; ++i) {
            // An edge residual of 4 adds 2 to each end vertex, mirroring the halves used in the
            // interpolation below.
            const double h = 0.5 * t(3 * (nV + e) + i);
            rc_(3 * edges_(e, 0) + i) += h;
            rc_(3 * edges_(e, 1) + i) += h;
        }
    const Eigen::VectorXd xc = coarseSolver_->solve(coarseSystem_->restrict(rc_));
    // From here rc_ holds the coarse correction; the restricted residual must not leak into the
    // interpolation.
    rc_.setZero();
    coarseSystem_->scatter(xc, rc_);
    z.head(3 * nV) += rc_;
    for (Eigen::Index e = 0; e < edges_.rows(); ++e)
        for (int i = 0; i < 3; ++i) z(3 * (nV + e) + i) += 0.5 * (rc_(3 * edges_(e, 0) + i) + rc_(3 * edges_(e, 1) + i));
    // A prescribed edge node next to a free vertex has just received half of its correction, which
    // would break the masking in apply_matrix.
    for (Eigen::Index k = 0; k < z.size(); ++k)
        if (isDirichlet_[size_t(k)]) z(k) = 0.0;
    apply_matrix(z, t);
    t = r - t;
    smooth(t, z);
}

PcgResult TwoLevelPCG::solve(const Eigen::VectorXd& b, Eigen::VectorXd& x, double tolerance, int maxIterations) const {
    const Eigen::Index n = K_.cols();
    if (b.size() != n) throw std::invalid_argument("TwoLevelPCG: right-hand side has the wrong size");
    Eigen::VectorXd r = b;
    for (Eigen::Index k = 0; k < n; ++k)
        if (isDirichlet_[size_t(k)]) r(k) = 0.0;
    x.setZero(n);
    PcgResult out;
    const double bn = r.norm();
    // A zero right-hand side returns x = 0 after no iterations and avoids dividing by bn.
    if (bn == 0) return out;
    Eigen::VectorXd z, p, q;
    precondition(r, z);
    p = z;
    double rz = r.dot(z);
    for (int it = 1; it <= maxIterations; ++it) {
        apply_matrix(p, q);
        const double pq = p.dot(q);
        // The negated comparison also catches NaN.
        if (!(pq > 0)) throw std::runtime_error("TwoLevelPCG: the matrix is not positive definite on the free unknowns");
        const double alpha = rz / pq;
        x += alpha * p;
        r -= alpha * q;
        out.iterations = it;
        out.relative_residual = r.norm() / bn;
        if (out.relative_residual <= tolerance) {
            // The recursive residual drifts from the true one: confirm, and go on if it is not met.
            apply_matrix(x, q);
            r = b - q;
            for (Eigen::Index k = 0; k < n; ++k)
                if (isDirichlet_[size_t(k)]) r(k) = 0.0;
            out.relative_residual = r.norm() / bn;
            if (out.relative_residual <= tolerance) return out;
        }
        precondition(r, z);
        const double rzNew = r.dot(z);
        p = z + (rzNew / rz) * p;
        rz = rzNew;
    }
    throw std::runtime_error("TwoLevelPCG: no relative residual of " + std::to_string(tolerance) + " after " +
                             std::to_string(maxIterations) + " iterations (reached " +
                             std::to_string(out.relative_residual) + ")");
}

}  // namespace veltrim::fem
