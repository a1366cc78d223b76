// End to end on synthetic stacks whose later frames drift, turn and change depth: stages 1 to 6
// (pattern, ICP and mesh) headless through the GUI methods, the stage-7 panel's "Prepare all frames" and
// "Start Optical Flow", then the tracking; every marker of every frame against the generator's truth,
// with and without the flow step.
#include "app/GUI.h"
#include "tests/app/DetectFrameZero.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/support/LogCapture.h"
#include "tests/tools/SampleTruth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <set>
#include <string>
#include <sys/wait.h>

namespace veltrim {
namespace {

using test::Truth;

struct Sample {
    const char* name;
    const char* options;
    double spacing;
    int frames;
};
void PrintTo(const Sample& s, std::ostream* os) { *os << s.name; }

// Triangles of the marker lattice: every triple of markers pairwise closer than 1.3 spacings.
Eigen::MatrixXi LatticeTriangles(const Eigen::MatrixXd& loc, double spacing) {
    const int n = static_cast<int>(loc.rows());
    auto near = [&](int a, int b) {
        return std::hypot(loc(a, 0) - loc(b, 0), loc(a, 1) - loc(b, 1)) < 1.3 * spacing;
    };
    std::vector<Eigen::Vector3i> tri;
    for (int i = 0; i < n; ++i)
        for (int j = i + 1; j < n; ++j)
            if (near(i, j))
                for (int k = j + 1; k < n; ++k)
                    if (near(i, k) && near(j, k)) tri.emplace_back(i, j, k);
    Eigen::MatrixXi F(static_cast<Eigen::Index>(tri.size()), 3);
    for (std::size_t t = 0; t < tri.size(); ++t) F.row(static_cast<Eigen::Index>(t)) = tri[t].transpose();
    return F;
}

std::set<std::set<int>> TriangleSets(const Eigen::MatrixXi& F) {
    std::set<std::set<int>> out;
    for (Eigen::Index t = 0; t < F.rows(); ++t) out.insert({F(t, 0), F(t, 1), F(t, 2)});
    return out;
}

// From frame 0's markers in g: stage 7's "Prepare all frames" (and "Start Optical Flow" in the second
// pass), then the tracking; every marker of every frame against byFrame.
void TrackAndCompare(GUI& g, test::HeadlessImGui& imgui, const std::vector<std::vector<Truth>>& byFrame,
                     const char* name) {
    const int frames = static_cast<int>(byFrame.size());
    const markerRecord_t first = g.markerRecord[0];
    // Truth index of every found marker, from frame 0.
    std::vector<int> match(static_cast<std::size_t>(first.num), -1);
    for (int i = 0; i < first.num; ++i)
        for (std::size_t t = 0; t < byFrame[0].size(); ++t)
            if (std::hypot(first.loc(i, 0) - byFrame[0][t].row, first.loc(i, 1) - byFrame[0][t].col) < 3.0)
                match[static_cast<std::size_t>(i)] = static_cast<int>(t);

    // Stage 7: the panel loads and fits the later frames.
    g.stage = 7;
    g.desiredFrames = frames;
    test::HeadlessMouse mouse(imgui, g);
    mouse.frame();
    const ImGuiID panel = test::HeadlessMouse::WindowId("Veltrim Config");
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", test::HeadlessMouse::Id(panel, "Prepare all frames")));
    ASSERT_EQ(g.framesLoaded, frames);
    for (int k = 1; k < frames; ++k) ASSERT_TRUE(g.bsplv[static_cast<std::size_t>(k)].IsFitted());

    for (bool flow : {false, true}) {
        SCOPED_TRACE(flow ? "with the flow" : "without the flow");
        g.markerRecord.assign(static_cast<std::size_t>(frames), first);
        g.InitializeMarkerRelated();
        if (flow) {
            ASSERT_TRUE(mouse.clickIn("Veltrim Config", test::HeadlessMouse::Id(panel, "Start Optical Flow")));
            ASSERT_EQ(g.opticalFlowCorrection.size(), static_cast<std::size_t>(frames - 1));
            // The samples point the way the markers moved.
            for (int i = 0; i < first.num; ++i) {
                const int t = match[static_cast<std::size_t>(i)];
                if (t < 0) continue;
                const double dx = byFrame[1][t].row - byFrame[0][t].row, dy = byFrame[1][t].col - byFrame[0][t].col;
                const auto& f = g.opticalFlowCorrection[0];
                if (std::hypot(dx, dy) > 0.5) {
                    EXPECT_GT(f(i, 0) * dx + f(i, 1) * dy, 0.0) << "marker " << i;
                }
            }
        }
        EXPECT_TRUE(g.OptimizeAllFrames(false));

        double worst[3] = {0, 0, 0};
        for (int f = 0; f < frames; ++f) {
            const markerRecord_t& m = g.markerRecord[static_cast<std::size_t>(f)];
            for (int i = 0; i < m.num; ++i) {
                const int t = match[static_cast<std::size_t>(i)];
                ASSERT_GE(t, 0) << "marker " << i;
                const Truth& want = byFrame[static_cast<std::size_t>(f)][static_cast<std::size_t>(t)];
                const double e[3] = {m.loc(i, 0) - want.row, m.loc(i, 1) - want.col, m.loc(i, 2) - want.slice};
                for (int k = 0; k < 3; ++k) worst[k] = std::max(worst[k], std::abs(e[k]));
                EXPECT_LE(std::abs(e[0]), 0.25) << "frame " << f << " marker " << i;
                EXPECT_LE(std::abs(e[1]), 0.25) << "frame " << f << " marker " << i;
                EXPECT_LE(std::abs(e[2]), 0.5) << "frame " << f << " marker " << i;
            }
        }
        std::printf("%s, %s: %d markers, %d frames, largest errors x %.3f, y %.3f, z %.3f\n", name,
                    flow ? "flow" : "no flow", first.num, frames, worst[0], worst[1], worst[2]);
    }
}

class TrackEndToEnd : public ::testing::TestWithParam<Sample> {};

TEST_P(TrackEndToEnd, EveryMarkerOfEveryFrameWithAndWithoutTheFlow) {
    const Sample& s = GetParam();
    const std::string stack = std::string(s.name) + ".tif";
    const std::string cmd = std::string(VELTRIM_MAKE_SAMPLE) + " " + s.options + " --frames " +
                            std::to_string(s.frames) + " -o " + stack + " > " + s.name + ".out 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    const std::vector<Truth> truth = test::ReadTruthCsv(std::string(s.name) + "_markers.csv");
    std::vector<std::vector<Truth>> byFrame(static_cast<std::size_t>(s.frames));
    for (const Truth& t : truth) byFrame[static_cast<std::size_t>(t.frame)].push_back(t);

    test::LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    ASSERT_NO_FATAL_FAILURE(test::DetectFrameZero(g, imgui, stack, 0));

    // Stage 6: the generated pattern, scaled to the lattice spacing and laid over it, is matched by
    // ICP and gives the mesh.
    ASSERT_EQ(g.markerRecord.size(), 1u);
    const markerRecord_t first = g.markerRecord[0];
    ASSERT_EQ(static_cast<std::size_t>(first.num), byFrame[0].size());
    g.GenerateICPPattern();
    g.PreprocessPatternLoc();
    // Lattice row i of the generator (rows of the image, x0 + i dx) is pattern row I - i, I even, so
    // that the shifted rows agree; marker 0 is lattice row 0, column 0.
    const double dx = s.spacing * std::sqrt(3.0) / 2;
    int lastRow = 0;
    for (const Truth& t : byFrame[0]) lastRow = std::max(lastRow, static_cast<int>(std::lround((t.row - byFrame[0][0].row) / dx)));
    const int I = lastRow + lastRow % 2;
    ASSERT_LT(I, g.patternRows);
    g.manualScale = static_cast<float>(s.spacing / g.patternSpacing);
    g.manualDispX = static_cast<float>(byFrame[0][0].col + 0.5);
    g.manualDispY = static_cast<float>(g.imgRows - 0.5 - byFrame[0][0].row - I * dx);
    g.UpdateRefPointManualAlignment();
    testing::internal::CaptureStdout();
    const bool matched = g.SearchICP();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(matched);
    const Eigen::MatrixXi lattice = LatticeTriangles(first.loc, s.spacing);
    ASSERT_GT(lattice.rows(), first.num);
    EXPECT_EQ(TriangleSets(g.markerMeshF), TriangleSets(lattice));

    TrackAndCompare(g, imgui, byFrame, s.name);
}

// Two stacks unlike the default sample: other sizes, spacing, radius, height, noise and slices, and
// later frames that drift, turn and rise or sink by a few tenths of a slice per frame.
INSTANTIATE_TEST_SUITE_P(
    Samples, TrackEndToEnd,
    ::testing::Values(Sample{"turning", "--rows 96 --cols 112 --slices 40 --spacing 16 --radius 4 --height 2.5 "
                                        "--noise 0.02 --seed 3 --drift-x 0.4 --drift-y -0.3 --rotate 0.8 --dz 0.3",
                             16, 4},
                      Sample{"sinking", "--rows 112 --cols 100 --slices 36 --spacing 19 --radius 4.5 --height 3 "
                                        "--noise 0.03 --seed 5 --drift-x -0.5 --drift-y 0.35 --rotate -1.0 --dz -0.25",
                             19, 3}),
    [](const ::testing::TestParamInfo<Sample>& info) { return std::string(info.param.name); });

// A time-lapse written by numpy and tifffile (tests/detect/foreign_stack.py: an ImageJ TZCYX
// hyperstack, the markers in channel 1 of 3, a tilted membrane, a turned lattice), whose frames turn,
// drift and sink: stages 1 to 5 and the stage-6 entry, then the tracking as above.
TEST(TrackForeignStack, EveryMarkerOfEveryFrameOfATzcyxHyperstack) {
    const int frames = 3;
    const std::string cmd = std::string(VELTRIM_SYSTEM_PYTHON) + " " + VELTRIM_FOREIGN_STACK +
                            " moving.tif moving_markers.csv frames=3 channels=3 marker_channel=1 rows=120 cols=136 "
                            "slices=24 radius=3.6 spacing=19 angle=17 drift_x=0.7 drift_y=-0.4 rotate=0.9 dz=-0.3 "
                            "noise=0.03 seed=21 > moving.out 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    std::vector<std::vector<Truth>> byFrame(frames);
    for (const Truth& t : test::ReadTruthCsv("moving_markers.csv")) byFrame[static_cast<std::size_t>(t.frame)].push_back(t);
    ASSERT_GE(byFrame[0].size(), 20u);

    test::LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    ASSERT_NO_FATAL_FAILURE(test::DetectFrameZero(g, imgui, "moving.tif", 1));
    ASSERT_EQ(g.markerRecord.size(), 1u);
    ASSERT_EQ(static_cast<std::size_t>(g.markerRecord[0].num), byFrame[0].size());
    TrackAndCompare(g, imgui, byFrame, "foreign");
}

}  // namespace
}  // namespace veltrim
