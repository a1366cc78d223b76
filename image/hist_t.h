#pragma once

#include <Eigen/Core>

namespace veltrim {

// A histogram: bin b covers [minValue + b w, minValue + (b + 1) w), w = (maxValue - minValue) / bins.
struct hist_t {
    Eigen::MatrixXf hist;  // bins by 1, count per bin
    double minValue = 0.0;
    double maxValue = 1.0;
};

}  // namespace veltrim
