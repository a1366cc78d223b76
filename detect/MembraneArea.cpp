/*
 * Decides from a ring of voxels in one slice whether a cylinder lies in bright material.
 * InMembraneArea places the ring and Brighter checks the bounds of each voxel before reading it,
 * so positions near the border need no special case.
 */
#include "detect/MembraneArea.h"

#include <cmath>

namespace veltrim {

namespace {

// Whether voxel (row, col) of the slice, indices truncated toward zero, exists and is brighter than thres.
bool Brighter(const Eigen::MatrixXd& slice, double row, double col, double thres) {
    const double r = std::trunc(row), c = std::trunc(col);
    // Compared as doubles before the cast, which also rejects NaN. An index of -0.4 truncates to
    // zero and counts as inside.
    if (!(r >= 0.0 && r < static_cast<double>(slice.rows()) && c >= 0.0 && c < static_cast<double>(slice.cols())))
        return false;
    return slice(static_cast<Eigen::Index>(r), static_cast<Eigen::Index>(c)) > thres;
}

}  // namespace

bool InMembraneArea(const image_t& img, double thres, double x, double y, double z, double r) {
    const double a = std::round(1.2 * r);
    const double b = std::round(0.85 * r);
    const double s = std::round(z + 1.25);
    if (!(s >= 0.0 && s < static_cast<double>(img.size()))) return false;
    const Eigen::MatrixXd& slice = img[static_cast<std::size_t>(s)];

    // For r = 4 the offsets are a = 5 and b = 3, so diagonal samples lie about 4.2 away.
    const double rows[8] = {x - b, x - a, x - b, x, x + b, x + a, x + b, x};
    const double cols[8] = {y - b, y, y + b, y + a, y + b, y, y - b, y - a};
    int count = 0;
    for (int k = 0; k < 8; ++k)
        if (Brighter(slice, rows[k], cols[k], thres)) ++count;
    return count > 6;
}

}  // namespace veltrim
