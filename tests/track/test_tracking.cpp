// The flow sampled at the markers and the tracking through the later frames, headless through the
// GUI methods: rounding, markers outside the volume, refusals, re-created records, zero flow, a flow
// that carries markers beyond the depth search's reach, and a failed frame followed by a good one.
#include "app/GUI.h"
#include "tests/detect/DetectFixture.h"
#include "tests/support/LogCapture.h"
#include "track/OpticalFlow.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>

namespace veltrim {
namespace {

using test::LogCapture;

markerRecord_t Markers(const Eigen::MatrixXd& loc) {
    markerRecord_t rec;
    rec.num = static_cast<int>(loc.rows());
    rec.loc = loc;
    rec.energy = Eigen::VectorXd::Constant(rec.num, -0.5);
    rec.size = Eigen::VectorXi::Constant(rec.num, 4);
    return rec;
}

image_t Random(int rows, int cols, int slices, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    return test::MakeVolume(rows, cols, slices, [&](double, double, double) { return u(rng); });
}

// A GUI holding the given frames, loaded, with frame-0 markers loc (N x 4).
void Hold(GUI& g, std::vector<image_t> frames, const Eigen::MatrixXd& loc) {
    g.imgRows = static_cast<int>(frames[0][0].rows());
    g.imgCols = static_cast<int>(frames[0][0].cols());
    g.layerPerImg = static_cast<int>(frames[0].size());
    g.layerEnd = g.layerPerImg - 1;
    g.desiredFrames = g.framesLoaded = static_cast<int>(frames.size());
    g.imgData = std::move(frames);
    g.bsplv.resize(g.imgData.size());
    g.dcStatus.resize(g.imgData.size());
    g.markerRecord = {Markers(loc)};
    g.InitializeMarkerRelated();
}

int Count(const std::vector<test::CaptureSink::Line>& lines, spdlog::level::level_enum level, const std::string& part) {
    int n = 0;
    for (const auto& l : lines) n += l.level == level && l.text.find(part) != std::string::npos;
    return n;
}

TEST(TrackingFlow, SamplesTheNearestVoxelAndZeroOutsideTheVolume) {
    const image_t a = Random(16, 12, 6, 1), b = Random(16, 12, 6, 2);
    Eigen::MatrixXd loc(5, 4);
    loc << 10.5, 7.49, 3.5, 4,  // rounds to row 11, column 7, slice 4
        -0.6, 3, 2, 4,          // row -1
        3, 11.5, 2, 4,          // column 12 = the column count
        2, 2, 5.6, 4,           // slice 6
        std::nan(""), 2, 2, 4;
    LogCapture log;
    GUI g;
    Hold(g, {a, b}, loc);
    g.opticalFlowAlpha = 0.3;
    g.opticalFlowIter = 4;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.RunOpticalFlow());
    const std::string out = testing::internal::GetCapturedStdout();

    image_t vx, vy, vz;
    OpticalFlow::RunOpticalFlow(a, b, 0.3, 4, vx, vy, vz);
    const Eigen::RowVector3d want(vx[4](11, 7), vy[4](11, 7), vz[4](11, 7));
    ASSERT_EQ(g.opticalFlowCorrection.size(), 1u);
    const auto& flow = g.opticalFlowCorrection[0];
    EXPECT_EQ(flow.row(0), want);
    EXPECT_NE(flow(0, 0), vx[3](10, 7));  // not truncated
    EXPECT_NE(flow(0, 0), vx[4](11, 8));
    for (int j = 1; j < 5; ++j) EXPECT_EQ(flow.row(j), Eigen::RowVector3d::Zero()) << j;

    const auto lines = log.lines();
    for (int j = 1; j < 5; ++j)
        EXPECT_EQ(Count(lines, spdlog::level::warn, "marker " + std::to_string(j) + " of frame 0"), 1) << j;
    EXPECT_EQ(Count(lines, spdlog::level::info, "Optical Flow computed"), 1);
    EXPECT_EQ(out.rfind("Optical Flow from [frame 0] to [frame 1] \n>>>>> flow velocity at marker location >>>>>\n", 0), 0u)
        << out;
    EXPECT_NE(out.find("\n<<<<<<<<<<\n"), std::string::npos);
    EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 2 + 5 + 1);  // two titles, five markers, the end
}

TEST(TrackingFlow, OneFrameHasNoPairAndTrackingOnlyRefreshesTheDisplay) {
    LogCapture log;
    GUI g;
    Eigen::MatrixXd loc(2, 4);
    loc << 5, 6, 2, 4, 7, 8, 3, 4;
    Hold(g, {Random(12, 12, 5, 3)}, loc);
    EXPECT_TRUE(g.opticalFlowCorrection.empty());
    log.lines();
    testing::internal::CaptureStdout();
    EXPECT_TRUE(g.RunOpticalFlow());
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].text, "Optical Flow computed");

    g.markerPointLocArray.clear();
    EXPECT_TRUE(g.OptimizeAllFrames(false));
    EXPECT_EQ(g.markerRecord.size(), 1u);
    EXPECT_EQ(g.markerRecord[0].loc, loc);
    ASSERT_EQ(g.markerPointLocArray.size(), 1u);
    EXPECT_EQ(g.markerPointLocArray[0].rows(), 2);
}

TEST(TrackingFlow, AlphaZeroIsRefusedBeforeAnyWork) {
    for (double alpha : {0.0, std::nan("")}) {
        LogCapture log;
        GUI g;
        Eigen::MatrixXd loc(1, 4);
        loc << 5, 6, 2, 4;
        Hold(g, {Random(10, 10, 4, 4), Random(10, 10, 4, 5)}, loc);
        g.opticalFlowCorrection[0].setConstant(0.7);
        g.opticalFlowAlpha = alpha;
        EXPECT_FALSE(g.RunOpticalFlow());
        EXPECT_TRUE(g.opticalFlowCorrection[0].isConstant(0.7));
        const auto lines = log.lines();
        EXPECT_EQ(Count(lines, spdlog::level::err, "alpha must be a finite number other than 0"), 1);
        EXPECT_EQ(Count(lines, spdlog::level::info, "Optical Flow computed"), 0);
    }
}

// After "Load subsequent frames" alone, after a new frame 0 (stage 5 or 6 again) or with a later
// record of another count, the records and flow matrices are made for the frames actually loaded.
TEST(TrackingFlow, RecreatesRecordsForTheLoadedFrames) {
    Eigen::MatrixXd three(3, 4), two(2, 4);
    three << 4, 4, 2, 3, 6, 5, 2, 3, 5, 7, 2, 3;
    two << 4, 4, 2, 3, 6, 5, 2, 3;
    struct Case {
        const char* name;
        void (*spoil)(GUI&, const Eigen::MatrixXd&);
    };
    const Case cases[] = {
        {"loaded only", [](GUI& g, const Eigen::MatrixXd&) {
             g.markerRecord.resize(1);
             g.opticalFlowCorrection.clear();
             g.desiredFrames = 5;  // the slider moved since the load
         }},
        {"new frame 0", [](GUI& g, const Eigen::MatrixXd& m) { g.markerRecord = {Markers(m)}; }},
        {"short later record", [](GUI& g, const Eigen::MatrixXd& m) { g.markerRecord[2] = Markers(m); }},
    };
    for (const Case& c : cases) {
        for (bool track : {false, true}) {
            LogCapture log;
            GUI g;
            std::vector<image_t> frames(3, test::OneMarkerVolume());
            Hold(g, frames, three);
            const Eigen::MatrixXd& now = std::string(c.name) == "new frame 0" ? two : three;
            c.spoil(g, two);
            if (track) {
                for (int k = 1; k < 3; ++k) g.bsplv[k] = test::OneMarkerSpline();
                g.dcTrialNum = 2;
                g.secondRoundDC = false;
                g.OptimizeAllFrames(false);
            } else {
                EXPECT_TRUE(g.RunOpticalFlow());
            }
            ASSERT_EQ(g.markerRecord.size(), 3u) << c.name;
            for (const markerRecord_t& r : g.markerRecord) EXPECT_EQ(r.num, now.rows()) << c.name;
            ASSERT_EQ(g.opticalFlowCorrection.size(), 2u) << c.name;
            for (const auto& f : g.opticalFlowCorrection) EXPECT_EQ(f.rows(), now.rows()) << c.name;
            EXPECT_EQ(g.markerPointLocArray.size(), 3u);
            EXPECT_EQ(Count(log.lines(), spdlog::level::info, "re-created for the 3 loaded frames"), 1) << c.name;
        }
    }
    // Nothing to start from: refused, nothing read.
    LogCapture log;
    GUI g;
    g.framesLoaded = 2;  // but one frame held
    g.markerRecord = {Markers(three)};
    EXPECT_FALSE(g.RunOpticalFlow());
    EXPECT_FALSE(g.OptimizeAllFrames(false));
    g.framesLoaded = 1;
    g.markerRecord.clear();
    EXPECT_FALSE(g.RunOpticalFlow());
    EXPECT_EQ(Count(log.lines(), spdlog::level::err, "Marker records:"), 3);
}

// Frames of 48 x 48 x 22 voxels holding one marker that moves along path; every depth trial of the
// default search (+-4 slices) stays inside the volume.
struct Moving {
    double x, y, z;
};
std::vector<image_t> MovingMarker(const std::vector<Moving>& path, double radius) {
    std::vector<image_t> frames;
    for (const Moving& m : path) frames.push_back(test::MarkerVolume(48, 48, 22, {{m.x, m.y, m.z, radius}}));
    return frames;
}

void FitLaterFrames(GUI& g) {
    g.bsplv[0] = test::FittedSpline(g.imgData[0]);
    g.bsplineSolverTol = 1e-9;
    ASSERT_TRUE(g.ComputeBsplineForAllFrames());
}

// Flow never computed: every frame starts at the previous one's corrected position, so depth
// changes accumulate frame by frame.
TEST(Tracking, ZeroFlowFollowsTheMarkerByDepthCorrectionAlone) {
    const std::vector<Moving> path = {{20.3, 19.6, 8.0}, {20.6, 19.4, 8.6}, {20.9, 19.1, 9.2}, {21.1, 18.9, 9.8}};
    LogCapture log;
    GUI g;
    Eigen::MatrixXd loc(1, 4);
    loc << 20.3, 19.6, 8.0, 3.5;
    Hold(g, MovingMarker(path, 3.5), loc);
    FitLaterFrames(g);
    EXPECT_TRUE(g.OptimizeAllFrames(false));
    for (std::size_t f = 0; f < path.size(); ++f) {
        const auto row = g.markerRecord[f].loc.row(0);
        EXPECT_NEAR(row(0), path[f].x, 0.15) << "frame " << f;
        EXPECT_NEAR(row(1), path[f].y, 0.15) << "frame " << f;
        EXPECT_NEAR(row(2), path[f].z, 0.25) << "frame " << f;
        ASSERT_EQ(g.dcStatus[f].size(), f == 0 ? 0u : 1u);
        if (f > 0) {
            EXPECT_TRUE(g.dcStatus[f][0] == 0 || g.dcStatus[f][0] == 3) << g.dcStatus[f][0];  // found in range
        }
    }
    EXPECT_EQ(g.markerPointLocArray[3](0, 0), g.markerRecord[3].loc(0, 1) + 0.5);
}

// A move of more than maxXYDisplacement is out of the depth search's reach; with the flow added
// first the search starts next to the marker.
TEST(Tracking, FlowCarriesMarkersBeyondTheSearchReach) {
    const std::vector<Moving> path = {{20.3, 19.6, 8.0}, {25.1, 15.2, 8.3}};
    for (bool withFlow : {false, true}) {
        LogCapture log;
        GUI g;
        Eigen::MatrixXd loc(1, 4);
        loc << 20.3, 19.6, 8.0, 4.0;
        Hold(g, MovingMarker(path, 4.0), loc);
        FitLaterFrames(g);
        if (withFlow) g.opticalFlowCorrection[0].row(0) << 4.6, -4.2, 0.2;
        g.OptimizeAllFrames(false);
        const auto row = g.markerRecord[1].loc.row(0);
        const double err = std::hypot(row(0) - path[1].x, row(1) - path[1].y);
        if (withFlow) {
            EXPECT_LT(err, 0.15);
            EXPECT_NEAR(row(2), path[1].z, 0.25);
        } else {
            EXPECT_GT(err, 2.0);
        }
        EXPECT_EQ(g.markerRecord[0].loc, loc);  // frame 0 never moves
    }
}

// Frame 1's spline cannot hold the marker (too small a volume): its search fails, is reported, and
// frame 2 is still tracked from frame 1's positions.
TEST(Tracking, AFailedFrameIsReportedAndTheNextOneStillTracked) {
    LogCapture log;
    GUI g;
    Eigen::MatrixXd loc(1, 4);
    loc << 20.3, 19.6, 8.0, 4.0;
    std::vector<image_t> frames = MovingMarker({{20.3, 19.6, 8.0}, {20.3, 19.6, 8.0}, {20.7, 19.2, 8.4}}, 4.0);
    frames[1] = test::MarkerVolume(16, 16, 22, {});
    Hold(g, frames, loc);
    FitLaterFrames(g);
    EXPECT_FALSE(g.OptimizeAllFrames(false));
    const auto lines = log.lines();
    EXPECT_EQ(Count(lines, spdlog::level::warn, "Depth search unsuccessful on frame 1. See above for detailed reasons."), 1);
    // Progress for the Log window while the window is blocked: every frame, the failed one too.
    EXPECT_EQ(Count(lines, spdlog::level::info, "Tracking: frame 1 of 2"), 1);
    EXPECT_EQ(Count(lines, spdlog::level::info, "Tracking: frame 2 of 2"), 1);
    EXPECT_EQ(g.dcStatus[1], std::vector<int>{1});
    EXPECT_EQ(g.markerRecord[1].loc.row(0), loc.row(0));  // kept where the flow put it
    ASSERT_EQ(g.dcStatus[2].size(), 1u);
    EXPECT_TRUE(g.dcStatus[2][0] == 0 || g.dcStatus[2][0] == 3) << g.dcStatus[2][0];
    EXPECT_NEAR(g.markerRecord[2].loc(0, 0), 20.7, 0.15);
    EXPECT_NEAR(g.markerRecord[2].loc(0, 1), 19.2, 0.15);
    EXPECT_NEAR(g.markerRecord[2].loc(0, 2), 8.4, 0.25);
}

TEST(Tracking, LaterFrameWithoutSplineIsRefused) {
    LogCapture log;
    GUI g;
    Eigen::MatrixXd loc(1, 4);
    loc << 20.3, 19.6, 8.0, 4.0;
    Hold(g, MovingMarker({{20.3, 19.6, 8.0}, {20.3, 19.6, 8.0}}, 4.0), loc);
    g.markerRecord[1].loc(0, 0) = 21.0;
    EXPECT_FALSE(g.OptimizeAllFrames(false));
    EXPECT_EQ(g.markerRecord[1].loc(0, 0), 21.0);
    EXPECT_EQ(Count(log.lines(), spdlog::level::err, "frame 1 has no B-spline model"), 1);
}

}  // namespace
}  // namespace veltrim
