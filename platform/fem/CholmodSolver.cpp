#include "platform/fem/CholmodSolver.h"

#include <cholmod.h>
#include <dlfcn.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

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

void CholmodSolver::analyze_pattern(const Eigen::SparseMatrix<double>& lower, const std::vector<int>& groups) {
    if (lower.rows() != lower.cols()) throw std::invalid_argument("CholmodSolver: the matrix must be square");
    Impl& m = *impl_;
    if (m.L) cholmod_free_factor(&m.L, &m.c);
    m.factored = false;
    m.n = int(lower.rows());
    cholmod_sparse A = Impl::view(lower);
    std::vector<int> perm;
    if (!groups.empty()) {
        if (int(groups.size()) != m.n) throw std::invalid_argument("CholmodSolver: one group per unknown needed");
        perm = group_ordering(lower, groups);
    }
    if (!perm.empty()) {
        m.c.nmethods = 1;
        m.c.method[0].ordering = CHOLMOD_GIVEN;
        m.c.postorder = 1;
        m.L = cholmod_analyze_p(&A, perm.data(), nullptr, 0, &m.c);
    } else {
        m.c.nmethods = 0;  // AMD, and METIS when AMD fills in much
        m.L = cholmod_analyze(&A, &m.c);
    }
    if (!m.L || m.c.status < CHOLMOD_OK)
        throw std::runtime_error("CHOLMOD: symbolic analysis failed (status " + std::to_string(m.c.status) + ")");
}

std::vector<int> CholmodSolver::group_ordering(const Eigen::SparseMatrix<double>& lower, const std::vector<int>& groups) {
    Impl& m = *impl_;
    const int n = m.n;
    for (int i = 1; i < n; ++i)
        if (groups[size_t(i)] != groups[size_t(i) - 1] && groups[size_t(i)] != groups[size_t(i) - 1] + 1)
            throw std::invalid_argument("CholmodSolver: groups must number consecutive runs of unknowns 0, 1, 2, ...");
    if (n == 0 || groups[0] != 0) return {};
    const int G = groups.back() + 1;
    if (G < 2000) return {};  // small: the default orderings are as good and cheap
    std::vector<int> start(size_t(G) + 1, 0);
    for (int i = 0; i < n; ++i) start[size_t(groups[size_t(i)]) + 1] = i + 1;
    // Lower pattern of the group graph.
    std::vector<std::vector<int>> rows(static_cast<size_t>(G));
    tbb::parallel_for(tbb::blocked_range<int>(0, G, 512), [&](const tbb::blocked_range<int>& r) {
        for (int g = r.begin(); g < r.end(); ++g) {
            std::vector<int>& list = rows[size_t(g)];
            for (int j = start[size_t(g)]; j < start[size_t(g) + 1]; ++j)
                for (int p = lower.outerIndexPtr()[j]; p < lower.outerIndexPtr()[j + 1]; ++p)
                    list.push_back(groups[size_t(lower.innerIndexPtr()[p])]);
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    });
    std::vector<int> gp(size_t(G) + 1, 0), gi;
    for (int g = 0; g < G; ++g) gp[size_t(g) + 1] = gp[size_t(g)] + int(rows[size_t(g)].size());
    gi.reserve(size_t(gp.back()));
    for (const auto& list : rows) gi.insert(gi.end(), list.begin(), list.end());
    rows.clear();
    cholmod_sparse Ag{};
    Ag.nrow = Ag.ncol = size_t(G);
    Ag.nzmax = gi.size();
    Ag.p = gp.data();
    Ag.i = gi.data();
    Ag.stype = -1;
    Ag.itype = CHOLMOD_INT;
    Ag.xtype = CHOLMOD_PATTERN;
    Ag.dtype = CHOLMOD_DOUBLE;
    Ag.sorted = 1;
    Ag.packed = 1;
    std::vector<int> permG(static_cast<size_t>(G));
    if (!cholmod_metis(&Ag, nullptr, 0, 1, permG.data(), &m.c)) return {};
    std::vector<int> perm;
    perm.reserve(size_t(n));
    for (int g : permG)
        for (int j = start[size_t(g)]; j < start[size_t(g) + 1]; ++j) perm.push_back(j);
    return perm;
}

bool CholmodSolver::factorize(const Eigen::SparseMatrix<double>& lower, double shift) {
    Impl& m = *impl_;
    if (!m.L) analyze_pattern(lower);
    if (int(lower.rows()) != m.n) throw std::invalid_argument("CholmodSolver: the matrix size changed since the analysis");
    // Small systems gain nothing from BLAS threads, which only spin against other work.
    const int limit = int(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    set_blas_threads(m.n < 30000 ? 1 : std::min(4, limit));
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
