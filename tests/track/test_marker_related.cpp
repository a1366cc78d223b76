// Per-frame marker records: copies of frame 0, kept later records, zero flow, refusals.
#include "app/GUI.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

namespace veltrim {
namespace {

// Checks how InitializeMarkerRelated fits the per-frame marker data of a GUI to its frame count.
// Both tests build records with Markers, set desiredFrames, make the call and read the resulting
// sizes and values. Different base values, 10 and 11, tell a record copied from frame 0 from one
// that was kept.
markerRecord_t Markers(int n, double base) {
    markerRecord_t rec;
    rec.num = n;
    rec.loc = Eigen::MatrixXd::Constant(n, 4, base);
    rec.energy = Eigen::VectorXd::Constant(n, -0.5);
    rec.size = Eigen::VectorXi::Constant(n, 3);
    return rec;
}

TEST(MarkerRelated, CopiesFrameZeroKeepsLaterRecordsAndZeroesTheFlow) {
    GUI g;
    g.imgRows = 64;
    g.markerRecord = {Markers(3, 10.0), Markers(3, 11.0)};
    g.desiredFrames = 4;
    g.framesLoaded = 4;
    // One old entry of 0.7 goes in, so three all-zero entries afterwards show that earlier flow is
    // overwritten and that four frames give 4 - 1 = 3 pairs.
    g.opticalFlowCorrection.assign(1, Eigen::Matrix<double, -1, 3>::Constant(3, 3, 0.7));
    g.InitializeMarkerRelated();

    ASSERT_EQ(g.markerRecord.size(), 4u);
    EXPECT_EQ(g.markerRecord[1].loc(0, 0), 11.0);  // an existing later record is kept
    EXPECT_EQ(g.markerRecord[2].loc(0, 0), 10.0);
    EXPECT_EQ(g.markerRecord[3].num, 3);
    ASSERT_EQ(g.opticalFlowCorrection.size(), 3u);
    for (const auto& flow : g.opticalFlowCorrection) {
        EXPECT_EQ(flow.rows(), 3);
        EXPECT_TRUE(flow.isZero(0.0));
    }
    ASSERT_EQ(g.markerPointLocArray.size(), 4u);
    EXPECT_EQ(g.markerPointLocArray[3].rows(), 3);

    g.desiredFrames = 1;  // surplus records go, no pair is left
    g.InitializeMarkerRelated();
    EXPECT_EQ(g.markerRecord.size(), 1u);
    EXPECT_TRUE(g.opticalFlowCorrection.empty());
}

TEST(MarkerRelated, RefusesWithoutFramesOrMarkers) {
    test::LogCapture log;
    GUI g;
    g.desiredFrames = 0;
    g.markerRecord = {Markers(2, 5.0)};
    g.InitializeMarkerRelated();
    EXPECT_EQ(g.markerRecord.size(), 1u);
    g.desiredFrames = 3;
    g.markerRecord.clear();
    g.InitializeMarkerRelated();
    EXPECT_TRUE(g.markerRecord.empty());
    int errors = 0;
    // The comparison adds 1 for an error line and 0 otherwise: one refusal for zero frames and one
    // for the empty record list make 2.
    for (const auto& l : log.lines()) errors += l.level == spdlog::level::err;
    EXPECT_EQ(errors, 2);
}

}  // namespace
}  // namespace veltrim
