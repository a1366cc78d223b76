// End to end at default settings on stacks unlike the default sample: 100 x 120 slices (grid gaps
// 1.0 x 1.2) and 160 x 176 slices (gaps 1.6 x 1.76, so each marker gets about a third of the grid
// starts), 24 slices (the bright layer is a quarter of the volume), two channels, radius 3.2 and
// 3.6 pixels on a lattice of 5 radii, noise 0, 2 % and 7 % of full scale. Stages 1 to 5 and the
// stage-6 entry run headless through the GUI methods; the frame-0 markers are checked against the
// generator's truth, and the fits that failed in the minimiser are counted from the warning lines of
// stage 4 and of the depth correction (one per pass). The same checks run on stacks that numpy and
// tifffile write (see DetectForeignStacks below).
#include "tests/detect/DetectEndToEnd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace veltrim {
namespace {

using test::DetectAndCompare;

struct Stack {
    const char* name;
    int rows, cols;
    double radius, spacing, noise;
    int seed;
    double xyRms;  // largest accepted RMS of the xy distance to the truth, pixels (limited by the noise)
};

void PrintTo(const Stack& s, std::ostream* os) { *os << s.name; }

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
    const double rMax = st.rMax;
    DetectAndCompare(st.name, tif, csv, st.channel, st.spacing, st.height, st.xyRms, [rMax](GUI& g) {
        if (rMax > 0) g.rMax = rMax;
    });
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
