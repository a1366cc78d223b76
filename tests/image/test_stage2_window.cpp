// Stage 2 in the real window under Xvfb: the brightness histogram and its green threshold line.
#include "app/GUI.h"
#include "app/Logger.h"
#include "tests/app/ViewerShot.h"
#include "tests/support/LogCapture.h"
#include "tests/app/TiffFixture.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <algorithm>
#include <cmath>

namespace veltrim {
namespace {

using test::ReadBackBuffer;

bool IsLime(const test::Shot& s, int x, int y) { return s.is(x, y, 50, 205, 50, 12); }

}  // namespace

TEST(Stage2Window, HistogramWithThresholdLine) {
    // 12 slices of 64 x 80: brightness spread over the whole range.
    test::WriteTiff8("stage2.tif", test::MakePages(12, 64, 80, [](int p, int r, int c) {
                         return (r * 3 + c * 2 + p * 5) % 256;
                     }),
                     "ImageJ=1.53\nimages=12\nslices=12\n");
    GUI g;
    Logger::init(g.logStream);
    int frame = 0;
    test::Shot shot;
    float panelWidth = 0.f;
    g.viewer.callback_post_draw = [&](viewer::Viewer& v) {
        if (frame == 0) ImGui::GetIO().IniFilename = nullptr;
        ++frame;
        if (frame == 2) {
            g.normalizeQuantile = 0.95f;
            g.stage1Done = true;
            EXPECT_TRUE(g.NextStage());
            EXPECT_EQ(g.stage, 2);
            EXPECT_TRUE(g.stage2Entered);
        }
        if (frame == 6) {
            shot = ReadBackBuffer(v);
            panelWidth = static_cast<float>(g.leftPanelWidth);
            glfwSetWindowShouldClose(v.window, GLFW_TRUE);
        }
        return false;
    };
    EXPECT_TRUE(g.init("stage2.tif", "", "", 0, false));
    test::DetachLogger();
    ASSERT_GT(shot.width, 0);
    EXPECT_TRUE(shot.writePng("stage2.png"));

    ASSERT_EQ(g.imgHist.hist.rows(), 50);
    EXPECT_EQ(g.imgHist.hist.sum(), 64.0f * 80 * 12);
    ASSERT_GT(g.thres, 0.0f);

    // The line: a vertical run of lime pixels in the stage panel, at the threshold's place on the
    // plot (window padding 8, plot 0.75 x panel width - 2 wide).
    int bestX = -1, bestRun = 0, top = 0;
    for (int x = 0; x < static_cast<int>(panelWidth); ++x) {
        int run = 0, first = -1;
        for (int y = 0; y < 500; ++y)
            if (IsLime(shot, x, y)) {
                ++run;
                if (first < 0) first = y;
            }
        if (run > bestRun) {
            bestRun = run;
            bestX = x;
            top = first;
        }
    }
    ASSERT_GE(bestRun, 60) << "no threshold line";
    const double u = std::clamp((g.thres - g.imgHist.minValue) / (g.imgHist.maxValue - g.imgHist.minValue), 0.0, 1.0);
    const double expectX = 8.0 + (0.75 * panelWidth - 2.0) * u;
    EXPECT_NEAR(bestX, expectX, 2.0);
    EXPECT_GT(u, 0.05);
    EXPECT_LT(u, 0.98);

    // The bars: histogram colour inside the plot, left of and right of the line.
    auto bars = [&](int x0, int x1) {
        int n = 0;
        for (int y = top; y < top + 80; ++y)
            for (int x = x0; x < x1; ++x) n += shot.is(x, y, 230, 179, 0, 30) ? 1 : 0;
        return n;
    };
    EXPECT_GT(bars(8, bestX - 2), 200);
    EXPECT_GT(bars(bestX + 3, static_cast<int>(8 + 0.75 * panelWidth - 2)), 20);
}

}  // namespace veltrim
