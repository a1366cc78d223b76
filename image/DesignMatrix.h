#pragma once
// Sparse design matrix of a least-squares fit, stored row by row with a fixed slot of room per
// row (like a sparse matrix with a per-row reservation). Slot offsets are 64-bit, so rows x slots
// may exceed 2^31; columns are int. The products run on all cores and give the same bits whatever
// the number of threads.

#include <Eigen/Core>

#include <cstdint>
#include <memory>
#include <vector>

namespace veltrim {

class DesignMatrix {
public:
    // A set of row runs: runs of `length` rows starting at first, first + stride, ... (`runs` of them).
    struct RowGroup {
        std::int64_t first = 0;
        std::int64_t length = 0;
        std::int64_t runs = 0;
        std::int64_t stride = 0;
    };

    DesignMatrix() = default;
    DesignMatrix(const DesignMatrix&) = delete;
    DesignMatrix& operator=(const DesignMatrix&) = delete;

    // rows x cols, room for slotsPerRow entries per row (at most 255); contents undefined until set.
    void Allocate(std::int64_t rows, int cols, int slotsPerRow);
    // Bytes that Allocate would take.
    static double AllocationBytes(std::int64_t rows, int slotsPerRow);

    std::int64_t rows() const { return rows_; }
    int cols() const { return cols_; }
    int slotsPerRow() const { return slots_; }
    std::int64_t nonZeros() const;

    // Entries of row i, in increasing column order: rowCount(i) of them.
    int rowCount(std::int64_t i) const { return count_[i]; }
    const int* rowColumns(std::int64_t i) const { return col_.get() + i * slots_; }
    const double* rowValues(std::int64_t i) const { return val_.get() + i * slots_; }
    // Writable slot of row i; the filler sets setRowCount(i, n) after writing n entries.
    int* rowColumnsMutable(std::int64_t i) { return col_.get() + i * slots_; }
    double* rowValuesMutable(std::int64_t i) { return val_.get() + i * slots_; }
    void setRowCount(std::int64_t i, int n) { count_[i] = static_cast<std::uint8_t>(n); }

    // Declares that every full row (rowCount == slotsPerRow) has the columns first + offsets[k],
    // first being its first column, as the rows of a tensor-product B-spline fit do. The products
    // then read only the first column of a full row. Returns false, and uses no pattern, when a
    // full row does not follow it.
    bool SetFullRowPattern(const std::vector<int>& offsets);
    bool HasFullRowPattern() const { return !pattern_.empty(); }

    // Colours for the transposed product: groups of one colour touch pairwise disjoint columns,
    // and all groups of all colours together cover every row exactly once.
    std::vector<std::vector<RowGroup>> colours;

    // out = A x (rows); returns |out|^2.
    double Multiply(const Eigen::VectorXd& x, Eigen::VectorXd& out) const;
    // out = A^T r (cols).
    void MultiplyTransposed(const Eigen::VectorXd& r, Eigen::VectorXd& out) const;
    // out = A^T (A x) (cols) in one pass over A; returns |A x|^2.
    double MultiplyNormal(const Eigen::VectorXd& x, Eigen::VectorXd& out) const;
    // out = A^T (b - A x) (cols) in one pass over A.
    void NormalResidual(const Eigen::VectorXd& b, const Eigen::VectorXd& x, Eigen::VectorXd& out) const;
    // out(j) = squared norm of column j (cols).
    void ColumnSquaredNorms(Eigen::VectorXd& out) const;
    // True when the colours cover every row exactly once with disjoint columns inside each colour.
    bool ColoursValid() const;

private:
    // Calls op(i) for every row, colour by colour; rows of one colour run in parallel. Returns the
    // sum of op's results, added in a fixed order.
    template <class RowOp>
    double ForEachRowByColour(RowOp op) const;
    // Row i as (values, columns, base): its column k is base + columns[k], its values values[k].
    template <int S, class Fn>
    auto WithRow(std::int64_t i, Fn fn) const;
    // Calls f with the row length of full rows as a compile-time constant (0: no pattern).
    template <class F>
    void DispatchRowLength(F f) const;
    template <int S>
    double MultiplyImpl(const double* x, double* out) const;
    template <int S>
    double MultiplyNormalImpl(const double* x, double* out) const;
    template <int S>
    void NormalResidualImpl(const double* b, const double* x, double* out) const;
    template <int S>
    void MultiplyTransposedImpl(const double* r, double* out) const;

    std::int64_t rows_ = 0;
    int cols_ = 0;
    int slots_ = 0;
    std::unique_ptr<std::uint8_t[]> count_;
    std::unique_ptr<int[]> col_;
    std::unique_ptr<double[]> val_;
    std::vector<int> pattern_;         // column offsets of a full row; empty when none is set
    std::unique_ptr<int[]> first_;     // first column of every row while a pattern is set
};

}  // namespace veltrim
