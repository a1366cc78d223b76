// End to end at default settings on stacks unlike the default sample: 100 x 120 slices (grid gaps
// 1.0 x 1.2) and 160 x 176 slices (gaps 1.6 x 1.76, so each marker gets about a third of the grid
// starts), 24 slices (the bright layer is a quarter of the volume), two channels, radius 3.2 and
// 3.6 pixels on a lattice of 5 radii, noise 0, 2 % and 7 % of full scale. Stages 1 to 5 and the
// stage-6 entry run headless through the GUI methods; the frame-0 markers are checked against the
// generator's truth, and the fits that failed in the minimiser are counted from the warning lines of
// stage 4 and of the depth correction (one per pass). The same checks run on stacks that numpy and
// tifffile write (see DetectForeignStacks below).
#include "app/GUI.h"
#include "detect/Cylinder.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/support/LogCapture.h"
#include "tests/tools/SampleTruth.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sys/wait.h>

namespace veltrim {
namespace {

using test::Truth;

struct Stack {
    const char* name;
    int rows, cols;
    double radius, spacing, noise;
    int seed;
    double xyRms;  // largest accepted RMS of the xy distance to the truth, pixels (limited by the noise)
};

void PrintTo(const Stack& s, std::ostream* os) { *os << s.name; }

// Sums "<a> of <b> ..." over the log lines that contain key; worst: the largest a / b of one line.
void CountFailures(const std::vector<std::string>& lines, const std::string& key, long& failed, double& worst) {
    static const std::regex re("(\\d+) of (\\d+) ");
    for (const std::string& l : lines) {
        if (l.find(key) == std::string::npos) continue;
        std::smatch m;
        if (!std::regex_search(l, m, re)) continue;
        failed += std::stol(m[1]);
        worst = std::max(worst, std::stod(m[1]) / std::stod(m[2]));
    }
}

// Stages 1 to 5 and the stage-6 entry at default settings (marker channel `channel`) on tif, then
// the frame-0 markers against the truth of csv. The model's cylinders are cylinder::H slices high
// whatever the markers' height, so depths are compared at the cylinders' mid-height.
// rMax > 0 replaces the largest grid radius of stage 3.
void DetectAndCompare(const char* name, const std::string& tif, const std::string& csv, int channel, double spacing,
                      double markerHeight, double xyRmsLimit, double rMax = 0.0) {
    std::vector<Truth> truth;
    for (const Truth& t : test::ReadTruthCsv(csv))
        if (t.frame == 0) truth.push_back(t);
    ASSERT_GE(truth.size(), 15u);

    test::LogCapture log;
    struct KeepLogOnFailure {  // the whole log beside the stack when an assertion failed
        test::LogCapture& log;
        std::string path;
        ~KeepLogOnFailure() {
            if (::testing::Test::HasFailure()) std::ofstream(path) << log.text();
        }
    } keep{log, std::string(name) + ".log"};
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    auto drawStage = [&] { imgui.frame([&] { g.DrawVeltrimPanel(); }); };

    g.imagePath = tif;
    ASSERT_TRUE(g.LoadPreviewImage(g.imagePath));
    g.channelToLoad = channel;
    ASSERT_TRUE(g.ApplyStage1());
    ASSERT_TRUE(g.NextStage());
    ASSERT_TRUE(g.ComputeFirstFrameBspline(0.7, 0.7, 0.7));
    ASSERT_TRUE(g.NextStage());

    drawStage();  // stage 3 prepares its threshold and gaps
    if (rMax > 0) g.rMax = rMax;
    ASSERT_TRUE(g.GridSearch());
    const int rows = static_cast<int>(g.imgData[0][0].rows()), cols = static_cast<int>(g.imgData[0][0].cols());
    EXPECT_DOUBLE_EQ(g.sampleGapX, rows > 100 ? rows / 100.0 : 1.0);  // the default gaps were searched
    EXPECT_DOUBLE_EQ(g.sampleGapY, cols > 100 ? cols / 100.0 : 1.0);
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
    std::vector<int> hits(static_cast<std::size_t>(m.num), 0);
    double sxy = 0, sz = 0, szBias = 0, sxBias = 0, syBias = 0;
    int matched = 0;
    for (const Truth& t : truth) {
        int found = -1, count = 0;
        for (int i = 0; i < m.num; ++i)
            if (std::hypot(m.loc(i, 0) - t.row, m.loc(i, 1) - t.col) < 0.5 * spacing) {
                found = i;
                ++count;
            }
        EXPECT_EQ(count, 1) << "true marker " << t.marker << " at " << t.row << ", " << t.col;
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

    EXPECT_LT(static_cast<double>(fitFailed), 0.01 * g.pointRecord.numOptim);
    EXPECT_LT(static_cast<double>(dcFailed), 0.01 * static_cast<double>(dcFits));
    EXPECT_EQ(matched, static_cast<int>(truth.size()));
    EXPECT_EQ(falseMarkers, 0);
    EXPECT_LE(rmsXY, xyRmsLimit);
    EXPECT_LE(rmsZ, 0.3);
}

class DetectStacks : public ::testing::TestWithParam<Stack> {};

TEST_P(DetectStacks, EveryMarkerOnceAtDefaultSettings) {
    const Stack& st = GetParam();
    const std::string tif = std::string(st.name) + ".tif", csv = std::string(st.name) + "_markers.csv";
    char args[256];
    std::snprintf(args, sizeof args,
                  " --rows %d --cols %d --slices 24 --frames 1 --spacing %g --radius %g --noise %g --seed %d -o %s"
                  " > %s.out 2>&1",
                  st.rows, st.cols, st.spacing, st.radius, st.noise, st.seed, tif.c_str(), st.name);
    const int status = std::system((std::string(VELTRIM_MAKE_SAMPLE) + args).c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    DetectAndCompare(st.name, tif, csv, 0, st.spacing, 2.5, st.xyRms);
}

INSTANTIATE_TEST_SUITE_P(Stacks, DetectStacks,
                         ::testing::Values(Stack{"r32_n00", 100, 120, 3.2, 16.0, 0.0, 5, 0.025},
                                           Stack{"r32_n02", 100, 120, 3.2, 16.0, 0.02, 5, 0.07},
                                           Stack{"r32_n07", 100, 120, 3.2, 16.0, 0.07, 6, 0.2},
                                           Stack{"r36_n02", 100, 120, 3.6, 18.0, 0.02, 7, 0.07},
                                           Stack{"r36_n07", 100, 120, 3.6, 18.0, 0.07, 8, 0.2},
                                           Stack{"r32_n02_160x176", 160, 176, 3.2, 16.0, 0.02, 9, 0.07},
                                           Stack{"r32_n07_160x176", 160, 176, 3.2, 16.0, 0.07, 13, 0.2},
                                           Stack{"r36_n02_160x176", 160, 176, 3.6, 18.0, 0.02, 11, 0.07},
                                           Stack{"r36_n07_160x176", 160, 176, 3.6, 18.0, 0.07, 12, 0.2}),
                         [](const ::testing::TestParamInfo<Stack>& i) { return std::string(i.param.name); });

// Stacks written by tests/detect/foreign_stack.py (numpy and tifffile, not veltrim-make-sample): an
// ImageJ ZCYX hyperstack with the markers in one of several channels, a quarter of the integer range
// or less in use, a smooth membrane tilted across the slice, a turned lattice, blur and noise that
// grows with the signal. Markers of radius 5 need a larger "Radius max" than the default 6: the
// membrane test of the grid search wants its samples at 1.2 r outside the marker, so only grid
// radii above about (R + 1) / 1.2 start on a marker of radius R.
struct ForeignStack {
    const char* name;
    const char* args;  // key=value pairs for the script
    int channel;       // marker channel
    double spacing, height, xyRms;
    double rMax = 0.0;  // "Radius max" of stage 3 when not 0
};

void PrintTo(const ForeignStack& s, std::ostream* os) { *os << s.name; }

class DetectForeignStacks : public ::testing::TestWithParam<ForeignStack> {};

TEST_P(DetectForeignStacks, EveryMarkerOnceAtDefaultSettings) {
    const ForeignStack& st = GetParam();
    const std::string tif = std::string(st.name) + ".tif", csv = std::string(st.name) + "_markers.csv";
    const std::string cmd = std::string(VELTRIM_SYSTEM_PYTHON) + " " + VELTRIM_FOREIGN_STACK + " " + tif + " " + csv + " " + st.args +
                            " > " + st.name + ".out 2>&1";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << cmd;
    DetectAndCompare(st.name, tif, csv, st.channel, st.spacing, st.height, st.xyRms, st.rMax);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, DetectForeignStacks,
    ::testing::Values(
        ForeignStack{"c3_ch1_s16", "channels=3 marker_channel=1 slices=16 radius=3.4 spacing=19 angle=7", 1, 19.0, 3.0, 0.2},
        ForeignStack{"c1_s40_8bit", "channels=1 marker_channel=0 slices=40 bits=8 level=0.7 radius=4.5 spacing=24 "
                                    "height=4 band=8 angle=-12 noise=0.05 seed=5",
                     0, 24.0, 4.0, 0.2},
        ForeignStack{"c2_ch0_r25", "channels=2 marker_channel=0 slices=24 radius=2.5 spacing=14 height=2.5 "
                                   "angle=23 tilt=3 level=0.1 seed=7",
                     0, 14.0, 2.5, 0.2},
        ForeignStack{"c2_ch1_f32_n07", "channels=2 marker_channel=1 slices=20 bits=32 radius=3.6 spacing=20 "
                                       "angle=-31 noise=0.07 seed=11",
                     1, 20.0, 3.0, 0.25},
        ForeignStack{"c1_r5_240x256", "channels=1 marker_channel=0 rows=240 cols=256 slices=28 radius=5 spacing=27 "
                                      "height=3.5 band=7 tilt=4 angle=41 noise=0.04 seed=13",
                     0, 27.0, 3.5, 0.2, 8.0}),
    [](const ::testing::TestParamInfo<ForeignStack>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace veltrim
