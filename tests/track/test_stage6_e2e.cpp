// End to end on synthetic samples, headless through the GUI methods: stages 1 to 5, the stage-6
// entry, the generated lattice aligned by hand (scale, then X/Y displacement onto one marker), Run
// ICP, and the marker mesh against the markers' own lattice.
#include "app/GUI.h"
#include "image/Quantile.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/support/LogCapture.h"
#include "tests/tools/SampleTruth.h"
#include "tests/track/Stage6Fixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <sys/wait.h>

namespace veltrim {
namespace {

struct Sample {
    const char* name;
    const char* options;  // of veltrim-make-sample
    double spacing;       // its marker spacing, pixels
};

// Stages 1 to 5 as a user runs them, then "Next Stage" into stage 6 and its first drawing.
void RunToStageSix(GUI& g, test::HeadlessImGui& imgui, const std::string& path) {
    auto drawStage = [&] { imgui.frame([&] { g.DrawVeltrimPanel(); }); };
    g.imagePath = path;
    ASSERT_TRUE(g.LoadPreviewImage(g.imagePath));
    ASSERT_TRUE(g.ApplyStage1());
    ASSERT_TRUE(g.NextStage());
    ASSERT_TRUE(g.ComputeFirstFrameBspline(0.7, 0.7, 0.7));
    g.stage2Done = true;
    ASSERT_TRUE(g.NextStage());
    drawStage();
    ASSERT_TRUE(g.GridSearch());
    g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
    g.UpdatePromisingPointLoc();
    g.UpdateGridEnergyHist();
    g.stage3Done = true;
    ASSERT_TRUE(g.NextStage());
    drawStage();
    g.Optimization();
    g.UpdateOptimPointLoc();
    g.UpdateOptimEnergyHist();
    g.stage4Done = true;
    ASSERT_TRUE(g.NextStage());
    drawStage();
    g.Cluster();
    g.UpdateClusterPointLoc();
    g.UpdateClusterSizeHist();
    g.ClusterFilter();
    g.UpdateClusterPointLoc();
    drawStage();
    ASSERT_TRUE(g.NextStage());
    ASSERT_EQ(g.stage, 6);
    drawStage();  // finalise, correct the depth, estimate the pattern size
}

class Stage6EndToEnd : public ::testing::TestWithParam<Sample> {};

TEST_P(Stage6EndToEnd, IcpGivesEveryMarkerOnePatternPointAndTheMeshIsTheMarkerLattice) {
    const Sample& s = GetParam();
    const std::string tif = std::string("e2e6_") + s.name + ".tif";
    const std::string cmd = std::string(VELTRIM_MAKE_SAMPLE) + " " + s.options + " -o " + tif + " > tool.out 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    int truthCount = 0;
    for (const test::Truth& t : test::ReadTruthCsv(std::string("e2e6_") + s.name + "_markers.csv")) truthCount += t.frame == 0;

    test::LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    RunToStageSix(g, imgui, tif);
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    const Eigen::MatrixXd M = g.markerPointLocArray.at(0);
    const Eigen::Index n = M.rows();
    if (n != truthCount)
        for (const auto& l : log.lines()) std::printf("LOG %s\n", l.text.c_str());
    ASSERT_EQ(n, truthCount);

    // "Generate triangular pattern".
    g.GenerateICPPattern();
    g.PreprocessPatternLoc();
    g.UpdateRefPointLoc();
    EXPECT_NEAR(g.patternSpacing, 1.07 * s.spacing, 0.05 * s.spacing);
    ASSERT_GE(g.refV.rows(), n);

    // By hand: the scale that brings the pattern spacing to the markers' (the estimate is 7 % wide),
    // then the displacement onto one marker.
    test::AlignByHand(g, s.spacing / g.patternSpacing);

    // "Run ICP".
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.SearchICP());
    const std::string out = testing::internal::GetCapturedStdout();
    g.UpdateRefPointLoc();
    EXPECT_EQ(out.rfind("====== ICP ======\n", 0), 0u);

    // Every marker has a pattern point of its own, and a row and column.
    ASSERT_EQ(g.icpMatchIdx.size(), n);
    std::set<int> used(g.icpMatchIdx.data(), g.icpMatchIdx.data() + n);
    EXPECT_EQ(static_cast<Eigen::Index>(used.size()), n);
    EXPECT_EQ(static_cast<Eigen::Index>(g.markerRCMap.size()), n);
    for (Eigen::Index j = 0; j < n; ++j)
        EXPECT_LT((g.refPointLoc.row(g.icpMatchIdx(j)).head<2>() - M.row(j).head<2>()).norm(), 0.3 * s.spacing)
            << "marker " << j;

    // The mesh is exactly the set of elementary triangles of the markers' lattice: the triples whose
    // three sides are all near one spacing.
    std::set<std::set<int>> lattice;
    for (int a = 0; a < n; ++a)
        for (int b = a + 1; b < n; ++b)
            for (int c = b + 1; c < n; ++c) {
                auto side = [&](int i, int j) { return (M.row(i).head<2>() - M.row(j).head<2>()).norm(); };
                if (side(a, b) < 1.25 * s.spacing && side(b, c) < 1.25 * s.spacing && side(a, c) < 1.25 * s.spacing)
                    lattice.insert({a, b, c});
            }
    EXPECT_EQ(test::TriangleSets(g.markerMeshF), lattice);
    EXPECT_EQ(static_cast<size_t>(g.markerMeshF.rows()), lattice.size());
    for (Eigen::Index t = 0; t < g.markerMeshF.rows(); ++t) {
        const auto at = [&](int c) { return M.row(g.markerMeshF(t, c)); };
        EXPECT_GT(test::Orientation(at(0), at(1), at(2)), 0.0) << "triangle " << t;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR((at(c) - at((c + 1) % 3)).norm(), s.spacing, 0.1 * s.spacing);
    }
    std::printf("%s: %ld markers, %ld triangles, pattern %d x %d\n", s.name, static_cast<long>(n),
                static_cast<long>(g.markerMeshF.rows()), g.patternRows, g.patternCols);
}

// A sample whose lattice rows all hold C markers (131 columns leave room for the shifted rows): the
// mesh has 2 (R - 1)(C - 1) triangles for its R x C markers.
TEST(Stage6EndToEndBlock, FullLatticeBlockGivesTwoTrianglesPerCell) {
    const int status = std::system((std::string(VELTRIM_MAKE_SAMPLE) + " --cols 131 --slices 32 --frames 1 --seed 2 -o e2e6_block.tif > tool.out 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::map<long, int> perRow;
    for (const test::Truth& t : test::ReadTruthCsv("e2e6_block_markers.csv"))
        if (t.frame == 0) ++perRow[std::lround(t.row * 100)];
    const int R = static_cast<int>(perRow.size()), C = perRow.begin()->second;
    for (const auto& [row, count] : perRow) ASSERT_EQ(count, C) << "row " << row / 100.0;
    ASSERT_GE(R, 3);
    ASSERT_GE(C, 3);

    test::LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    RunToStageSix(g, imgui, "e2e6_block.tif");
    ASSERT_FALSE(::testing::Test::HasFatalFailure());
    ASSERT_EQ(g.markerRecord[0].num, R * C);
    g.GenerateICPPattern();
    g.PreprocessPatternLoc();
    test::AlignByHand(g, 1 / 1.07);
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.SearchICP());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g.markerMeshF.rows(), 2 * (R - 1) * (C - 1)) << R << " x " << C;
    EXPECT_EQ(static_cast<int>(g.markerRCMap.size()), R * C);
}

INSTANTIATE_TEST_SUITE_P(Samples, Stage6EndToEnd,
                         ::testing::Values(Sample{"default", "", 16.0},
                                           Sample{"turned", "--rows 120 --cols 124 --slices 32 --spacing 19 "
                                                            "--rotation 4 --frames 1 --seed 3",
                                                  19.0}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrim
