#pragma once

#include <Eigen/Core>

#include <vector>

namespace veltrim {

// Candidates of stages 3 to 5; row i of every field is candidate i.
struct pointRecord_t {
    int numOptim = 0;
    std::vector<bool> cylKeep;    // N: passes the cylinder filter
    Eigen::MatrixXd optimInput;   // N by 5: start x, y, z, r, grid energy (image coordinates)
    Eigen::MatrixXd optimOutput;  // N by 6: fitted x, y, z, r, energy, iterations
};

}  // namespace veltrim
