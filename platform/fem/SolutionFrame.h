#pragma once
// One intermediate solution of a nonlinear solve: an accepted Newton iterate.

#include <Eigen/Core>

#include <string>

namespace veltrim::fem {

struct SolutionFrame {
    std::string name;          // "step_<k>", k counting the frames of one solve from 0
    double load = 1.0;         // fraction of the prescribed boundary displacement reached
    int iteration = 0;         // Newton iteration at that load (0: the predictor)
    double energy = 0;         // stored elastic energy (unit of E times length cubed)
    double residual = 0;       // norm of the forces on the free unknowns
    Eigen::MatrixXd solution;  // 3 #nodes x 1 displacement, node-major
};

}  // namespace veltrim::fem
