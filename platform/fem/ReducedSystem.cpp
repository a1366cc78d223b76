/*
 * Cuts a symmetric matrix down to its free unknowns and moves vectors between the full and the
 * reduced numbering. The constructor numbers the free unknowns, counts the entries per column,
 * turns the counts into column starts and then copies the entries, so that both passes over K can
 * run in parallel. The index map from the first step carries groups, restrict and scatter, while
 * fill relies on the kept positions.
 */
#include "platform/fem/ReducedSystem.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cstdint>
#include <stdexcept>

namespace veltrim::fem {

ReducedSystem::ReducedSystem(const Eigen::SparseMatrix<double>& K, const std::vector<char>& isDirichlet, bool keepSource) {
    const int n = int(K.cols());
    if (int(isDirichlet.size()) != n) throw std::invalid_argument("ReducedSystem: one flag per unknown needed");
    index.assign(size_t(n), -1);
    // Free unknowns are numbered in ascending order: flags 1, 0, 0, 1, 0 give index -1, 0, 1, -1,
    // 2. Since the order is kept, an entry on or below K's diagonal stays there in lower, and
    // sorted rows stay sorted.
    for (int i = 0; i < n; ++i)
        if (!isDirichlet[size_t(i)]) index[size_t(i)] = nFree++;
    std::vector<int> freeCols;
    freeCols.reserve(size_t(nFree));
    for (int i = 0; i < n; ++i)
        if (index[size_t(i)] >= 0) freeCols.push_back(i);
    const int* outer = K.outerIndexPtr();
    const int* inner = K.innerIndexPtr();
    std::vector<std::int64_t> count(size_t(nFree) + 1, 0);
    tbb::parallel_for(tbb::blocked_range<int>(0, nFree, 1024), [&](const tbb::blocked_range<int>& r) {
        for (int c = r.begin(); c < r.end(); ++c) {
            const int col = freeCols[size_t(c)];
            std::int64_t k = 0;
            // This condition must match the one in the copying loop below exactly, otherwise
            // entries would run into the next column's range.
            for (int p = outer[col]; p < outer[col + 1]; ++p) k += inner[p] >= col && index[size_t(inner[p])] >= 0;
            count[size_t(c) + 1] = k;
        }
    });
    // Afterwards count[c] is the first entry of column c and count[nFree] the total, so each
    // column has a range of its own to write to.
    for (int c = 0; c < nFree; ++c) count[size_t(c) + 1] += count[size_t(c)];
    lower = SparseLower(nFree, nFree);
    lower.resizeNonZeros(Eigen::Index(count.back()));
    if (keepSource) source.resize(size_t(count.back()));
    std::int64_t* lo = lower.outerIndexPtr();
    std::int64_t* li = lower.innerIndexPtr();
    double* lv = lower.valuePtr();
    const double* kv = K.valuePtr();
    tbb::parallel_for(tbb::blocked_range<int>(0, nFree, 1024), [&](const tbb::blocked_range<int>& r) {
        for (int c = r.begin(); c < r.end(); ++c) {
            const int col = freeCols[size_t(c)];
            std::int64_t q = count[size_t(c)];
            lo[c] = q;
            for (int p = outer[col]; p < outer[col + 1]; ++p)
                if (inner[p] >= col && index[size_t(inner[p])] >= 0) {
                    li[q] = index[size_t(inner[p])];
                    lv[q] = kv[p];
                    if (keepSource) source[size_t(q)] = p;
                    ++q;
                }
        }
    });
    lo[nFree] = count.back();
}

// For example, with node 0 fully prescribed, y prescribed on node 1 and node 2 free, the result is
// 0, 0, 1, 1, 1.
std::vector<int> ReducedSystem::groups() const {
    std::vector<int> g;
    g.reserve(size_t(nFree));
    int node = -1, last = -1;
    for (size_t i = 0; i < index.size(); ++i)
        if (index[i] >= 0) {
            if (int(i / 3) != last) {
                last = int(i / 3);
                ++node;
            }
            g.push_back(node);
        }
    return g;
}

void ReducedSystem::release_matrix() {
    lower = SparseLower();
    source.clear();
    // clear alone would keep the vector's capacity; shrink_to_fit asks for the memory to be given
    // back.
    source.shrink_to_fit();
}

// Only values are written, so K must have the column starts and row indices it had at
// construction. That is not checked here; the test below covers the kept positions.
void ReducedSystem::fill(const Eigen::SparseMatrix<double>& K) {
    if (source.size() != size_t(lower.nonZeros()))
        throw std::logic_error("ReducedSystem::fill: the positions in the full matrix were not kept");
    const double* v = K.valuePtr();
    double* out = lower.valuePtr();
    tbb::parallel_for(tbb::blocked_range<size_t>(0, source.size(), 1 << 14), [&](const tbb::blocked_range<size_t>& r) {
        for (size_t k = r.begin(); k < r.end(); ++k) out[k] = v[source[k]];
    });
}

Eigen::VectorXd ReducedSystem::restrict(const Eigen::VectorXd& full) const {
    Eigen::VectorXd r(nFree);
    for (size_t i = 0; i < index.size(); ++i)
        if (index[i] >= 0) r(index[i]) = full(Eigen::Index(i));
    return r;
}

// Prescribed entries of full are left untouched, so values placed there beforehand survive. full
// must already have its full length.
void ReducedSystem::scatter(const Eigen::VectorXd& reduced, Eigen::VectorXd& full) const {
    for (size_t i = 0; i < index.size(); ++i)
        if (index[i] >= 0) full(Eigen::Index(i)) = reduced(index[i]);
}

}  // namespace veltrim::fem
