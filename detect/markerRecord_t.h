#pragma once

#include <Eigen/Core>

namespace veltrim {

// The markers of one frame; the row order is the marker index everywhere.
struct markerRecord_t {
    int num = 0;
    Eigen::MatrixXd loc;     // num by 4: x = row, y = column, z = slice, r (image coordinates)
    Eigen::VectorXd energy;  // num: cylinder energy per marker
    Eigen::VectorXi size;    // num: summed cluster size per marker
};

}  // namespace veltrim
