// The stage 3 to 5 methods of GUI, headless: inputs that cannot be searched, failing fits, the
// filter cache, histogram edges, mouse picks, and the depth correction's guards.
#include "app/GUI.h"
#include "detect/CandidateVersion.h"
#include "detect/Cluster.h"
#include "detect/GridSearch.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/detect/DetectFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/StartWorkerThreads.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrim {
namespace {

using test::LogCapture;

// A GUI holding the one-marker volume and its spline as frame 0 (48 x 48 x 14).
void UseOneMarkerFrame(GUI& g) {
    g.imgData[0] = test::OneMarkerVolume();
    g.bsplv[0] = test::OneMarkerSpline();
    g.imgRows = 48;
    g.imgCols = 48;
    g.layerPerImg = 14;
    g.layerEnd = 13;
    g.membraneThres = 0.5;
}

std::vector<std::string> Texts(const std::vector<test::CaptureSink::Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines) out.push_back(l.text);
    return out;
}

int CountPrefix(const std::vector<test::CaptureSink::Line>& lines, spdlog::level::level_enum level,
                const std::string& prefix) {
    int n = 0;
    for (const auto& l : lines) n += l.level == level && l.text.rfind(prefix, 0) == 0;
    return n;
}

// Candidates from hand-made samples: rows (x, y, z, r) with energies e.
void SetCandidates(GUI& g, const Eigen::MatrixXd& samples, const Eigen::VectorXd& e) {
    g.sampleInput = samples;
    g.sampleOutput = e;
    g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
}

TEST(DetectGui, GridSearchLogsAndSelects) {
    LogCapture log;
    GUI g;
    UseOneMarkerFrame(g);
    g.gapX = g.gapY = 2.0;
    log.lines();  // the spline fit and the logger set-up
    ASSERT_TRUE(g.GridSearch());
    g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
    g.UpdatePromisingPointLoc();
    g.UpdateGridEnergyHist();
    ASSERT_GT(g.sampleInput.rows(), 0);
    EXPECT_EQ(g.sampleOutput.rows(), g.sampleInput.rows());
    ASSERT_GT(g.pointRecord.numOptim, 0);
    EXPECT_EQ(g.promisingPointLoc.rows(), g.pointRecord.numOptim);
    EXPECT_EQ(g.promisingPointLoc(0, 0), g.pointRecord.optimInput(0, 1) + 0.5);
    EXPECT_EQ(g.promisingPointLoc(0, 1), 47.5 - g.pointRecord.optimInput(0, 0));
    const std::vector<std::string> t = Texts(log.lines());
    const std::vector<std::string> want = {
        "Grid search samples prepared...",
        "gapX = 2.00  gapY = 2.00  gapZ = 1.00",
        "Calculated rArray = [ 3 4 5 6 ]",
        ">>>>>>>>>> Before grid search >>>>>>>>>>",
        "Grid search #points = " + std::to_string(g.sampleInput.rows()),
        "<<<<<<<<<< After grid search <<<<<<<<<<",
        "   [Visualization] Grid search promising points updated: total number = " +
            std::to_string(g.pointRecord.numOptim),
    };
    EXPECT_EQ(t, want);
    EXPECT_LT(g.gridEnergyHist.minValue, g.gridEnergyHist.maxValue);
    EXPECT_EQ(g.gridEnergyHist.hist.sum(), static_cast<float>(g.sampleOutput.rows()));
}

TEST(DetectGui, GridSearchRefusesInputsThatCannotBeSearched) {
    struct Case {
        double gapX, gapZ, rMin, rMax, rGap;
    };
    for (const Case c : {Case{0, 1, 3, 6, 1}, Case{-1, 1, 3, 6, 1}, Case{1, 0, 3, 6, 1}, Case{1, 1, 3, 6, 0},
                         Case{1, 1, 3, 6, -1}, Case{1, 1, 6, 3, 1}}) {
        LogCapture log;
        GUI g;
        UseOneMarkerFrame(g);
        g.sampleInput = Eigen::MatrixXd::Constant(2, 4, 7.0);
        g.gapX = c.gapX;
        g.gapZ = c.gapZ;
        g.rMin = c.rMin;
        g.rMax = c.rMax;
        g.rGap = c.rGap;
        EXPECT_FALSE(g.GridSearch());
        EXPECT_EQ(g.sampleInput, Eigen::MatrixXd::Constant(2, 4, 7.0));  // nothing changed
        EXPECT_EQ(g.sampleGapX, 1.0);
        EXPECT_EQ(CountPrefix(log.lines(), spdlog::level::err, "Grid search refused: "), 1);
    }
}

// A grid the point limit lets through but memory does not (an address-space limit here) is refused
// instead of ending the program, and the earlier samples stay.
TEST(DetectGui, GridSearchThatRunsOutOfMemoryIsRefused) {
    VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS();
    LogCapture log;
    GUI g;
    UseOneMarkerFrame(g);
    g.skipMembraneCheck = true;
    g.gapX = g.gapY = 0.02;  // 2400 x 2400 x 140 positions, one radius: under the point limit
    g.gapZ = 0.1;
    g.rMin = g.rMax = 3.0;
    g.sampleInput = Eigen::MatrixXd::Constant(2, 4, 7.0);
    test::StartWorkerThreads();
    test::AddressSpaceLimit limit(256.0 * 1024 * 1024);
    if (!limit.active()) GTEST_SKIP() << "cannot lower the address-space limit";
    const bool searched = g.GridSearch();
    limit.release();
    EXPECT_FALSE(searched);
    EXPECT_FALSE(g.stage3Done);
    EXPECT_EQ(g.sampleInput, Eigen::MatrixXd::Constant(2, 4, 7.0));
    EXPECT_EQ(CountPrefix(log.lines(), spdlog::level::err, "Grid search refused: out of memory"), 1);
}

TEST(DetectGui, FirstEntryOfStageThreeSetsGapsAndTheMembraneThreshold) {
    struct Case {
        int rows, cols;
        double gapX, gapY;
    };
    const double cap = kLargeSliceGridGap;
    for (const Case c : {Case{512, 110, 5.12, 1.1}, Case{100, 101, 1.0, 1.01}, Case{100, 120, 1.0, 1.2},
                         Case{512, 512, 5.12, 5.12}, Case{1024, 1024, cap, cap}, Case{2048, 2048, cap, cap},
                         Case{2048, 300, cap, 3.0}, Case{90, 1500, 1.0, cap}}) {
        LogCapture log;
        test::HeadlessImGui imgui;
        GUI g;
        test::SetUpLayers(g);
        UseOneMarkerFrame(g);
        g.imgRows = c.rows;
        g.imgCols = c.cols;
        g.membraneThres = 0.0;
        g.stage3Entered = true;
        log.lines();
        imgui.frame([&] { g.DrawStage3(); });
        EXPECT_FALSE(g.stage3Entered);
        EXPECT_DOUBLE_EQ(g.gapX, c.gapX) << c.rows << " x " << c.cols;
        EXPECT_DOUBLE_EQ(g.gapY, c.gapY) << c.rows << " x " << c.cols;
        EXPECT_EQ(g.gapZ, 1.0);
        EXPECT_EQ(g.membraneThres, 0.8);  // the layer's brightness is the 0.85 quantile here
        // Gaps above the smallest default radius (3) are reported on entry.
        const int warned = c.gapX > 3.0 || c.gapY > 3.0;
        EXPECT_EQ(CountPrefix(log.lines(), spdlog::level::warn, "Grid gaps"), warned) << c.rows << " x " << c.cols;
        // The next drawing prepares nothing again: a gap edited in the panel stays.
        g.gapX = 7.0;
        imgui.frame([&] { g.DrawStage3(); });
        EXPECT_EQ(g.gapX, 7.0);
    }
}

// Gaps above the smallest radius searched are reported on entry (each entry) and at each grid
// search, which still runs.
TEST(DetectGui, CoarseGapsAreReportedOnEntryAndAtTheSearch) {
    LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    UseOneMarkerFrame(g);
    g.imgRows = 150;
    g.imgCols = 1024;
    g.rMin = 1.2;  // kept from an earlier visit of stage 3
    log.lines();
    g.SetGridSearchDefaults();
    std::vector<test::CaptureSink::Line> lines = log.lines();
    ASSERT_EQ(CountPrefix(lines, spdlog::level::warn, "Grid gaps"), 1);
    EXPECT_EQ(lines.back().text,
              "Grid gaps (row 1.50, col 4.50) exceed the smallest radius searched (1.20): markers of about that "
              "radius can fall between the grid points and be missed.");

    g.imgRows = g.imgCols = 48;
    g.membraneThres = 0.5;
    g.rMin = 3.0;
    g.gapX = 2.0;
    g.gapY = 6.0;  // set by the user
    ASSERT_TRUE(g.GridSearch());
    lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front().level, spdlog::level::warn);  // before the search's own lines
    EXPECT_EQ(lines.front().text.rfind("Grid gaps (row 2.00, col 6.00)", 0), 0u) << lines.front().text;
    EXPECT_EQ(CountPrefix(lines, spdlog::level::warn, "Grid gaps"), 1);
    EXPECT_GT(g.sampleInput.rows(), 0);

    g.gapY = 2.0;
    ASSERT_TRUE(g.GridSearch());
    EXPECT_EQ(CountPrefix(log.lines(), spdlog::level::warn, "Grid gaps"), 0);
}

TEST(DetectGui, PanelsDrawBeforeAnyResult) {
    // Histograms without values have defined edges: the sliders and threshold lines can be drawn.
    LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.UpdateGridEnergyHist();
    EXPECT_EQ(g.gridEnergyHist.minValue, -1.0);
    EXPECT_EQ(g.gridEnergyHist.maxValue, 1.0);
    g.stage5Entered = true;
    for (int stage : {3, 4, 5}) {
        g.stage = stage;
        imgui.frame([&] { g.DrawVeltrimPanel(); });
    }
    for (const hist_t* h : {&g.gridEnergyHist, &g.optimEnergyHist, &g.cylEnergyHist, &g.cylRadiusHist, &g.cylIterHist,
                            &g.clusterSizeHist}) {
        EXPECT_TRUE(std::isfinite(h->minValue));
        EXPECT_TRUE(std::isfinite(h->maxValue));
        EXPECT_EQ(h->hist.rows(), 50);
    }
}

TEST(DetectGui, OptimizationWithRefusedParametersKeepsEveryStartPoint) {
    struct Case {
        double epsilon, maxIter;
    };
    for (const Case c : {Case{-1e-4, 50}, Case{1e-4, -3}, Case{std::nan(""), 50}}) {
        LogCapture log;
        GUI g;
        UseOneMarkerFrame(g);
        Eigen::MatrixXd s(3, 4);
        s << 20, 20, 5, 4, 18, 21, 4, 3, 2, 20, 5, 3;
        SetCandidates(g, s, Eigen::VectorXd::Constant(3, -0.2));
        g.bfgsEpsilon = c.epsilon;
        g.bfgsMaxIter = c.maxIter;
        ASSERT_NO_THROW(g.Optimization());
        for (int i = 0; i < 3; ++i) {
            Eigen::RowVectorXd want(6);
            want << s(i, 0), s(i, 1), s(i, 2), s(i, 3), 1.0, 0.0;
            EXPECT_EQ(g.pointRecord.optimOutput.row(i), want);
        }
        EXPECT_EQ(CountPrefix(log.lines(), spdlog::level::warn, "   [Optimization] 3 of 3 fits failed"), 1);
        // The cylinder filter rejects them all.
        g.CylinderFilter();
        EXPECT_EQ(g.pointRecord.cylKeep, std::vector<bool>(3, false));
    }
}

TEST(DetectGui, OptimizationCountsLineSearchFailuresInOneWarning) {
    // Starts around the marker on a spline that is not a number at high rows: the line search fails
    // there. Each such row is its start point with energy 1.0 and a positive iteration count; one
    // warning counts them.
    LogCapture log;
    GUI g;
    UseOneMarkerFrame(g);
    g.bsplv[0] = test::PoisonedSpline(test::OneMarkerSpline(), 0.6);
    std::vector<Eigen::RowVector4d> rows;
    for (double x = 14; x <= 26; x += 2)
        for (double y = 14; y <= 26; y += 2)
            for (double r : {3.0, 4.0, 5.0}) rows.emplace_back(x, y, 4.0, r);
    Eigen::MatrixXd s(static_cast<Eigen::Index>(rows.size()), 4);
    for (std::size_t i = 0; i < rows.size(); ++i) s.row(static_cast<Eigen::Index>(i)) = rows[i];
    SetCandidates(g, s, Eigen::VectorXd::Constant(s.rows(), -0.2));
    log.lines();
    ASSERT_NO_THROW(g.Optimization());
    int failed = 0;
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        const auto out = g.pointRecord.optimOutput.row(i);
        if (out(4) != 1.0) continue;  // every start is valid: 1.0 means the minimiser failed
        ++failed;
        EXPECT_EQ(out.head(4), s.row(i)) << "candidate " << i;
        EXPECT_GE(out(5), 1.0) << "candidate " << i;
    }
    ASSERT_GT(failed, 0) << "the fixture should make some fits fail";
    const auto lines = log.lines();
    EXPECT_EQ(CountPrefix(lines, spdlog::level::warn, "   [Optimization] "), 1);
    EXPECT_EQ(CountPrefix(lines, spdlog::level::warn,
                          "   [Optimization] " + std::to_string(failed) + " of " + std::to_string(s.rows()) +
                              " fits failed in the minimiser"),
              1);
}

TEST(DetectGui, OptimizationFitsAndLogs) {
    LogCapture log;
    GUI g;
    UseOneMarkerFrame(g);
    Eigen::MatrixXd s(2, 4);
    s << 2, 20, 5, 3,  // invalid start
        20, 20, 5, 4;
    SetCandidates(g, s, Eigen::VectorXd::Constant(2, -0.2));
    g.bfgsMaxIter = 50.9;
    log.lines();
    g.Optimization();
    g.UpdateOptimPointLoc();
    g.UpdateOptimEnergyHist();
    EXPECT_EQ(g.pointRecord.optimOutput.row(0), (Eigen::RowVectorXd(6) << 2, 20, 5, 3, 1.0, 1.0).finished());
    EXPECT_LE(g.pointRecord.optimOutput(1, 5), 50.0);
    EXPECT_EQ(g.pointRecord.optimOutput(1, 2), 5.0);  // z is not fitted
    EXPECT_EQ(g.optimPointLoc.rows(), 2);
    EXPECT_EQ(g.optimEnergyHist.hist.sum(), 2.0f);
    const std::vector<std::string> t = Texts(log.lines());
    ASSERT_GE(t.size(), 3u);
    EXPECT_EQ(t[0], "Optimization #starting points = 2");
    EXPECT_EQ(t[1], ">>>>>>>>>> Before optimization >>>>>>>>>>");
    EXPECT_EQ(t[2], "<<<<<<<<<< After optimization <<<<<<<<<<");

    // No candidates: nothing is fitted and the points of the last run stay.
    SetCandidates(g, s, Eigen::VectorXd::Constant(2, 0.5));
    g.Optimization();
    g.UpdateOptimPointLoc();
    g.UpdateOptimEnergyHist();
    EXPECT_EQ(g.optimPointLoc.rows(), 2);
    EXPECT_EQ(g.optimEnergyHist.hist.sum(), 0.0f);
}

TEST(DetectGui, ClusterFiltersAgainWhenTheCandidatesChanged) {
    LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    UseOneMarkerFrame(g);
    g.skipMembraneCheck = true;
    Eigen::MatrixXd s = Eigen::MatrixXd::Zero(9, 4);
    s.col(3).setConstant(3.0);
    SetCandidates(g, s, Eigen::VectorXd::Constant(9, -0.2));
    // Nine fitted cylinders of radius 3 at one spot: one cluster of size / r^2 = 1.
    for (int i = 0; i < 9; ++i) g.pointRecord.optimOutput.row(i) << 20 + 0.001 * i, 20, 5, 3, -0.4, 6;
    g.stage = 5;
    imgui.frame([&] { g.DrawStage5(); });  // the display filters
    EXPECT_EQ(g.pointRecord.cylKeep, std::vector<bool>(9, true));
    g.Cluster();
    ASSERT_EQ(g.clusterRecord.numCluster, 1);
    g.ClusterFilter();
    EXPECT_TRUE(g.clusterRecord.clusterKeep(0));  // 9 / 3^2 = 1 >= 1

    // A new selection rewrites the rows (zeros, cylKeep all true); with unchanged thresholds the
    // display filter must still run again, and so must "Cluster" while the display is off.
    SetCandidates(g, s, Eigen::VectorXd::Constant(9, -0.3));
    EXPECT_EQ(g.pointRecord.cylKeep, std::vector<bool>(9, true));
    g.showCylFilterResult = false;
    g.Cluster();
    EXPECT_EQ(g.pointRecord.cylKeep, std::vector<bool>(9, false));  // energies 0 are not below -0.1
    EXPECT_EQ(g.clusterRecord.numCluster, 0);
    SetCandidates(g, s, Eigen::VectorXd::Constant(9, -0.3));
    g.showCylFilterResult = true;
    imgui.frame([&] { g.DrawStage5(); });
    EXPECT_EQ(g.pointRecord.cylKeep, std::vector<bool>(9, false));
    EXPECT_TRUE(CandidateVersionOf(g.pointRecord).upToDate());
}

// The size filter counts fitted grid starts per cluster; it measures them per unit area of the grid
// that was searched, so one marker gets about the same figure at every grid density, and a gap edited
// after the search does not change the figure of its clusters.
TEST(DetectGui, ClusterSizeIsMeasuredPerUnitAreaOfTheSearchedGrid) {
    LogCapture log;
    struct Case {
        double gapX, gapY;
    };
    double figure[3] = {0, 0, 0};
    int size[3] = {0, 0, 0};
    int c = 0;
    for (const Case gaps : {Case{1.0, 1.0}, Case{2.0, 2.0}, Case{1.6, 1.76}}) {
        GUI g;
        UseOneMarkerFrame(g);
        g.gapX = gaps.gapX;
        g.gapY = gaps.gapY;
        ASSERT_TRUE(g.GridSearch());
        EXPECT_EQ(g.sampleGapX, gaps.gapX);
        EXPECT_EQ(g.sampleGapY, gaps.gapY);
        g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
        g.Optimization();
        g.gapX = g.gapY = 5.0;  // edited after the search: not the grid of these candidates
        g.CylinderFilter();
        g.Cluster();
        EXPECT_DOUBLE_EQ(g.clusterRecord.gridCellArea, gaps.gapX * gaps.gapY);
        g.UpdateClusterSizeHist();
        g.clusterSizeThres = 3.0f;
        g.ClusterFilter();
        // The largest cluster of the marker (one cluster per slice).
        int best = -1;
        for (int k = 0; k < g.clusterRecord.numCluster; ++k)
            if (best < 0 || g.clusterRecord.clusterSize(k) > g.clusterRecord.clusterSize(best)) best = k;
        ASSERT_GE(best, 0);
        size[c] = g.clusterRecord.clusterSize(best);
        figure[c] = ClusterSizeInUnitArea(g.clusterRecord, best);
        // About 6 at every density (about 106 starts of radius 4.24 at gaps of 1); size / r^2 alone
        // would drop the marker below 3 at the coarser grids.
        EXPECT_TRUE(g.clusterRecord.clusterKeep(best)) << gaps.gapX << " x " << gaps.gapY;
        EXPECT_GE(g.clusterSizeHist.maxValue, 5.0) << gaps.gapX << " x " << gaps.gapY;
        ++c;
    }
    EXPECT_LT(2 * size[1], size[0]);  // the count itself follows the grid density
    for (int k = 1; k < 3; ++k) EXPECT_NEAR(figure[k], figure[0], 0.15 * figure[0]) << "grid " << k;
}

TEST(DetectGui, NewFitsAreFilteredAgain) {
    // Fits with unchanged thresholds: the display filter and "Cluster" must not keep the result of
    // the rows as they were before the fits.
    LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    UseOneMarkerFrame(g);
    g.skipMembraneCheck = true;
    Eigen::MatrixXd s(4, 4);
    s << 20, 20, 5, 4, 21, 19, 5, 4, 19, 20, 5, 4, 20, 21, 5, 3;
    SetCandidates(g, s, Eigen::VectorXd::Constant(4, -0.2));
    g.stage = 5;
    imgui.frame([&] { g.DrawStage5(); });
    EXPECT_EQ(g.pointRecord.cylKeep, std::vector<bool>(4, false));  // rows of zeros before the fits

    g.Optimization();
    imgui.frame([&] { g.DrawStage5(); });
    int kept = 0;
    for (int i = 0; i < 4; ++i) {
        const bool pass = g.pointRecord.optimOutput(i, 4) < -0.1 && g.pointRecord.optimOutput(i, 3) < 6.0 &&
                          g.pointRecord.optimOutput(i, 5) < 50;
        EXPECT_EQ(g.pointRecord.cylKeep[static_cast<std::size_t>(i)], pass) << "candidate " << i;
        kept += pass;
    }
    ASSERT_GT(kept, 0);
    EXPECT_EQ(g.cylPointLoc.rows(), kept);

    // The same with the display off: "Cluster" filters first.
    SetCandidates(g, s, Eigen::VectorXd::Constant(4, -0.2));
    g.pointRecord.cylKeep.assign(4, false);
    CandidateVersion& v = CandidateVersionOf(g.pointRecord);
    v.filtered = v.changed;  // as if filtered before the fits
    g.showCylFilterResult = false;
    g.Optimization();
    g.Cluster();
    int alive = 0;
    for (bool k : g.pointRecord.cylKeep) alive += k;
    EXPECT_EQ(alive, kept);
    EXPECT_GE(g.clusterRecord.numCluster, 1);
}

TEST(DetectGui, CylinderFilterBounds) {
    LogCapture log;
    GUI g;
    UseOneMarkerFrame(g);
    Eigen::MatrixXd s(5, 4);
    s << 20, 20, 5, 4, 20, 20, 5, 4, 20, 20, 5, 4, 20, 20, 5, 4, 1, 1, 5, 4;  // the last start is off the layer ring
    SetCandidates(g, s, Eigen::VectorXd::Constant(5, -0.2));
    g.pointRecord.optimOutput << 20, 20, 5, 4, static_cast<double>(-0.1f), 6,  // energy equal to the bound
        20, 20, 5, 6, -0.3, 6,                                                  // radius equal to the bound
        20, 20, 5, 4, -0.3, 50,                                                 // stopped by the limit
        20, 20, 5, 4, -0.3, 49,                                                 // kept
        20, 20, 5, 4, -0.3, 6;  // membrane test at the start point fails
    g.CylinderFilter();
    EXPECT_EQ(g.pointRecord.cylKeep, std::vector<bool>({false, false, false, true, false}));
    g.skipMembraneCheck = true;
    g.CylinderFilter();
    EXPECT_EQ(g.pointRecord.cylKeep, std::vector<bool>({false, false, false, true, true}));
    g.UpdateCylPointLoc();
    EXPECT_EQ(g.cylPointLoc.rows(), 2);
    g.UpdateCylEnergyHist();
    g.UpdateCylRadiusHist();
    g.UpdateCylIterHist();
    EXPECT_EQ(g.cylRadiusHist.hist.sum(), 5.0f);
    EXPECT_EQ(g.cylIterHist.hist.sum(), 5.0f);
}

TEST(DetectGui, BorderWarningNamesTheFirstKeptCluster) {
    LogCapture log;
    GUI g;
    g.imgRows = 16;
    g.imgCols = 40;
    g.layerBegin = 0;
    g.layerEnd = 20;
    g.clusterRecord.numCluster = 2;
    g.clusterRecord.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(2, true);
    g.clusterRecord.clusterLoc.resize(2, 4);
    g.clusterRecord.clusterLoc << 7.9, 20, 5, 3, 8.5, 20, 1, 3;
    g.clusterRecord.clusterEnergy = Eigen::VectorXd::Zero(2);
    g.clusterRecord.clusterSize = Eigen::VectorXi::Constant(2, 9);
    log.lines();
    g.ClusterNearBorderWarn();
    g.clusterRecord.clusterKeep(0) = false;
    g.ClusterNearBorderWarn();
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::warn,
                                "Cluster 0 too close to the border (x-axis). Consider deleting them or crop a larger area."),
              1);
    EXPECT_EQ(LogCapture::count(
                  lines, spdlog::level::warn,
                  "Cluster 1 too close to the border (depth z-axis). Consider deleting them or crop a larger area."),
              1);
    EXPECT_EQ(lines.size(), 2u);
}

TEST(DetectGui, FinalizeEvaluatesTheMergedMarkers) {
    LogCapture log;
    GUI g;
    UseOneMarkerFrame(g);
    g.markerRecord.resize(3);  // replaced by the one frame-0 record
    g.clusterRecord.numCluster = 3;
    g.clusterRecord.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(3, true);
    g.clusterRecord.clusterLoc.resize(3, 4);
    g.clusterRecord.clusterLoc << 20.3, 19.6, 4.0, 4.0,  //
        20.3, 21.1, 6.0, 4.0,                            // 1.5 pixels away, another slice
        1.0, 1.0, 5.0, 4.0;                              // outside the model
    g.clusterRecord.clusterEnergy = Eigen::VectorXd::Zero(3);
    g.clusterRecord.clusterSize = (Eigen::VectorXi(3) << 30, 10, 16).finished();
    g.FinalizeClusterLoc();
    ASSERT_EQ(g.markerRecord.size(), 1u);
    EXPECT_EQ(g.markerImageSize, Eigen::Vector3i(48, 48, 14)) << "the image the markers belong to";
    const markerRecord_t& m = g.markerRecord[0];
    ASSERT_EQ(m.num, 2);
    // Sorted by x the outside cluster comes first, but roots decide the order: {0, 1} has root 1, {2} root 2.
    EXPECT_NEAR(m.loc(0, 1), (30 * 19.6 + 10 * 21.1) / 40, 1e-12);
    EXPECT_NEAR(m.loc(0, 2), (30 * 4.0 + 10 * 6.0) / 40, 1e-12);
    EXPECT_EQ(m.size(0), 40);
    double e = 0.0;
    cylinder::EvaluateCylinder(g.bsplv[0], m.loc(0, 0), m.loc(0, 1), m.loc(0, 2), m.loc(0, 3), cylinder::H, e, false);
    EXPECT_EQ(m.energy(0), e);
    EXPECT_EQ(m.energy(1), 1.0);  // not evaluated outside the model
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::info, "[Finalize Cluster] #(Alive clusters) = 3 | #Markers = 2"), 1);
}

// A camera looking straight at the image quad of a rows x cols image.
void SetUpCamera(GUI& g, int rows, int cols) {
    g.imgRows = rows;
    g.imgCols = cols;
    g.imagePlaneV.resize(4, 3);
    g.imagePlaneV << 0, 0, 0, cols, 0, 0, cols, rows, 0, 0, rows, 0;
    viewer::ViewerCore& core = g.viewer.core();
    core.viewport << 0, 0, 1600, 900;
    core.orthographic = true;
    core.set_rotation_type(viewer::ViewerCore::ROTATION_TYPE_NO_ROTATION);
    core.align_camera_center(g.imagePlaneV, g.imagePlaneF);
    core.update_matrices();
}

// Viewer mouse position (y down) over image row x, column y.
Eigen::Vector2f MouseAt(GUI& g, double x, double y) {
    const Eigen::Vector3f p = g.viewer.core().project(
        Eigen::Vector3f(static_cast<float>(y + 0.5), static_cast<float>(g.imgRows - 0.5 - x), 0.f));
    return {p.x(), 900.f - p.y()};
}

TEST(DetectGui, MousePickAndRejection) {
    LogCapture log;
    GUI g;
    SetUpCamera(g, 40, 60);
    g.clusterRecord.numCluster = 4;
    g.clusterRecord.clusterKeep = (Eigen::Matrix<bool, -1, 1>(4) << true, true, false, true).finished();
    g.clusterRecord.clusterLoc.resize(4, 4);
    g.clusterRecord.clusterLoc << 20, 30, 5, 3,  //
        20, 32, 5, 3,                            // 2 pixels from cluster 0
        20, 30.5, 5, 3,                          // rejected: never picked
        30, 30, 5, 3;
    g.clusterRecord.clusterEnergy = Eigen::VectorXd::Zero(4);
    g.clusterRecord.clusterSize = Eigen::VectorXi::Constant(4, 9);

    g.rejectMode = 1;  // area
    g.MouseSelectCluster(MouseAt(g, 20, 31));
    EXPECT_TRUE(g.rejectHighlight);
    EXPECT_EQ(g.rejectSelected, (Eigen::VectorXi(2) << 0, 1).finished());

    g.rejectMode = 0;  // single: equal distances pick the lower index
    g.MouseSelectCluster(MouseAt(g, 20, 31));
    EXPECT_EQ(g.rejectSelected, (Eigen::VectorXi(1) << 0).finished());
    g.MouseSelectCluster(MouseAt(g, 20.2, 31.8));
    EXPECT_EQ(g.rejectSelected, (Eigen::VectorXi(1) << 1).finished());
    g.MouseSelectCluster(MouseAt(g, 5, 5));  // nothing within the radius: the old selection stays
    EXPECT_FALSE(g.rejectHighlight);
    EXPECT_EQ(g.rejectSelected, (Eigen::VectorXi(1) << 1).finished());
    g.MouseSelectCluster(Eigen::Vector2f(-100.f, -100.f));  // off the quad
    EXPECT_FALSE(g.rejectHighlight);

    g.MouseRejectCluster();  // nothing highlighted: nothing happens
    EXPECT_TRUE(g.clusterRecord.clusterKeep(1));
    g.MouseSelectCluster(MouseAt(g, 20.2, 31.8));
    g.rejectSelected = (Eigen::VectorXi(2) << 1, 7).finished();  // a stale pick after re-clustering
    g.MouseRejectCluster();
    EXPECT_FALSE(g.clusterRecord.clusterKeep(1));
    EXPECT_FALSE(g.rejectHighlight);
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::info, "Mouse pick rejected 2 clusters"), 1);

    // The size filter brings a rejected cluster back.
    g.clusterSizeThres = 1.0f;
    g.ClusterFilter();
    EXPECT_TRUE(g.clusterRecord.clusterKeep(1));
}

TEST(DetectGui, DepthCorrectionGuards) {
    LogCapture log;
    GUI g;
    UseOneMarkerFrame(g);
    // No record for the frame.
    EXPECT_FALSE(g.MarkerDepthCorrection(0, 2, 0.2, false, true));
    EXPECT_FALSE(g.MarkerRecursiveDepthCorrection(3, 2, 0.2, false, true, true));
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::warn, "Fatal error in MarkerDepthCorrection. [EXC_BAD_ACCESS]"),
              3);  // frame 0, then both passes for frame 3

    // A record of frame 2 with a spline: dcStatus is sized before the recording pass writes it.
    g.markerRecord.resize(3);
    g.bsplv.resize(3, g.bsplv[0]);
    markerRecord_t& m = g.markerRecord[2];
    m.num = 2;
    m.loc.resize(2, 4);
    m.loc << 20.2, 19.7, 4.6, 4.0, 2.0, 20.0, 5.0, 3.0;
    m.energy = Eigen::VectorXd::Constant(2, -0.2);
    m.size = Eigen::VectorXi::Constant(2, 20);
    g.markerMeshF.resize(2, 3);
    g.markerMeshF << 0, 1, 5, 0, 1, -2;  // indices that do not exist
    ASSERT_EQ(g.dcStatus.size(), 1u);
    g.secondRoundDC = false;
    EXPECT_FALSE(g.MarkerRecursiveDepthCorrection(2, 4, 0.2, false, true, true));
    ASSERT_EQ(g.dcStatus.size(), 3u);
    ASSERT_EQ(g.dcStatus[2].size(), 2u);
    EXPECT_EQ(g.dcStatus[2][1], 1);  // no valid energy at the border
    EXPECT_EQ(m.loc.row(1), Eigen::RowVector4d(2.0, 20.0, 5.0, 3.0));
    EXPECT_NEAR(m.loc(0, 2), 5.0, 0.6);
    const std::vector<std::string> t = Texts(log.lines());
    EXPECT_EQ(std::count(t.begin(), t.end(), "========== First Round Depth Correction: frame 2 =========="), 1);
    EXPECT_EQ(std::count(t.begin(), t.end(), "========== Second Round Depth Correction: frame 2 =========="), 0);

    // Refused minimiser parameters (typed into the stage-4 inputs) cannot end the program.
    g.bfgsEpsilon = -1.0;
    g.secondRoundDC = true;
    bool ok = true;
    ASSERT_NO_THROW(ok = g.MarkerRecursiveDepthCorrection(2, 2, 0.2, false, true, true));
    EXPECT_FALSE(ok);
    EXPECT_EQ(g.dcStatus[2], std::vector<int>({1, 1}));
    ASSERT_NO_THROW(g.MarkerDepthCorrection(2, 0, 0, false, false));
    EXPECT_EQ(CountPrefix(log.lines(), spdlog::level::warn, "Depth correction: "), 3);
}

TEST(DetectGui, BadMarkersOfLaterFramesTakeTheirNeighboursDepth) {
    LogCapture log;
    GUI g;
    UseOneMarkerFrame(g);
    g.bsplv.resize(2, g.bsplv[0]);
    g.markerRecord.resize(2);
    markerRecord_t& m = g.markerRecord[1];
    // Marker 0 is fitted with a gap so large that its curve bends sharply (status 3); markers 1 and 2
    // are its mesh neighbours at the border (no valid energy, they keep their depths).
    m.num = 3;
    m.loc.resize(3, 4);
    m.loc << 20.2, 19.7, 5.0, 4.0, 2.0, 20.0, 6.0, 3.0, 20.0, 2.0, 7.0, 3.0;
    m.energy = Eigen::VectorXd::Constant(3, -0.2);
    m.size = Eigen::VectorXi::Constant(3, 20);
    g.markerMeshF.resize(1, 3);
    g.markerMeshF << 0, 1, 2;
    g.secondRoundDC = false;
    g.MarkerRecursiveDepthCorrection(1, 3, 1.0, false, true, true);
    ASSERT_EQ(g.dcStatus.size(), 2u);
    if (g.dcStatus[1][0] == 3) {
        EXPECT_DOUBLE_EQ(m.loc(0, 2), 6.5);  // mean of 6 and 7, then refitted at that depth
        EXPECT_EQ(CountPrefix(log.lines(), spdlog::level::debug, "> [note] Abnormal second derivative: Frame 1"), 1);
    } else {
        ADD_FAILURE() << "marker 0 should have an abnormal curve, status " << g.dcStatus[1][0];
    }
    EXPECT_EQ(g.dcStatus[1][1], 1);
    EXPECT_EQ(g.dcStatus[1][2], 1);
}

}  // namespace
}  // namespace veltrim
