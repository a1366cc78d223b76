#pragma once

#include <Eigen/Core>

#include <vector>

namespace veltrim {

// One frame: element k is slice z = k, a rows (x) by columns (y) matrix of intensities, [0, 1] after reading.
using image_t = std::vector<Eigen::MatrixXd>;

}  // namespace veltrim
