// End to end on the synthetic sample: stages 1 to 5 and the stage-6 entry, headless, through the GUI
// methods; the markers of frame 0 against the generator's truth.
#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/support/LogCapture.h"
#include "tests/tools/SampleTruth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/wait.h>

namespace veltrim {
namespace {

using test::Truth;

TEST(DetectEndToEnd, FindsEveryMarkerOfFrameZeroOnce) {
    // 40 slices: the bright layer (6 slices) is 15 % of the volume, so the membrane test's 0.85
    // quantile lies below the layer's brightness and the default road (membrane check on) applies.
    const std::string cmd = std::string(VELTRIM_MAKE_SAMPLE) +
                            " --rows 96 --cols 112 --slices 40 --frames 1 --spacing 16 --radius 4 --height 2.5"
                            " --noise 0.02 --seed 3 -o e2e.tif > tool.out 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::vector<Truth> truth;
    for (const Truth& t : test::ReadTruthCsv("e2e_markers.csv"))
        if (t.frame == 0) truth.push_back(t);
    ASSERT_GE(truth.size(), 12u);

    test::LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    auto drawStage = [&] { imgui.frame([&] { g.DrawVeltrimPanel(); }); };

    // Stage 1: preview and re-read of frame 0 (whole area, marker channel).
    g.imagePath = "e2e.tif";
    ASSERT_TRUE(g.LoadPreviewImage(g.imagePath));
    ASSERT_TRUE(g.ApplyStage1());
    ASSERT_TRUE(g.NextStage());

    // Stage 2 ("Compute B-spline"): normalise frame 0 at its 0.995 quantile and fit the spline.
    ASSERT_TRUE(g.ComputeFirstFrameBspline(0.7, 0.7, 0.7));
    ASSERT_TRUE(g.NextStage());

    // Stage 3: first drawing prepares the membrane threshold and gaps; then "Start Grid Search".
    drawStage();
    EXPECT_GT(g.membraneThres, 0.0);
    EXPECT_DOUBLE_EQ(g.gapY, 1.12);
    ASSERT_TRUE(g.GridSearch());
    g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
    g.UpdatePromisingPointLoc();
    g.UpdateGridEnergyHist();
    g.stage3Done = true;
    ASSERT_GT(g.pointRecord.numOptim, 0);
    drawStage();
    ASSERT_TRUE(g.NextStage());

    // Stage 4: "Start Optimization".
    drawStage();
    g.Optimization();
    g.UpdateOptimPointLoc();
    g.UpdateOptimEnergyHist();
    g.stage4Done = true;
    drawStage();
    ASSERT_TRUE(g.NextStage());

    // Stage 5: the first drawing filters; then "Cluster".
    drawStage();
    g.Cluster();
    g.UpdateClusterPointLoc();
    g.UpdateClusterSizeHist();
    g.ClusterFilter();
    g.UpdateClusterPointLoc();
    g.ClusterNearBorderWarn();
    drawStage();

    // The stage-6 entry: finalise and correct the depth.
    g.FinalizeClusterLoc();
    g.MarkerRecursiveDepthCorrection(0, g.dcTrialNum, g.dcGap, false, true, false);

    ASSERT_EQ(g.markerRecord.size(), 1u);
    const markerRecord_t& m = g.markerRecord[0];
    std::printf("candidates %d, clusters %d (kept %d), markers %d, true markers %zu\n", g.pointRecord.numOptim,
                g.clusterRecord.numCluster, static_cast<int>(g.clusterRecord.clusterKeep.count()), m.num,
                truth.size());
    std::vector<int> hits(static_cast<std::size_t>(m.num), 0);
    double worst[3] = {0, 0, 0};
    for (const Truth& t : truth) {
        int found = -1, count = 0;
        for (int i = 0; i < m.num; ++i)
            if (std::hypot(m.loc(i, 0) - t.row, m.loc(i, 1) - t.col) < 3.0) {
                found = i;
                ++count;
            }
        EXPECT_EQ(count, 1) << "true marker " << t.marker << " at " << t.row << ", " << t.col;
        if (found < 0) continue;
        ++hits[static_cast<std::size_t>(found)];
        const double e[3] = {m.loc(found, 0) - t.row, m.loc(found, 1) - t.col, m.loc(found, 2) - t.slice};
        std::printf("marker %2d: dx %+.3f  dy %+.3f  dz %+.3f  (r %.2f, energy %.3f)\n", t.marker, e[0], e[1], e[2],
                    m.loc(found, 3), m.energy(found));
        for (int k = 0; k < 3; ++k) worst[k] = std::max(worst[k], std::abs(e[k]));
        EXPECT_LE(std::abs(e[0]), 0.25) << "marker " << t.marker;
        EXPECT_LE(std::abs(e[1]), 0.25) << "marker " << t.marker;
        EXPECT_LE(std::abs(e[2]), 0.5) << "marker " << t.marker;
    }
    for (int i = 0; i < m.num; ++i) EXPECT_EQ(hits[static_cast<std::size_t>(i)], 1) << "found marker " << i << " at " << m.loc.row(i);
    std::printf("largest errors: x %.3f, y %.3f, z %.3f\n", worst[0], worst[1], worst[2]);
}

}  // namespace
}  // namespace veltrim
