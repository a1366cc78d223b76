/*
 * Builds and multiplies a row-stored sparse matrix without ever forming its transpose. A caller
 * allocates, fills the rows, may then declare a column pattern, and sets the colours before any
 * product that adds into columns. Plain products write one output per row and so split by row
 * blocks; the transposed kinds add into shared columns and so walk the rows colour by colour. Each
 * public product picks a compile-time row length once, and the row loops below it then run with
 * that length.
 */
#include "image/DesignMatrix.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cassert>
#include <type_traits>

namespace veltrim {

namespace {

// Rows per block of the row-parallel loops; fixed, so that partial sums do not depend on threads.
constexpr std::int64_t kRowBlock = 4096;

// sum_k v[k] x[c[k]] with four independent partial sums (one chain of additions would make the
// product latency-bound). N > 0: a fixed count known when compiling.
template <int N>
inline double RowDot(const double* v, const int* c, int n, const double* x) {
    // With N > 0 the loop bounds are constants the compiler can unroll. N = 27 gives six steps of
    // four and a tail of three; N = 64 gives sixteen steps and no tail.
    if constexpr (N > 0) n = N;
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    int k = 0;
    for (; k + 4 <= n; k += 4) {
        s0 += v[k] * x[c[k]];
        s1 += v[k + 1] * x[c[k + 1]];
        s2 += v[k + 2] * x[c[k + 2]];
        s3 += v[k + 3] * x[c[k + 3]];
    }
    // The zero to three left-over entries go to s0. For n = 6, entries 0 to 3 fill the four sums
    // and entries 4 and 5 join s0.
    for (; k < n; ++k) s0 += v[k] * x[c[k]];
    return (s0 + s1) + (s2 + s3);
}

// Adds a times the row into out, the transposed counterpart of RowDot. The additions are not
// atomic, so no two threads may be in rows that share a column at the same time.
template <int N>
inline void RowScatter(const double* v, const int* c, int n, double a, double* out) {
    if constexpr (N > 0) n = N;
    for (int k = 0; k < n; ++k) out[c[k]] += v[k] * a;
}

// out = 0, in parallel.
void Zero(Eigen::VectorXd& out) {
    double* o = out.data();
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, out.size(), 1 << 15),
                      [o](const tbb::blocked_range<Eigen::Index>& br) { std::fill(o + br.begin(), o + br.end(), 0.0); });
}

}  // namespace

void DesignMatrix::Allocate(std::int64_t rows, int cols, int slotsPerRow) {
    // The limit of 255 comes from count_, which keeps each row's entry count in one byte.
    assert(rows >= 0 && cols >= 0 && slotsPerRow > 0 && slotsPerRow <= 255);
    // The old arrays go first, so that old and new storage are never held together.
    count_.reset();
    col_.reset();
    val_.reset();
    first_.reset();
    pattern_.clear();
    rows_ = rows;
    cols_ = cols;
    slots_ = slotsPerRow;
    const std::int64_t n = rows * slotsPerRow;
    count_.reset(new std::uint8_t[static_cast<std::size_t>(rows)]);
    col_.reset(new int[static_cast<std::size_t>(n)]);
    val_.reset(new double[static_cast<std::size_t>(n)]);
    // Columns and values stay uninitialised; zero counts make every row empty until setRowCount is
    // called for it. Colours are dropped because they describe the previous rows, and without new
    // ones the transposed products return zeros.
    std::fill_n(count_.get(), rows, std::uint8_t{0});
    colours.clear();
}

// Works in double, so a huge request cannot overflow. With 4-byte int and 8-byte double, 27 slots
// take 27 * 12 + 1 + 4 = 329 bytes per row.
double DesignMatrix::AllocationBytes(std::int64_t rows, int slotsPerRow) {
    // Entries, the row counts and the first columns of the full-row pattern.
    return static_cast<double>(rows) *
           (static_cast<double>(slotsPerRow) * (sizeof(int) + sizeof(double)) + 1.0 + sizeof(int));
}

std::int64_t DesignMatrix::nonZeros() const {
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < rows_; ++i) n += count_[i];
    return n;
}

// Must run after the rows are filled, since it checks the stored columns and products later trust
// the pattern in their place. The old pattern is dropped at once and the new one stored only on
// success, so after a failure the products read the stored columns.
bool DesignMatrix::SetFullRowPattern(const std::vector<int>& offsets) {
    pattern_.clear();
    first_.reset();
    if (static_cast<int>(offsets.size()) != slots_) return false;
    std::unique_ptr<int[]> first(new int[static_cast<std::size_t>(rows_)]);
    const bool ok = tbb::parallel_reduce(
        tbb::blocked_range<std::int64_t>(0, rows_, kRowBlock), true,
        [&](const tbb::blocked_range<std::int64_t>& br, bool good) {
            for (std::int64_t i = br.begin(); i != br.end(); ++i) {
                const int* c = col_.get() + i * slots_;
                // An empty row has no valid first column to read, so it gets 0.
                first[i] = count_[i] > 0 ? c[0] : 0;
                // Shorter rows need not follow the pattern, as WithRow gives them their own
                // columns. For a full row, offsets {0, 1, 4} and first column 5 demand columns 5,
                // 6 and 9.
                if (count_[i] != slots_) continue;
                for (int k = 0; k < slots_; ++k) good = good && c[k] == c[0] + offsets[static_cast<std::size_t>(k)];
            }
            return good;
        },
        [](bool a, bool b) { return a && b; });
    if (!ok) return false;
    pattern_ = offsets;
    first_ = std::move(first);
    return true;
}

// S > 0 needs a pattern of length S, which DispatchRowLength ensures. A full row then gets the
// shared offsets and its first column as base; a shorter one, say 20 entries with S = 27, falls
// through to its own columns with base 0.
template <int S, class Fn>
auto DesignMatrix::WithRow(std::int64_t i, Fn fn) const {
    const int n = count_[i];
    const double* v = val_.get() + i * slots_;
    if constexpr (S > 0) {
        if (n == S) return fn(std::integral_constant<int, S>{}, v, pattern_.data(), n, first_[i]);
    }
    return fn(std::integral_constant<int, 0>{}, v, col_.get() + i * slots_, n, 0);
}

template <int S>
double DesignMatrix::MultiplyImpl(const double* xv, double* ov) const {
    // Rounds up: 10000 rows give 14095 / 4096 = 3 blocks, the last one holding rows 8192 to 9999.
    const std::int64_t blocks = (rows_ + kRowBlock - 1) / kRowBlock;
    std::vector<double> partial(static_cast<std::size_t>(blocks), 0.0);
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, blocks), [&](const tbb::blocked_range<std::int64_t>& br) {
        for (std::int64_t b = br.begin(); b != br.end(); ++b) {
            const std::int64_t i0 = b * kRowBlock, i1 = std::min(rows_, i0 + kRowBlock);
            double sq = 0.0;
            for (std::int64_t i = i0; i < i1; ++i) {
                const double s = WithRow<S>(i, [&](auto N, const double* v, const int* c, int n, int base) {
                    return RowDot<decltype(N)::value>(v, c, n, xv + base);
                });
                ov[i] = s;
                sq += s * s;
            }
            partial[static_cast<std::size_t>(b)] = sq;
        }
    });
    double total = 0.0;
    // Adding the block sums serially in block order keeps the result independent of how the blocks
    // were scheduled.
    for (double p : partial) total += p;
    return total;
}

template <class RowOp>
double DesignMatrix::ForEachRowByColour(RowOp op) const {
    double total = 0.0;
    for (const std::vector<RowGroup>& colour : colours) {
        const std::int64_t groups = static_cast<std::int64_t>(colour.size());
        std::vector<double> partial(colour.size(), 0.0);
        // Returns only when the whole colour is done, and this wait keeps two colours that share
        // columns from running together. Rows inside one group may share columns because one
        // thread takes them in order.
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, groups), [&](const tbb::blocked_range<std::int64_t>& br) {
            for (std::int64_t g = br.begin(); g != br.end(); ++g) {
                const RowGroup& grp = colour[static_cast<std::size_t>(g)];
                double s = 0.0;
                for (std::int64_t run = 0; run < grp.runs; ++run) {
                    // With first 0, length 2, runs 3 and stride 10, the group holds rows 0, 1, 10,
                    // 11, 20 and 21.
                    const std::int64_t i0 = grp.first + run * grp.stride;
                    for (std::int64_t i = i0; i < i0 + grp.length; ++i) s += op(i);
                }
                partial[static_cast<std::size_t>(g)] = s;
            }
        });
        for (double p : partial) total += p;
    }
    return total;
}

template <int S>
double DesignMatrix::MultiplyNormalImpl(const double* xv, double* ov) const {
    return ForEachRowByColour([&](std::int64_t i) {
        return WithRow<S>(i, [&](auto N, const double* v, const int* c, int n, int base) {
            constexpr int K = decltype(N)::value;
            // Each row adds q times itself to out, and the sum over the rows is A^T (A x), so A x
            // is never stored.
            const double q = RowDot<K>(v, c, n, xv + base);
            RowScatter<K>(v, c, n, q, ov + base);
            return q * q;
        });
    });
}

template <int S>
void DesignMatrix::NormalResidualImpl(const double* bv, const double* xv, double* ov) const {
    ForEachRowByColour([&](std::int64_t i) {
        return WithRow<S>(i, [&](auto N, const double* v, const int* c, int n, int base) {
            constexpr int K = decltype(N)::value;
            const double r = bv[i] - RowDot<K>(v, c, n, xv + base);
            RowScatter<K>(v, c, n, r, ov + base);
            // ForEachRowByColour sums what op returns, so an operation without a norm gives 0.
            return 0.0;
        });
    });
}

template <int S>
void DesignMatrix::MultiplyTransposedImpl(const double* rv, double* ov) const {
    ForEachRowByColour([&](std::int64_t i) {
        return WithRow<S>(i, [&](auto N, const double* v, const int* c, int n, int base) {
            RowScatter<decltype(N)::value>(v, c, n, rv[i], ov + base);
            return 0.0;
        });
    });
}

template <class F>
void DesignMatrix::DispatchRowLength(F f) const {
    // Only these two lengths have fixed-size loops; any other length, or no pattern, uses the
    // run-time count and the stored columns.
    if (!pattern_.empty() && slots_ == 27)
        f(std::integral_constant<int, 27>{});
    else if (!pattern_.empty() && slots_ == 64)
        f(std::integral_constant<int, 64>{});
    else
        f(std::integral_constant<int, 0>{});
}

double DesignMatrix::Multiply(const Eigen::VectorXd& x, Eigen::VectorXd& out) const {
    assert(x.size() == cols_);
    if (out.size() != rows_) out.resize(rows_);
    double sq = 0.0;
    DispatchRowLength([&](auto S) { sq = MultiplyImpl<decltype(S)::value>(x.data(), out.data()); });
    return sq;
}

void DesignMatrix::MultiplyTransposed(const Eigen::VectorXd& r, Eigen::VectorXd& out) const {
    assert(r.size() == rows_);
    if (out.size() != cols_) out.resize(cols_);
    Zero(out);
    DispatchRowLength([&](auto S) { MultiplyTransposedImpl<decltype(S)::value>(r.data(), out.data()); });
}

double DesignMatrix::MultiplyNormal(const Eigen::VectorXd& x, Eigen::VectorXd& out) const {
    assert(x.size() == cols_);
    if (out.size() != cols_) out.resize(cols_);
    // The rows only add to out, so it must start at zero. As x is read after this, out must be a
    // different vector from x.
    Zero(out);
    double sq = 0.0;
    DispatchRowLength([&](auto S) { sq = MultiplyNormalImpl<decltype(S)::value>(x.data(), out.data()); });
    return sq;
}

void DesignMatrix::NormalResidual(const Eigen::VectorXd& b, const Eigen::VectorXd& x, Eigen::VectorXd& out) const {
    assert(b.size() == rows_ && x.size() == cols_);
    if (out.size() != cols_) out.resize(cols_);
    Zero(out);
    DispatchRowLength([&](auto S) { NormalResidualImpl<decltype(S)::value>(b.data(), x.data(), out.data()); });
}

void DesignMatrix::ColumnSquaredNorms(Eigen::VectorXd& out) const {
    if (out.size() != cols_) out.resize(cols_);
    Zero(out);
    double* ov = out.data();
    ForEachRowByColour([&](std::int64_t i) {
        const int n = count_[i];
        // Reads the stored columns, which hold for full and short rows alike, with or without a
        // pattern.
        const int* c = col_.get() + i * slots_;
        const double* v = val_.get() + i * slots_;
        for (int k = 0; k < n; ++k) ov[c[k]] += v[k] * v[k];
        return 0.0;
    });
}

bool DesignMatrix::ColoursValid() const {
    std::vector<int> rowSeen(static_cast<std::size_t>(rows_), 0);
    for (const std::vector<RowGroup>& colour : colours) {
        // owner maps a column to the group that touched it and starts afresh for each colour,
        // since different colours may share columns. Column 7 met in groups 0 and 2 of one colour
        // fails; met twice in group 0 it passes.
        std::vector<std::int64_t> owner(static_cast<std::size_t>(cols_), -1);
        for (std::size_t g = 0; g < colour.size(); ++g) {
            const RowGroup& grp = colour[g];
            for (std::int64_t run = 0; run < grp.runs; ++run) {
                const std::int64_t i0 = grp.first + run * grp.stride;
                for (std::int64_t i = i0; i < i0 + grp.length; ++i) {
                    if (i < 0 || i >= rows_) return false;
                    ++rowSeen[static_cast<std::size_t>(i)];
                    for (int k = 0; k < count_[i]; ++k) {
                        std::int64_t& o = owner[static_cast<std::size_t>(col_[i * slots_ + k])];
                        if (o != -1 && o != static_cast<std::int64_t>(g)) return false;
                        o = static_cast<std::int64_t>(g);
                    }
                }
            }
        }
    }
    for (int s : rowSeen)
        if (s != 1) return false;
    return true;
}

}  // namespace veltrim
