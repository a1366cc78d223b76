#include "platform/fem/CholmodSolver.h"

#include <cholmod.h>
#include <dlfcn.h>
#include <tbb/global_control.h>

#include <algorithm>
#include <stdexcept>
#include <string>

namespace veltrim::fem {

void set_blas_threads(int n) {
    using SetThreads = void (*)(int);
    static const SetThreads fn = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (fn) fn(std::max(1, n));
}

struct CholmodSolver::Impl {
    cholmod_common c;
    cholmod_factor* L = nullptr;
    int n = 0;
    bool factored = false;

    Impl() {
        cholmod_start(&c);
        c.supernodal = CHOLMOD_SUPERNODAL;
        c.quick_return_if_not_posdef = 1;
        c.print = 0;
        c.error_handler = nullptr;
    }
    ~Impl() {
        if (L) cholmod_free_factor(&L, &c);
        cholmod_finish(&c);
    }

    // A view of an Eigen lower triangle as a CHOLMOD matrix (no copy).
    static cholmod_sparse view(const Eigen::SparseMatrix<double>& A) {
        if (!A.isCompressed()) throw std::invalid_argument("CholmodSolver: the matrix must be compressed");
        cholmod_sparse s{};
        s.nrow = size_t(A.rows());
        s.ncol = size_t(A.cols());
        s.nzmax = size_t(A.nonZeros());
        s.p = const_cast<int*>(A.outerIndexPtr());
        s.i = const_cast<int*>(A.innerIndexPtr());
        s.x = const_cast<double*>(A.valuePtr());
        s.stype = -1;
        s.itype = CHOLMOD_INT;
        s.xtype = CHOLMOD_REAL;
        s.dtype = CHOLMOD_DOUBLE;
        s.sorted = 1;
        s.packed = 1;
        return s;
    }
};

CholmodSolver::CholmodSolver() : impl_(std::make_unique<Impl>()) {}
CholmodSolver::~CholmodSolver() = default;

bool CholmodSolver::analyzed() const { return impl_->L != nullptr; }

void CholmodSolver::analyze_pattern(const Eigen::SparseMatrix<double>& lower) {
    if (lower.rows() != lower.cols()) throw std::invalid_argument("CholmodSolver: the matrix must be square");
    Impl& m = *impl_;
    if (m.L) cholmod_free_factor(&m.L, &m.c);
    m.factored = false;
    m.n = int(lower.rows());
    cholmod_sparse A = Impl::view(lower);
    m.L = cholmod_analyze(&A, &m.c);
    if (!m.L || m.c.status < CHOLMOD_OK)
        throw std::runtime_error("CHOLMOD: symbolic analysis failed (status " + std::to_string(m.c.status) + ")");
}

bool CholmodSolver::factorize(const Eigen::SparseMatrix<double>& lower, double shift) {
    Impl& m = *impl_;
    if (!m.L) analyze_pattern(lower);
    if (int(lower.rows()) != m.n) throw std::invalid_argument("CholmodSolver: the matrix size changed since the analysis");
    set_blas_threads(std::min<int>(4, int(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism))));
    cholmod_sparse A = Impl::view(lower);
    double beta[2] = {shift, 0.0};
    m.factored = false;
    cholmod_factorize_p(&A, beta, nullptr, 0, m.L, &m.c);
    if (m.c.status == CHOLMOD_NOT_POSDEF || m.L->minor < m.L->n) return false;
    if (m.c.status < CHOLMOD_OK)
        throw std::runtime_error("CHOLMOD: numeric factorisation failed (status " + std::to_string(m.c.status) +
                                 (m.c.status == CHOLMOD_OUT_OF_MEMORY ? ": out of memory)" : ")"));
    m.factored = true;
    return true;
}

Eigen::VectorXd CholmodSolver::solve(const Eigen::VectorXd& b) const {
    Impl& m = *impl_;
    if (!m.factored) throw std::logic_error("CholmodSolver: solve without a successful factorisation");
    if (b.size() != m.n) throw std::invalid_argument("CholmodSolver: right-hand side has the wrong size");
    cholmod_dense B{};
    B.nrow = size_t(m.n);
    B.ncol = 1;
    B.nzmax = size_t(m.n);
    B.d = size_t(m.n);
    B.x = const_cast<double*>(b.data());
    B.xtype = CHOLMOD_REAL;
    B.dtype = CHOLMOD_DOUBLE;
    cholmod_dense* X = cholmod_solve(CHOLMOD_A, m.L, &B, &m.c);
    if (!X) throw std::runtime_error("CHOLMOD: solve failed (status " + std::to_string(m.c.status) + ")");
    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(static_cast<const double*>(X->x), m.n);
    cholmod_free_dense(&X, &m.c);
    return x;
}

double CholmodSolver::rcond() const {
    Impl& m = *impl_;
    if (!m.factored) return 0.0;
    const double r = cholmod_rcond(m.L, &m.c);
    return r * r;
}

}  // namespace veltrim::fem
