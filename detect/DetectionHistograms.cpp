/*
 * Turns a vector of values into a hist_t of counts: each public function chooses the edges, Reset
 * writes them beside zeroed bins, and Count then adds the values. The edges must be set before
 * counting, because Count reads minValue and the number of rows from the histogram itself. The
 * functions differ in where their edges come from and in whether a value outside them is dropped
 * or moved to an end bin.
 */
#include "detect/DetectionHistograms.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrim {

namespace {

enum class Outside { Skip, Clamp };

// Smallest and largest finite value; false when there is none.
bool FiniteRange(const Eigen::VectorXd& values, double& lo, double& hi) {
    // Starting from reversed infinities leaves lo > hi when no finite value is met, so the
    // comparison at the end doubles as the test for emptiness.
    lo = std::numeric_limits<double>::infinity();
    hi = -std::numeric_limits<double>::infinity();
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        const double v = values(i);
        if (!std::isfinite(v)) continue;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
    }
    return lo <= hi;
}

void Reset(hist_t& h, int bins, double lo, double hi) {
    h.hist = Eigen::MatrixXf::Zero(std::max(bins, 0), 1);
    h.minValue = lo;
    h.maxValue = hi;
}

// Counts every finite value into bin floor((v - minValue) / w).
void Count(const Eigen::VectorXd& values, double w, Outside outside, hist_t& h) {
    const int bins = static_cast<int>(h.hist.rows());
    if (bins == 0) return;
    for (Eigen::Index i = 0; i < values.size(); ++i) {
        const double v = values(i);
        if (!std::isfinite(v)) continue;
        // Cluster sizes 3.2 and 3.9 both truncate to an edge of 3, which makes the width 0; bin 0
        // is used instead of dividing by it.
        double b = w != 0.0 ? std::floor((v - h.minValue) / w) : 0.0;
        if (!std::isfinite(b)) b = 0.0;
        // The upper edge itself lies outside: with edges 0 and 12 and 24 bins, 12.0 gives b = 24,
        // which Clamp moves to 23 and Skip drops.
        if (b < 0.0 || b >= bins) {
            if (outside == Outside::Skip) continue;
            b = b < 0.0 ? 0.0 : bins - 1;
        }
        h.hist(static_cast<Eigen::Index>(b), 0) += 1.0f;
    }
}

}  // namespace

void MarginHistogram(const Eigen::VectorXd& values, int bins, hist_t& h) {
    double lo, hi;
    if (!FiniteRange(values, lo, hi)) return Reset(h, bins, -1.0, 1.0);
    Reset(h, bins, lo - 1e-4, hi + 1e-4);
    // The margins keep every value inside; Clamp only guards the last rounding step.
    Count(values, (h.maxValue - h.minValue) / bins, Outside::Clamp, h);
}

void CylEnergyHistogram(const Eigen::VectorXd& values, int bins, hist_t& h) {
    double lo, hi;
    if (!FiniteRange(values, lo, hi)) return Reset(h, bins, -1.0, 0.0);
    Reset(h, bins, lo - 1e-4, 0.0);
    Count(values, (h.maxValue - h.minValue) / bins, Outside::Skip, h);
}

void CylRadiusHistogram(const Eigen::VectorXd& values, int bins, hist_t& h) {
    Reset(h, bins, 0.0, 12.0);
    Count(values, 12.0 / bins, Outside::Clamp, h);
}

void ClusterSizeHistogram(const Eigen::VectorXd& values, int bins, hist_t& h) {
    double lo, hi;
    if (!FiniteRange(values, lo, hi)) return Reset(h, bins, 0.0, 1.0);
    // Sizes 1.7 and 5.4 give edges 1 and 5; with 4 bins, 5.4 falls in bin 4 and is clamped to 3.
    const double tlo = std::trunc(lo), thi = std::trunc(hi);
    Reset(h, bins, tlo, thi);
    Count(values, (thi - tlo) / bins, Outside::Clamp, h);
}

}  // namespace veltrim
