/*
 * Factorises a sparse symmetric matrix with CHOLMOD and solves with the factor, keeping CHOLMOD's
 * common block, the factor and their status in one Impl. Matrices reach CHOLMOD as views of
 * Eigen's own arrays, valid only for the duration of a call. analyze_pattern orders the unknowns
 * and creates the symbolic factor, factorize fills it with numbers and solve reads it; factorize
 * runs a default analysis itself when none was made. A new analysis or a failed factorisation
 * makes solve throw until factorize succeeds again. CHOLMOD writes to the common block even in the
 * const methods, so one solver must not be used by two threads at once.
 */
#include "platform/fem/CholmodSolver.h"

#include <cholmod.h>
#include <dlfcn.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>
#include <type_traits>

namespace veltrim::fem {

// The matrix structs take index arrays as void pointers, so a different index width would compile
// and then be misread; this check stops the build instead.
static_assert(std::is_same_v<SuiteSparse_long, std::int64_t>, "CHOLMOD's long indices are 64-bit");
using Index = SuiteSparse_long;

void set_blas_threads(int n) {
    using SetThreads = void (*)(int);
    // Looked up by name among the loaded libraries, once, so there is no link dependency on
    // OpenBLAS; with another BLAS the pointer is null and the call does nothing.
    static const SetThreads fn = reinterpret_cast<SetThreads>(dlsym(RTLD_DEFAULT, "openblas_set_num_threads"));
    if (fn) fn(std::max(1, n));
}

namespace {

// CHOLMOD's OpenMP regions (4 threads each, thousands of them per factorisation) wait for every
// thread; on a machine busier than its cores those waits cost seconds even for small systems.
// Dynamic teams let the OpenMP runtime give fewer threads while the load is high.
void allow_dynamic_openmp_teams() {
    using SetDynamic = void (*)(int);
    static const SetDynamic fn = reinterpret_cast<SetDynamic>(dlsym(RTLD_DEFAULT, "omp_set_dynamic"));
    if (fn) fn(1);
}

}  // namespace

struct CholmodSolver::Impl {
    // Parameters, workspace and the status of the latest call; every CHOLMOD call of this solver
    // goes through it.
    cholmod_common c;
    // Owned. Null until an analysis succeeds; symbolic only until factorize puts values into it.
    cholmod_factor* L = nullptr;
    Index n = 0;
    double anz = 0;  // entries of the analysed lower triangle
    // Kept apart from L, which exists after the analysis alone and also after a failed
    // factorisation.
    bool factored = false;

    Impl() {
        // Sets the defaults, so it has to come before the parameters below.
        cholmod_l_start(&c);
        c.supernodal = CHOLMOD_SUPERNODAL;
        // A shifted matrix may well be indefinite; the factorisation then stops at the first bad
        // pivot instead of finishing work that is thrown away.
        c.quick_return_if_not_posdef = 1;
        c.print = 0;
        c.error_handler = nullptr;
    }
    ~Impl() {
        // The factor is released through c, so it goes before c is finished.
        if (L) cholmod_l_free_factor(&L, &c);
        cholmod_l_finish(&c);
    }

    // A view of an Eigen lower triangle as a CHOLMOD matrix (no copy).
    static cholmod_sparse view(const SparseLower& A) {
        // The view declares packed columns, where each column ends at the start of the next; an
        // uncompressed Eigen matrix has gaps there.
        if (!A.isCompressed()) throw std::invalid_argument("CholmodSolver: the matrix must be compressed");
        cholmod_sparse s{};
        s.nrow = size_t(A.rows());
        s.ncol = size_t(A.cols());
        s.nzmax = size_t(A.nonZeros());
        // CHOLMOD's struct has no const pointers; the casts only serve that, as the matrix is
        // input.
        s.p = const_cast<std::int64_t*>(A.outerIndexPtr());
        s.i = const_cast<std::int64_t*>(A.innerIndexPtr());
        s.x = const_cast<double*>(A.valuePtr());
        // Negative: only the lower triangle is stored and stands for the whole symmetric matrix.
        s.stype = -1;
        s.itype = CHOLMOD_LONG;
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

FactorEstimate CholmodSolver::estimate() const {
    const Impl& m = *impl_;
    FactorEstimate e;
    if (!m.L) return e;
    const double n = double(m.n);
    if (m.L->is_super) {
        // Counts the dense supernode blocks as stored, including the zeros they hold.
        e.nnz = double(m.L->xsize);
        // The supernodal values and integer part, the largest update matrix, and the workspace of
        // the numeric phase; CHOLMOD also transposes the permuted matrix into a copy of its own.
        e.bytes = 8.0 * double(m.L->xsize) + 8.0 * double(m.L->ssize) + 8.0 * double(m.L->maxcsize) + 16.0 * m.anz +
                  64.0 * n;
    } else {
        // A simplicial factor stores an 8-byte index with each 8-byte value, hence 16 bytes per
        // entry below.
        e.nnz = m.c.lnz + n;
        e.bytes = 16.0 * e.nnz + 16.0 * m.anz + 64.0 * n;
    }
    e.flops = m.c.fl;
    return e;
}

void CholmodSolver::analyze_pattern(const SparseLower& lower, const std::vector<int>& groups) {
    if (lower.rows() != lower.cols()) throw std::invalid_argument("CholmodSolver: the matrix must be square");
    Impl& m = *impl_;
    // Also sets m.L to null, so that an exception further down leaves analyzed() false rather than
    // a factor of the old pattern.
    if (m.L) cholmod_l_free_factor(&m.L, &m.c);
    m.factored = false;
    m.n = Index(lower.rows());
    m.anz = double(lower.nonZeros());
    cholmod_sparse A = Impl::view(lower);
    std::vector<Index> perm;
    if (!groups.empty()) {
        // group_ordering indexes groups by unknown, so the length is tested before it is called.
        if (Index(groups.size()) != m.n) throw std::invalid_argument("CholmodSolver: one group per unknown needed");
        perm = group_ordering(lower, groups);
    }
    // An empty permutation means that no groups were given or that group_ordering declined; both
    // take the default orderings.
    if (!perm.empty()) {
        m.c.nmethods = 1;
        m.c.method[0].ordering = CHOLMOD_GIVEN;
        // Postordering the elimination tree brings columns of like structure together, which makes
        // larger supernodes without changing the fill.
        m.c.postorder = 1;
        m.L = cholmod_l_analyze_p(&A, perm.data(), nullptr, 0, &m.c);
    } else {
        m.c.nmethods = 0;  // AMD, and METIS when AMD fills in much
        m.L = cholmod_l_analyze(&A, &m.c);
    }
    if (m.c.status == CHOLMOD_OUT_OF_MEMORY) throw std::bad_alloc();
    // CHOLMOD's errors are negative and its warnings positive, so a mere warning passes.
    if (!m.L || m.c.status < CHOLMOD_OK)
        throw std::runtime_error("CHOLMOD: symbolic analysis failed (status " + std::to_string(m.c.status) + ")");
}

std::vector<std::int64_t> CholmodSolver::group_ordering(const SparseLower& lower, const std::vector<int>& groups) {
    Impl& m = *impl_;
    const Index n = m.n;
    // With steps of 0 or 1 only, starting from 0, every group number lies in 0..G-1 and each group
    // is one contiguous range of unknowns.
    for (Index i = 1; i < n; ++i)
        if (groups[size_t(i)] != groups[size_t(i) - 1] && groups[size_t(i)] != groups[size_t(i) - 1] + 1)
            throw std::invalid_argument("CholmodSolver: groups must number consecutive runs of unknowns 0, 1, 2, ...");
    if (n == 0 || groups[0] != 0) return {};
    const int G = groups.back() + 1;
    if (G < 2000) return {};  // small: the default orderings are as good and cheap
    std::vector<Index> start(size_t(G) + 1, 0);
    // The last write of a group wins, leaving one past its last unknown: groups 0, 0, 0, 1, 1 give
    // start = 0, 3, 5.
    for (Index i = 0; i < n; ++i) start[size_t(groups[size_t(i)]) + 1] = i + 1;
    // Lower pattern of the group graph.
    std::vector<std::vector<int>> rows(static_cast<size_t>(G));
    tbb::parallel_for(tbb::blocked_range<int>(0, G, 512), [&](const tbb::blocked_range<int>& r) {
        for (int g = r.begin(); g < r.end(); ++g) {
            std::vector<int>& list = rows[size_t(g)];
            for (Index j = start[size_t(g)]; j < start[size_t(g) + 1]; ++j)
                for (Index p = lower.outerIndexPtr()[j]; p < lower.outerIndexPtr()[j + 1]; ++p)
                    list.push_back(groups[size_t(lower.innerIndexPtr()[p])]);
            // Group numbers never decrease with the unknown, so entries from a lower triangle give
            // only groups >= g: the group graph is itself a lower triangle, as stype = -1 below
            // requires.
            std::sort(list.begin(), list.end());
            list.erase(std::unique(list.begin(), list.end()), list.end());
        }
    });
    std::vector<Index> gp(size_t(G) + 1, 0), gi;
    for (int g = 0; g < G; ++g) gp[size_t(g) + 1] = gp[size_t(g)] + Index(rows[size_t(g)].size());
    gi.reserve(size_t(gp.back()));
    for (const auto& list : rows) gi.insert(gi.end(), list.begin(), list.end());
    rows.clear();
    cholmod_sparse Ag{};
    Ag.nrow = Ag.ncol = size_t(G);
    Ag.nzmax = gi.size();
    Ag.p = gp.data();
    Ag.i = gi.data();
    Ag.stype = -1;
    Ag.itype = CHOLMOD_LONG;
    Ag.xtype = CHOLMOD_PATTERN;
    Ag.dtype = CHOLMOD_DOUBLE;
    Ag.sorted = 1;
    Ag.packed = 1;
    std::vector<Index> permG(static_cast<size_t>(G));
    // A failure here is not an error: the empty result sends analyze_pattern to the default
    // orderings.
    if (!cholmod_l_metis(&Ag, nullptr, 0, 1, permG.data(), &m.c)) return {};
    std::vector<Index> perm;
    perm.reserve(size_t(n));
    // Replaces each group by its unknowns in their own order: start = 0, 3, 5 and permG = 1, 0
    // give 3, 4, 0, 1, 2.
    for (Index g : permG)
        for (Index j = start[size_t(g)]; j < start[size_t(g) + 1]; ++j) perm.push_back(j);
    return perm;
}

bool CholmodSolver::factorize(const SparseLower& lower, double shift) {
    Impl& m = *impl_;
    if (!m.L) analyze_pattern(lower);
    // Only the size is compared; that the pattern is still the analysed one is up to the caller.
    if (Index(lower.rows()) != m.n) throw std::invalid_argument("CholmodSolver: the matrix size changed since the analysis");
    // Small systems gain nothing from BLAS threads, which only spin against other work.
    const int limit = int(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism));
    set_blas_threads(m.n < 30000 ? 1 : std::min(4, limit));
    allow_dynamic_openmp_teams();  // per calling thread
    cholmod_sparse A = Impl::view(lower);
    double beta[2] = {shift, 0.0};
    // Cleared first, because the call overwrites the old values of L even when it fails.
    m.factored = false;
    cholmod_l_factorize_p(&A, beta, nullptr, 0, m.L, &m.c);
    if (m.c.status == CHOLMOD_OUT_OF_MEMORY) throw std::bad_alloc();
    // Not positive definite is a warning, which the error test below would let through. minor is
    // the column where the factorisation broke down, and equals n after a complete one.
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
    cholmod_dense* X = cholmod_l_solve(CHOLMOD_A, m.L, &B, &m.c);
    if (!X && m.c.status == CHOLMOD_OUT_OF_MEMORY) throw std::bad_alloc();
    if (!X) throw std::runtime_error("CHOLMOD: solve failed (status " + std::to_string(m.c.status) + ")");
    // Copies the solution out, since X belongs to CHOLMOD and is freed next.
    Eigen::VectorXd x = Eigen::Map<const Eigen::VectorXd>(static_cast<const double*>(X->x), m.n);
    cholmod_l_free_dense(&X, &m.c);
    return x;
}

double CholmodSolver::rcond() const {
    Impl& m = *impl_;
    if (!m.factored) return 0.0;
    const double r = cholmod_l_rcond(m.L, &m.c);
    return r * r;
}

}  // namespace veltrim::fem
