#pragma once
// The histogram rules of stages 3 to 5 (bins, edges, out-of-range policy). Bin b of a histogram with
// B bins covers [minValue + b w, minValue + (b + 1) w), w = (maxValue - minValue) / B. Non-finite
// values are never counted. A histogram of no values keeps all counts at 0 and gets the stated
// default edges, so its slider range and threshold line are defined.

#include "image/hist_t.h"

#include <Eigen/Core>

namespace veltrim {

// Edges smallest - 1e-4 and largest + 1e-4 (no values: -1 and 1); every value falls into a bin.
// Grid energies (stage 3) and fitted energies (stage 4).
void MarginHistogram(const Eigen::VectorXd& values, int bins, hist_t& h);

// Fitted energies (stage 5): edges smallest - 1e-4 and 0 (no values: -1 and 0); values outside the
// bins (energies of 0 or more) are not counted.
void CylEnergyHistogram(const Eigen::VectorXd& values, int bins, hist_t& h);

// Fitted radii (stage 5): edges 0 and 12, values outside clamped to the first or last bin.
void CylRadiusHistogram(const Eigen::VectorXd& values, int bins, hist_t& h);

// Cluster sizes in unit area (ClusterSizeInUnitArea, stage 5): edges the smallest and the largest
// value truncated toward zero (no values: 0 and 1); the width uses the integer difference of the
// edges; values outside are clamped to the first or last bin, and every value counts in bin 0 when
// the edges coincide.
void ClusterSizeHistogram(const Eigen::VectorXd& values, int bins, hist_t& h);

}  // namespace veltrim
