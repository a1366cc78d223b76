// The real window under Xvfb: GUI::init on a TIFF stack, frames driven through the eight stages.
#include "app/GUI.h"
#include "app/Logger.h"
#include "tests/app/ViewerShot.h"
#include "tests/support/LogCapture.h"
#include "tests/app/TiffFixture.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

namespace veltrim {
namespace {

// The background of the 3D view, (0.7, 0.7, 0.75).
constexpr int kBgR = 178, kBgG = 178, kBgB = 191;

using test::ReadBackBuffer;

// Window position (x right, y down) of image pixel (row, col) on the quad.
Eigen::Vector2i OnScreen(GUI& g, double row, double col, int height) {
    const Eigen::Vector3f p = g.viewer.core().project(
        Eigen::Vector3f(static_cast<float>(col + 0.5), static_cast<float>(g.imgRows - 0.5 - row), 0.f));
    return {static_cast<int>(p.x()), height - 1 - static_cast<int>(p.y())};
}

TEST(ShellWindow, ProjectionOfFrameZeroAndStagePanelThroughAllStages) {
    test::WriteWindowSample("window_sample.tif");

    GUI g;
    Logger::init(g.logStream);
    std::vector<test::Shot> shots;  // one per stage, 1..8
    std::vector<std::string> titles;
    int frame = 0;
    int mainMenu = 0;
    Eigen::Vector2i topLeft, lowLeft, lowRight;
    g.viewer.callback_post_draw = [&](viewer::Viewer& v) {
        if (frame == 0) ImGui::GetIO().IniFilename = nullptr;
        ++frame;
        if (frame >= 4 && frame % 2 == 0) {
            shots.push_back(ReadBackBuffer(v));
            if (shots.size() == 1) {
                mainMenu = static_cast<int>(g.mainMenuHeight);
                const int h = shots[0].height;
                topLeft = OnScreen(g, 50, 75, h);
                lowLeft = OnScreen(g, 150, 75, h);
                lowRight = OnScreen(g, 150, 225, h);
            }
            if (shots.size() == 8 || frame > 100) {
                glfwSetWindowShouldClose(v.window, GLFW_TRUE);
            } else {
                g.stage1Done = g.stage2Done = g.stage3Done = g.stage4Done = true;
                EXPECT_TRUE(g.NextStage());
            }
        }
        return false;
    };
    EXPECT_TRUE(g.init("window_sample.tif", "", "", 0, false));
    test::DetachLogger();

    ASSERT_EQ(shots.size(), 8u);
    const test::Shot& s1 = shots[0];
    EXPECT_TRUE(s1.writePng("stage1.png"));
    ASSERT_EQ(s1.width, 1600);
    ASSERT_EQ(s1.height, 900);
    EXPECT_EQ(g.imgRows, 200);
    EXPECT_EQ(g.imgCols, 300);
    EXPECT_EQ(g.layerPerImg, 10);

    // The image: the projected quad carries the picture the right way up, left half brighter.
    for (const Eigen::Vector2i& p : {topLeft, lowLeft, lowRight}) {
        ASSERT_TRUE(p.x() > 310 && p.x() < 1290 && p.y() > mainMenu + 10 && p.y() < 740)
            << "image point at " << p.transpose() << " is hidden by a panel";
        EXPECT_FALSE(s1.is(p.x(), p.y(), kBgR, kBgG, kBgB)) << "no image at " << p.transpose();
    }
    EXPECT_GT(s1.grey(lowLeft.x(), lowLeft.y()), s1.grey(topLeft.x(), topLeft.y()) + 20);
    EXPECT_GT(s1.grey(lowLeft.x(), lowLeft.y()), s1.grey(lowRight.x(), lowRight.y()) + 20);

    // The stage panel on the left and the menu bar are drawn, and the panel changes with the stage.
    EXPECT_GT(s1.notColour(0, mainMenu + 2, 300, 890, kBgR, kBgG, kBgB), 300 * 800 / 2);
    EXPECT_GT(s1.notColour(0, 0, 1600, mainMenu, kBgR, kBgG, kBgB), 1600 * mainMenu / 2);
    for (size_t k = 1; k < shots.size(); ++k)
        EXPECT_GT(test::Shot::Differing(shots[k - 1], shots[k], 0, mainMenu, 300, mainMenu + 120), 20)
            << "stage " << k << " to " << k + 1;
    EXPECT_EQ(g.stage, 8);
}

}  // namespace
}  // namespace veltrim
