/*
 * Drives the sample-making program through the shell and judges it by its exit status, its printed
 * text and the files it leaves. One test measures marker positions in the pixels and compares them
 * with the CSV written beside the stack; the others cover repeatability by seed, refusals, what
 * Python's tifffile reads back and the geometry of a turned lattice. File names are relative to
 * the working directory, and RunTool has to finish before a test reads what it produced.
 */
#include "image/TiffReader.h"
#include "tests/platform/tiff/TiffFixture.h"
#include "tests/tools/SampleTruth.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>
#include <sys/wait.h>

namespace veltrim {
namespace {

// Works only inside a running test, since current_test_info() is null outside one.
std::string OutputName() {
    return std::string(testing::UnitTest::GetInstance()->current_test_info()->name()) + ".out";
}

// The tool's exit status; its output goes to <test name>.out (tests of this directory run in parallel).
int RunTool(const std::string& args) {
    // The shell splits args at spaces. Each run overwrites the output file, so a test with several
    // runs can read back only the last one's text.
    const std::string cmd = std::string(VELTRIM_MAKE_SAMPLE) + " " + args + " > " + OutputName() + " 2>&1";
    const int status = std::system(cmd.c_str());
    // -1 cannot be mistaken for an exit status, which lies in 0 to 255; it also covers a failure
    // of system() itself.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

using test::Truth;

TEST(MakeSample, StackAndTruthAgree) {
    ASSERT_EQ(RunTool("--rows 80 --cols 96 --slices 14 --frames 3 --spacing 14 --radius 3 --height 2.5 --noise 0 "
                  "--seed 7 -o s.tif"),
              0);
    int slices = 0, channels = 0, frames = 0;
    ASSERT_TRUE(GetDescription("s.tif", slices, channels, frames));
    EXPECT_EQ(slices, 14);
    EXPECT_EQ(channels, 2);
    EXPECT_EQ(frames, 3);

    std::string header;
    const std::vector<Truth> truth = test::ReadTruthCsv("s_markers.csv", &header);
    EXPECT_EQ(header, "frame,marker,row,column,slice");
    ASSERT_FALSE(truth.empty());
    const size_t markers = truth.size() / 3;
    ASSERT_EQ(truth.size(), markers * 3);
    ASSERT_GE(markers, 12u);

    std::vector<image_t> stack;
    ASSERT_TRUE(ReadTif("s.tif", 14, {true, false}, 3, stack, -1, -1, -1, -1));
    ASSERT_EQ(stack.size(), 3u);
    for (const image_t& f : stack) {
        ASSERT_EQ(f.size(), 14u);
        EXPECT_EQ(f[0].rows(), 80);
        EXPECT_EQ(f[0].cols(), 96);
    }
    double maxMove = 0;
    for (const Truth& t : truth) {
        // Rows must come in one block per frame with the markers in the same order: with 20
        // markers, row 43 has to be marker 3. So truth[t.marker] is the same marker in the first
        // block, from which movement is measured.
        ASSERT_EQ(t.marker, static_cast<int>(&t - truth.data()) % static_cast<int>(markers));
        const Truth& ref = truth[t.marker];
        maxMove = std::max(maxMove, std::hypot(t.row - ref.row, t.col - ref.col));
        // The darkness centroid around the true axis, in the slice through the middle of the cylinder,
        // lies on the axis.
        const Eigen::MatrixXd& s = stack[t.frame][static_cast<size_t>(std::lround(t.slice + 1.25))];
        // With --noise 0 the brightest pixel stands for the undarkened surroundings, so membrane -
        // s(r, c) weighs a pixel by its darkness.
        const double membrane = s.maxCoeff();
        double w = 0, wr = 0, wc = 0;
        const int r0 = static_cast<int>(std::lround(t.row)), c0 = static_cast<int>(std::lround(t.col));
        for (int r = r0 - 6; r <= r0 + 6; ++r)
            for (int c = c0 - 6; c <= c0 + 6; ++c) {
                // Near the border the window leaves the image: row 4.6 rounds to 5, so r starts at
                // -1. The disc of 6 also keeps out neighbours about 14 away, whose edges begin
                // near 11 and would pull the centroid.
                if (r < 0 || c < 0 || r >= 80 || c >= 96 || std::hypot(r - t.row, c - t.col) > 6) continue;
                const double d = std::max(0.0, membrane - s(r, c));
                w += d;
                wr += d * r;
                wc += d * c;
            }
        // A zero weight would turn both quotients below into NaN.
        ASSERT_GT(w, 0);
        EXPECT_NEAR(wr / w, t.row, 0.25) << "frame " << t.frame << " marker " << t.marker;
        EXPECT_NEAR(wc / w, t.col, 0.25) << "frame " << t.frame << " marker " << t.marker;
        EXPECT_LT(s(r0, c0), 0.6 * membrane) << "dark at the axis";
        EXPECT_GE(t.row, 1.5 * 3) << "inside the valid cylinder area";
        EXPECT_LE(t.row, 80 - 1 - 1.5 * 3);
        EXPECT_GE(t.slice, 0);
        EXPECT_LT(t.slice + 2.5, 14 - 1);
    }
    EXPECT_GT(maxMove, 0.5) << "the markers move";
    EXPECT_LT(maxMove, 4.0) << "smoothly and a little";
}

TEST(MakeSample, SameSeedSameBytes) {
    ASSERT_EQ(RunTool("--size 48 --slices 12 --frames 2 --seed 3 -o a.tif --csv a.csv"), 0);
    ASSERT_EQ(RunTool("--size 48 --slices 12 --frames 2 --seed 3 -o b.tif --csv b.csv"), 0);
    ASSERT_EQ(RunTool("--size 48 --slices 12 --frames 2 --seed 4 -o c.tif --csv c.csv"), 0);
    EXPECT_EQ(test::ReadBytes("a.tif"), test::ReadBytes("b.tif"));
    EXPECT_EQ(test::ReadBytes("a.csv"), test::ReadBytes("b.csv"));
    EXPECT_NE(test::ReadBytes("a.tif"), test::ReadBytes("c.tif"));
}

TEST(MakeSample, RefusesImpossibleOptions) {
    EXPECT_EQ(RunTool("--radius 0"), 105);
    EXPECT_EQ(RunTool("--unknown"), 109);
    // Each value is accepted alone, but a diameter of 8 does not fit a spacing of 6; such
    // conflicts give 2, not the 105 of a bad single value.
    EXPECT_EQ(RunTool("--spacing 6 --radius 4 -o x.tif"), 2);
    EXPECT_EQ(RunTool("--slices 8 --height 4 -o x.tif"), 2);
    EXPECT_EQ(RunTool("-o no_such_dir/x.tif --csv x.csv"), 1);
}

TEST(MakeSample, RefusesAStackLargerThanTheMemoryBeforeWritingAnything) {
    std::remove("huge.tif");
    std::remove("huge_markers.csv");
    // About 67 billion voxels, or 134 GB at two bytes each; the test relies on the machine having
    // less memory than the tool asks for.
    EXPECT_EQ(RunTool("--size 8192 --slices 999 --frames 1 -o huge.tif"), 1);
    std::ifstream out(OutputName());
    const std::string text((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.rfind("Not enough memory: 8192 x 8192 x 999 slices need about ", 0), 0u) << text;
    EXPECT_FALSE(std::ifstream("huge.tif").good());
    EXPECT_FALSE(std::ifstream("huge_markers.csv").good());
}

TEST(MakeSample, TifffileReadsAnImageJHyperstack) {
    ASSERT_EQ(RunTool("--size 40 --slices 10 --frames 2 --spacing 12 --radius 3 -o py.tif"), 0);
    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts.
    std::ofstream("check.py") << R"(
import tifffile
with tifffile.TiffFile('py.tif') as t:
    s = t.series[0]
    a = s.asarray()
    print(t.is_imagej, s.axes, a.shape, a.dtype, t.imagej_metadata['channels'], t.imagej_metadata['frames'])
)";
    const std::string cmd = std::string(VELTRIM_SYSTEM_PYTHON) + " check.py 2>&1";
    std::string out;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    // 2 frames, 10 slices, 2 channels, 40 x 40 pixels. A Python error or a failed popen also ends
    // here, as a text mismatch.
    EXPECT_EQ(out, "True TZCYX (2, 10, 2, 40, 40) uint16 2 2\n");
}

TEST(MakeSample, TurnedLatticeKeepsItsSpacingAndTurnsByTheGivenAngle) {
    for (const double degrees : {10.0, -25.0}) {
        // One frame only: with more, the same marker in another frame could be the nearest point.
        ASSERT_EQ(RunTool("--size 128 --frames 1 --spacing 16 --rotation " + std::to_string(degrees) + " -o t.tif"), 0);
        std::vector<Truth> t = test::ReadTruthCsv("t_markers.csv");
        ASSERT_GE(t.size(), 30u);
        const double margin = 1.5 * 4 + 3 + 2;
        for (const Truth& a : t) {
            EXPECT_GE(std::min(a.row, a.col), margin);
            EXPECT_LE(std::max(a.row, a.col), 127 - margin);
            double best = 1e9, angle = 0;
            for (const Truth& b : t) {
                const double d = std::hypot(b.row - a.row, b.col - a.col);
                if (&a != &b && d < best) {
                    best = d;
                    angle = std::atan2(b.col - a.col, b.row - a.row) * 180 / 3.141592653589793;
                }
            }
            EXPECT_NEAR(best, 16.0, 1e-3);
            // Unturned neighbours lie at 30 degrees modulo 60 in the (row, column) plane.
            const double rest = std::fmod(angle - 30 - degrees + 360 * 4, 60.0);
            // The added 1440 is a multiple of 60 that keeps fmod's result from going negative. At
            // 10 degrees, an angle of 39.99 leaves 59.99, which counts as 0.01 off; any of the six
            // neighbours gives the same remainder.
            EXPECT_LT(std::min(rest, 60 - rest), 0.05) << "degrees " << degrees << ", angle " << angle;
        }
    }
}

}  // namespace
}  // namespace veltrim
