/*
 * Checks the edges and bin counts that four histogram builders write into a hist_t, and the place
 * ThresholdFraction gives a threshold between those edges. The builders differ in how they choose
 * edges and treat values beyond them. One hist_t is often refilled by several calls, so each call
 * has to replace the edges and counts of the one before.
 */
#include "detect/DetectionHistograms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace veltrim;

namespace {

Eigen::VectorXd V(std::initializer_list<double> v) {
    Eigen::VectorXd out(static_cast<Eigen::Index>(v.size()));
    Eigen::Index i = 0;
    for (double x : v) out(i++) = x;
    return out;
}

}  // namespace

// The bin width is 0.8002 / 50 = 0.016004. The value -0.1 lies 0.4001 above the lower edge, right
// on the border of bins 24 and 25, so only the sum covers it.
TEST(DetectionHistograms, MarginsKeepEveryValueInside) {
    hist_t h;
    MarginHistogram(V({-0.5, -0.1, 0.3, 0.3}), 50, h);
    EXPECT_DOUBLE_EQ(h.minValue, -0.5 - 1e-4);
    EXPECT_DOUBLE_EQ(h.maxValue, 0.3 + 1e-4);
    ASSERT_EQ(h.hist.rows(), 50);
    EXPECT_EQ(h.hist.sum(), 4.0f);
    EXPECT_EQ(h.hist(0), 1.0f);
    EXPECT_EQ(h.hist(49), 2.0f);
    // All equal: one bin near the middle.
    MarginHistogram(V({0.25, 0.25, 0.25}), 50, h);
    EXPECT_EQ(h.hist(25), 3.0f);
    EXPECT_EQ(h.hist.sum(), 3.0f);
    // Zeros of not-yet-fitted rows fall into bin 25 of 50 as well.
    MarginHistogram(Eigen::VectorXd::Zero(7), 50, h);
    EXPECT_EQ(h.hist(25), 7.0f);
}

TEST(DetectionHistograms, NoValuesGiveDefinedEdges) {
    hist_t h;
    // A NaN left in the edge shows whether the empty case really writes it.
    h.minValue = std::numeric_limits<double>::quiet_NaN();
    MarginHistogram(Eigen::VectorXd(0), 50, h);
    EXPECT_EQ(h.hist, Eigen::MatrixXf::Zero(50, 1));
    EXPECT_EQ(h.minValue, -1.0);
    EXPECT_EQ(h.maxValue, 1.0);
    CylEnergyHistogram(Eigen::VectorXd(0), 50, h);
    EXPECT_EQ(h.minValue, -1.0);
    EXPECT_EQ(h.maxValue, 0.0);
    ClusterSizeHistogram(Eigen::VectorXd(0), 50, h);
    EXPECT_EQ(h.minValue, 0.0);
    EXPECT_EQ(h.maxValue, 1.0);
    // Values that are not numbers count as none.
    MarginHistogram(V({std::nan(""), std::numeric_limits<double>::infinity()}), 50, h);
    EXPECT_EQ(h.hist.sum(), 0.0f);
    EXPECT_EQ(h.minValue, -1.0);
}

TEST(DetectionHistograms, CylinderVariants) {
    hist_t h;
    // Energies: edges smallest - 1e-4 and 0; energies of 0 or more are not counted.
    CylEnergyHistogram(V({-0.4, -0.2, 0.0, 1.0}), 50, h);
    EXPECT_DOUBLE_EQ(h.minValue, -0.4 - 1e-4);
    EXPECT_EQ(h.maxValue, 0.0);
    EXPECT_EQ(h.hist.sum(), 2.0f);
    EXPECT_EQ(h.hist(0), 1.0f);
    // Radii: fixed 0 .. 12, clamped.
    CylRadiusHistogram(V({-1.0, 0.1, 6.0, 11.99, 30.0}), 50, h);
    // Bins are 0.24 wide: 0.1 joins the clamped -1.0 in bin 0, 6.0 starts bin 25, and 11.99 joins
    // the clamped 30.0 in bin 49.
    EXPECT_EQ(h.minValue, 0.0);
    EXPECT_EQ(h.maxValue, 12.0);
    EXPECT_EQ(h.hist(0), 2.0f);
    EXPECT_EQ(h.hist(25), 1.0f);
    EXPECT_EQ(h.hist(49), 2.0f);
    // Cluster size / r^2: truncated edges, clamped; coinciding edges put everything into bin 0.
    ClusterSizeHistogram(V({0.7, 1.5, 3.9}), 50, h);
    EXPECT_EQ(h.minValue, 0.0);
    EXPECT_EQ(h.maxValue, 3.0);
    EXPECT_EQ(h.hist(0), 0.0f);
    EXPECT_EQ(h.hist(11), 1.0f);  // 0.7 / (3 / 50) = 11.7
    EXPECT_EQ(h.hist(25), 1.0f);
    EXPECT_EQ(h.hist(49), 1.0f);  // 3.9 beyond the upper edge
    ClusterSizeHistogram(V({1.2, 1.9}), 50, h);
    EXPECT_EQ(h.minValue, 1.0);
    EXPECT_EQ(h.maxValue, 1.0);
    EXPECT_EQ(h.hist(0), 2.0f);
}

TEST(DetectionHistograms, ThresholdLinePosition) {
    hist_t h;
    h.minValue = -1.0;
    h.maxValue = 1.0;
    // (0.5 + 1) / 2 = 0.75. Thresholds beyond the edges clamp to 0 or 1; NaN and edges that
    // coincide give 0.
    EXPECT_FLOAT_EQ(ThresholdFraction(h, 0.5), 0.75f);
    EXPECT_EQ(ThresholdFraction(h, -3.0), 0.0f);
    EXPECT_EQ(ThresholdFraction(h, 3.0), 1.0f);
    EXPECT_EQ(ThresholdFraction(h, std::nan("")), 0.0f);
    h.maxValue = -1.0;
    EXPECT_EQ(ThresholdFraction(h, 0.0), 0.0f);
}
