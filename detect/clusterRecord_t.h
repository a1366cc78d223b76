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
    // Image area (pixels^2) per grid start of the grid search behind the clusters, gap row x gap col:
    // a cluster's size counts fitted starts, so size x gridCellArea is the marker's area covered.
    double gridCellArea = 1.0;
};

}  // namespace veltrim
