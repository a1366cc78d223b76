#include "image/DesignMatrix.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cassert>

namespace veltrim {

namespace {

// Rows per block of the row-parallel loops; fixed, so that partial sums do not depend on threads.
constexpr std::int64_t kRowBlock = 4096;

}  // namespace

void DesignMatrix::Allocate(std::int64_t rows, int cols, int slotsPerRow) {
    assert(rows >= 0 && cols >= 0 && slotsPerRow > 0 && slotsPerRow <= 255);
    count_.reset();
    col_.reset();
    val_.reset();
    rows_ = rows;
    cols_ = cols;
    slots_ = slotsPerRow;
    const std::int64_t n = rows * slotsPerRow;
    count_.reset(new std::uint8_t[static_cast<std::size_t>(rows)]);
    col_.reset(new int[static_cast<std::size_t>(n)]);
    val_.reset(new double[static_cast<std::size_t>(n)]);
    std::fill_n(count_.get(), rows, std::uint8_t{0});
    colours.clear();
}

double DesignMatrix::AllocationBytes(std::int64_t rows, int slotsPerRow) {
    return static_cast<double>(rows) * (static_cast<double>(slotsPerRow) * (sizeof(int) + sizeof(double)) + 1.0);
}

std::int64_t DesignMatrix::nonZeros() const {
    std::int64_t n = 0;
    for (std::int64_t i = 0; i < rows_; ++i) n += count_[i];
    return n;
}

double DesignMatrix::Multiply(const Eigen::VectorXd& x, Eigen::VectorXd& out) const {
    assert(x.size() == cols_);
    if (out.size() != rows_) out.resize(rows_);
    const std::int64_t blocks = (rows_ + kRowBlock - 1) / kRowBlock;
    std::vector<double> partial(static_cast<std::size_t>(blocks), 0.0);
    const double* xv = x.data();
    double* ov = out.data();
    tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, blocks), [&](const tbb::blocked_range<std::int64_t>& br) {
        for (std::int64_t b = br.begin(); b != br.end(); ++b) {
            const std::int64_t i0 = b * kRowBlock, i1 = std::min(rows_, i0 + kRowBlock);
            double sq = 0.0;
            for (std::int64_t i = i0; i < i1; ++i) {
                const int n = count_[i];
                const int* c = col_.get() + i * slots_;
                const double* v = val_.get() + i * slots_;
                double s = 0.0;
                for (int k = 0; k < n; ++k) s += v[k] * xv[c[k]];
                ov[i] = s;
                sq += s * s;
            }
            partial[static_cast<std::size_t>(b)] = sq;
        }
    });
    double total = 0.0;
    for (double p : partial) total += p;
    return total;
}

template <class RowOp>
void DesignMatrix::ForEachRowByColour(RowOp op) const {
    for (const std::vector<RowGroup>& colour : colours) {
        const std::int64_t groups = static_cast<std::int64_t>(colour.size());
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(0, groups), [&](const tbb::blocked_range<std::int64_t>& br) {
            for (std::int64_t g = br.begin(); g != br.end(); ++g) {
                const RowGroup& grp = colour[static_cast<std::size_t>(g)];
                for (std::int64_t run = 0; run < grp.runs; ++run) {
                    const std::int64_t i0 = grp.first + run * grp.stride;
                    for (std::int64_t i = i0; i < i0 + grp.length; ++i) op(i);
                }
            }
        });
    }
}

void DesignMatrix::MultiplyTransposed(const Eigen::VectorXd& r, Eigen::VectorXd& out) const {
    assert(r.size() == rows_);
    if (out.size() != cols_) out.resize(cols_);
    out.setZero();
    double* ov = out.data();
    const double* rv = r.data();
    ForEachRowByColour([&](std::int64_t i) {
        const int n = count_[i];
        const int* c = col_.get() + i * slots_;
        const double* v = val_.get() + i * slots_;
        const double ri = rv[i];
        for (int k = 0; k < n; ++k) ov[c[k]] += v[k] * ri;
    });
}

void DesignMatrix::ColumnSquaredNorms(Eigen::VectorXd& out) const {
    if (out.size() != cols_) out.resize(cols_);
    out.setZero();
    double* ov = out.data();
    ForEachRowByColour([&](std::int64_t i) {
        const int n = count_[i];
        const int* c = col_.get() + i * slots_;
        const double* v = val_.get() + i * slots_;
        for (int k = 0; k < n; ++k) ov[c[k]] += v[k] * v[k];
    });
}

bool DesignMatrix::ColoursValid() const {
    std::vector<int> rowSeen(static_cast<std::size_t>(rows_), 0);
    for (const std::vector<RowGroup>& colour : colours) {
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
