#pragma once
// The dotted X, Y and Z axes drawn along the edges of the image (display coordinates).

#include <Eigen/Core>

#include <string>

namespace veltrim {

struct AxisDots {
    double gapr = 0, gapc = 0, gapz = 0;  // dot spacing along rows, columns, slices (voxels)
    int nr = 0, nc = 0, nz = 0;           // dots per axis
    Eigen::VectorXd r, c, s;              // axis values: k * gap, the last one exactly the size
    Eigen::MatrixXd loc_r, loc_c, loc_z;  // n x 3 dot positions
    Eigen::MatrixXd label_loc_r, label_loc_c, label_loc_z;  // n x 3 label positions
};

// Axes for an image of imgRows x imgCols pixels and layerPerImg slices (all at least 1). Row dots run
// up the left edge, column dots along the top edge, depth dots rise from the top-right corner.
AxisDots ComputeAxisDots(int imgRows, int imgCols, int layerPerImg);

// A label value in fixed notation with no decimals ("499" for 499.2, "474" for 473.6).
std::string AxisLabel(double value);

}  // namespace veltrim
