/*
 * Smooths each row on its own, dropping the extremes of a window of up to five columns before
 * averaging.
 */
#include "detect/SmoothCurve.h"

#include <algorithm>

namespace veltrim {

void SmoothCurve(const Eigen::MatrixXd& in, Eigen::MatrixXd& out) {
    const Eigen::Index rows = in.rows(), n = in.cols();
    if (&out != &in) out.resize(rows, n);
    for (Eigen::Index row = 0; row < rows; ++row) {
        for (Eigen::Index i = 0; i < n; ++i) {
            const Eigen::Index lo = std::max<Eigen::Index>(i - 2, 0);
            const Eigen::Index hi = std::min<Eigen::Index>(i + 2, n - 1);
            // Makes the divisor the window size less the two dropped values: for n = 10, column 0
            // has three values and divides by 1, column 5 has five and divides by 3.
            const Eigen::Index c = std::max<Eigen::Index>(i, 2);
            double s = 0.0, M = -1.0, m = 1.0;
            for (Eigen::Index k = lo; k <= hi; ++k) {
                const double v = in(row, k);
                s += v;
                M = std::max(M, v);
                m = std::min(m, v);
            }
            out(row, i) = (s - m - M) / static_cast<double>(hi - c + 1);
        }
    }
}

}  // namespace veltrim
