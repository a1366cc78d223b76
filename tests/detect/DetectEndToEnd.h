#pragma once
// Detection end to end at default settings, headless through the GUI methods: stages 1 to 5 and the
// stage-6 entry on a stack, then the frame-0 markers against the generator's CSV truth. Shared by the
// end-to-end detection tests of small and of large slices.
#include "app/GUI.h"
#include "detect/Cylinder.h"
#include "detect/GridSearch.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/support/LogCapture.h"
#include "tests/tools/SampleTruth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <numeric>
#include <regex>
#include <string>
#include <vector>

namespace veltrim::test {

// Sums "<a> of <b> ..." over the log lines that contain key; worst: the largest a / b of one line.
inline void CountFailures(const std::vector<std::string>& lines, const std::string& key, long& failed,
                          double& worst) {
    static const std::regex re("(\\d+) of (\\d+) ");
    for (const std::string& l : lines) {
        if (l.find(key) == std::string::npos) continue;
        std::smatch m;
        if (!std::regex_search(l, m, re)) continue;
        failed += std::stol(m[1]);
        worst = std::max(worst, std::stod(m[1]) / std::stod(m[2]));
    }
}

// Row and column gaps that the first entry of stage 3 gives a slice of rows x cols (1 is the
// constructor's gap, kept on axes of 100 pixels or fewer).
inline double ExpectedDefaultGap(int n) { return n > 100 ? DefaultGridGap(n) : 1.0; }

// Stages 1 to 5 and the stage-6 entry at default settings (marker channel `channel`) on tif, then
// the frame-0 markers against the truth of csv: every true marker found exactly once (within half the
// lattice spacing), no false one. The model's cylinders are cylinder::H slices high whatever the
// markers' height, so depths are compared at the cylinders' mid-height. adjust, when given, changes
// settings after the first entry of stage 3 (for example a larger "Radius max").
inline void DetectAndCompare(const char* name, const std::string& tif, const std::string& csv, int channel,
                             double spacing, double markerHeight, double xyRmsLimit,
                             const std::function<void(GUI&)>& adjust = {}) {
    std::vector<Truth> truth;
    for (const Truth& t : ReadTruthCsv(csv))
        if (t.frame == 0) truth.push_back(t);
    ASSERT_GE(truth.size(), 15u);

    LogCapture log;
    struct KeepLogOnFailure {  // the whole log beside the stack when an assertion failed
        LogCapture& log;
        std::string path;
        ~KeepLogOnFailure() {
            if (::testing::Test::HasFailure()) std::ofstream(path) << log.text();
        }
    } keep{log, std::string(name) + ".log"};
    HeadlessImGui imgui;
    GUI g;
    SetUpLayers(g);
    auto drawStage = [&] { imgui.frame([&] { g.DrawVeltrimPanel(); }); };

    g.imagePath = tif;
    ASSERT_TRUE(g.LoadPreviewImage(g.imagePath));
    g.channelToLoad = channel;
    ASSERT_TRUE(g.ApplyStage1());
    ASSERT_TRUE(g.NextStage());
    ASSERT_TRUE(g.ComputeFirstFrameBspline(0.7, 0.7, 0.7));
    ASSERT_TRUE(g.NextStage());

    drawStage();  // stage 3 prepares its threshold and gaps
    const int rows = static_cast<int>(g.imgData[0][0].rows()), cols = static_cast<int>(g.imgData[0][0].cols());
    EXPECT_DOUBLE_EQ(g.gapX, ExpectedDefaultGap(rows));
    EXPECT_DOUBLE_EQ(g.gapY, ExpectedDefaultGap(cols));
    if (adjust) adjust(g);
    ASSERT_TRUE(g.GridSearch());
    g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
    g.UpdatePromisingPointLoc();
    g.stage3Done = true;
    ASSERT_GT(g.pointRecord.numOptim, 0);
    ASSERT_TRUE(g.NextStage());

    log.texts();
    g.Optimization();
    g.UpdateOptimPointLoc();
    g.UpdateOptimEnergyHist();
    g.stage4Done = true;
    long fitFailed = 0;
    double fitWorst = 0.0;
    CountFailures(log.texts(), "fits failed in the minimiser", fitFailed, fitWorst);
    ASSERT_TRUE(g.NextStage());

    drawStage();  // stage 5 filters
    g.Cluster();
    g.UpdateClusterPointLoc();
    g.UpdateClusterSizeHist();
    g.ClusterFilter();
    g.UpdateClusterPointLoc();

    g.FinalizeClusterLoc();
    ASSERT_EQ(g.markerRecord.size(), 1u);
    const int markers = g.markerRecord[0].num;
    g.MarkerRecursiveDepthCorrection(0, g.dcTrialNum, g.dcGap, false, true, false);
    long dcFailed = 0;
    double dcWorstPass = 0.0;
    CountFailures(log.texts(), "trial fits failed in the minimiser", dcFailed, dcWorstPass);
    const long dcFits = 2L * markers * (2 * g.dcTrialNum + 1);  // both rounds

    const markerRecord_t& m = g.markerRecord[0];
    // Markers in ascending row, so each true marker looks only at those within half a spacing in x.
    std::vector<int> byRow(static_cast<std::size_t>(m.num));
    std::iota(byRow.begin(), byRow.end(), 0);
    std::sort(byRow.begin(), byRow.end(), [&](int a, int b) { return m.loc(a, 0) < m.loc(b, 0); });
    std::vector<int> hits(static_cast<std::size_t>(m.num), 0);
    double sxy = 0, sz = 0, szBias = 0, sxBias = 0, syBias = 0;
    int matched = 0, missed = 0, repeated = 0;
    for (const Truth& t : truth) {
        int found = -1, count = 0;
        auto it = std::lower_bound(byRow.begin(), byRow.end(), t.row - 0.5 * spacing,
                                   [&](int i, double x) { return m.loc(i, 0) < x; });
        for (; it != byRow.end() && m.loc(*it, 0) <= t.row + 0.5 * spacing; ++it)
            if (std::hypot(m.loc(*it, 0) - t.row, m.loc(*it, 1) - t.col) < 0.5 * spacing) {
                found = *it;
                ++count;
            }
        if (count != 1 && missed + repeated < 20)  // the first few by name; the totals are checked below
            ADD_FAILURE() << "true marker " << t.marker << " at " << t.row << ", " << t.col << " found " << count
                          << " times";
        missed += count == 0;
        repeated += count > 1;
        if (found < 0) continue;
        ++hits[static_cast<std::size_t>(found)];
        ++matched;
        const double dx = m.loc(found, 0) - t.row, dy = m.loc(found, 1) - t.col;
        const double dz = (m.loc(found, 2) + 0.5 * cylinder::H) - (t.slice + 0.5 * markerHeight);
        sxy += dx * dx + dy * dy;
        sz += dz * dz;
        sxBias += dx;
        syBias += dy;
        szBias += dz;
    }
    int falseMarkers = 0;
    for (int i = 0; i < m.num; ++i) falseMarkers += hits[static_cast<std::size_t>(i)] == 0;
    const double rmsXY = matched ? std::sqrt(sxy / matched) : 0.0, rmsZ = matched ? std::sqrt(sz / matched) : 0.0;
    const double n = std::max(1, matched);
    std::printf("%s: %zu true, %d found, %d false; xy RMS %.4f px (mean %+.3f, %+.3f), z RMS %.3f slices (mean %+.3f); "
                "stage-4 fits failed %ld of %d; depth trials failed %ld of %ld (worst pass %.2f %%)\n",
                name, truth.size(), matched, falseMarkers, rmsXY, sxBias / n, syBias / n, rmsZ, szBias / n, fitFailed,
                g.pointRecord.numOptim, dcFailed, dcFits, 100.0 * dcWorstPass);

    EXPECT_EQ(missed, 0);
    EXPECT_EQ(repeated, 0);
    EXPECT_LT(static_cast<double>(fitFailed), 0.01 * g.pointRecord.numOptim);
    EXPECT_LT(static_cast<double>(dcFailed), 0.01 * static_cast<double>(dcFits));
    EXPECT_EQ(matched, static_cast<int>(truth.size()));
    EXPECT_EQ(falseMarkers, 0);
    EXPECT_LE(rmsXY, xyRmsLimit);
    EXPECT_LE(rmsZ, 0.3);
}

}  // namespace veltrim::test
