#pragma once
// Trimmed moving average of energy curves (rows: markers, columns: trials at increasing depth).

#include <Eigen/Core>

namespace veltrim {

// out(r, i) = (s - m - M) / (hi - max(i, 2) + 1) over the window lo = max(i - 2, 0) .. hi =
// min(i + 2, n - 1) of row r, with s the window sum, M = max(window, -1), m = min(window, 1): for
// n >= 3 the window mean without its largest and smallest value; for one column the value clamped to
// [-1, 1]. Columns go left to right and are written at once, so with out and in the same matrix the
// window of column i already holds the new columns i - 2 and i - 1.
void SmoothCurve(const Eigen::MatrixXd& in, Eigen::MatrixXd& out);

}  // namespace veltrim
