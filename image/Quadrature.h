#pragma once
// Cubature on the unit disk and Gauss-Legendre nodes along the cylinder axis.

#include <Eigen/Core>

namespace veltrim {

class quadrature {
public:
    quadrature();

    int numDiskPts = 57;
    int numHeightPts = 4;
    Eigen::Matrix<double, Eigen::Dynamic, 2> xyArray;  // numDiskPts by 2: offsets along x (row), y (column)
    Eigen::VectorXd weightArray;                       // numDiskPts, sum pi
    Eigen::VectorXd heightLocArray;                    // 4 Gauss-Legendre nodes on [-1, 1], ascending
    Eigen::VectorXd heightWeight;                      // 4 weights, sum 2
};

// The one shared rule.
extern const quadrature quad_;

}  // namespace veltrim
