#pragma once
// Display coordinates of the 3D view: pixel (row r, column c, slice s) of an image with imgRows rows
// is centred on x = c + 0.5, y = imgRows - 0.5 - r, z = s; image row 0 lies at the top.

#include <Eigen/Core>

namespace veltrim {

inline Eigen::RowVector3d ImageToDisplay(double row, double col, double slice, int imgRows) {
    return {col + 0.5, imgRows - 0.5 - row, slice};
}

// Inverse of ImageToDisplay: returns (row, column, slice).
inline Eigen::RowVector3d DisplayToImage(double x, double y, double z, int imgRows) {
    return {imgRows - 0.5 - y, x - 0.5, z};
}

// loc  N x (at least 3): row, column, slice per point (image coordinates)
// Returns N x 3 display coordinates.
inline Eigen::MatrixXd ImageToDisplay(const Eigen::MatrixXd& loc, int imgRows) {
    Eigen::MatrixXd P(loc.rows(), 3);
    for (Eigen::Index i = 0; i < loc.rows(); ++i) P.row(i) = ImageToDisplay(loc(i, 0), loc(i, 1), loc(i, 2), imgRows);
    return P;
}

}  // namespace veltrim
