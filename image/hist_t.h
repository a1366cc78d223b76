#pragma once

#include <Eigen/Core>

#include <algorithm>
#include <cmath>

namespace veltrim {

// A histogram: bin b covers [minValue + b w, minValue + (b + 1) w), w = (maxValue - minValue) / bins.
struct hist_t {
    Eigen::MatrixXf hist;  // bins by 1, count per bin
    double minValue = 0.0;
    double maxValue = 1.0;
};

// Position of threshold t along the plot of h, (t - minValue) / (maxValue - minValue) clamped to
// [0, 1]; 0 when the edges coincide or t is not a number.
inline float ThresholdFraction(const hist_t& h, double t) {
    const double span = h.maxValue - h.minValue;
    if (!(span != 0.0) || !std::isfinite(span)) return 0.0f;
    const float u = static_cast<float>((t - h.minValue) / span);
    if (!(u == u)) return 0.0f;
    return std::clamp(u, 0.0f, 1.0f);
}

}  // namespace veltrim
