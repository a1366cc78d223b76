#pragma once
// Cubature on the unit disk and Gauss-Legendre nodes along the cylinder axis.

#include <Eigen/Core>

namespace veltrim {

class quadrature {
public:
    // Loads the disk rule of the given type (only 6 exists: 57 points) and the 4-point height rule.
    explicit quadrature(int type);

    // Disk rule of the given type into xyArray and weightArray; numDiskPts = its point count.
    // An unknown type leaves an empty rule.
    void LoadDiskParas(int type);

    int numDiskPts = 0;
    int numHeightPts = 0;
    Eigen::Matrix<double, Eigen::Dynamic, 2> xyArray;  // numDiskPts by 2: offsets along x (row), y (column)
    Eigen::VectorXd weightArray;                       // numDiskPts, sum pi
    Eigen::VectorXd heightLocArray;                    // 4 Gauss-Legendre nodes on [-1, 1], ascending
    Eigen::VectorXd heightWeight;                      // 4 weights, sum 2
};

// The one shared rule, quadrature(6), defined with the B-spline model; read-only after start-up.
extern const quadrature quad_;

}  // namespace veltrim
