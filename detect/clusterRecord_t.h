#pragma once

#include <Eigen/Core>

namespace veltrim {

// Clusters of stage 5.
struct clusterRecord_t {
    int numCluster = 0;
    Eigen::Matrix<bool, -1, 1> clusterKeep;  // per cluster: kept
    Eigen::Matrix<double, -1, 4> clusterLoc;  // per cluster: mean x, y, z, r (image coordinates)
    Eigen::VectorXd clusterEnergy;            // per cluster: mean energy
    Eigen::VectorXi clusterSize;              // per cluster: number of cylinders
};

}  // namespace veltrim
