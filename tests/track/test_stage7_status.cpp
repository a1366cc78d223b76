// The stage-7 panel through the mouse: the flow status beside "Start Optical Flow" and what clears
// it, and the two buttons of "Advanced loading".
#include "app/GUI.h"
#include "image/Quantile.h"
#include "tests/app/DrawnText.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/app/TiffFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/track/Stage7Fixture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <random>

namespace veltrim {
namespace {

using test::HeadlessMouse;
using test::LogCapture;
using test::Markers;

// Clicks widgets in the "Veltrim Config" window and then checks both the text it draws and the
// fields of the GUI object behind it. The flow test places two small random frames and one marker
// straight into that object, while the loading test goes through a TIFF on disk and stage 1.
// Clicks change the GUI's state and lineOf reads back the redrawn result, so each check depends on
// the steps before it.
struct Panel : test::Stage7Panel {
    ImGuiID window() const { return HeadlessMouse::WindowId("Veltrim Config"); }
    bool click(ImGuiID id, float x = 14.f) { return mouse.clickIn("Veltrim Config", id, x); }
    // Needed because the ImGuiID overload above hides the base class's click by name.
    bool click(const char* label) { return Stage7Panel::click(label); }
    // "Start Optical Flow", its printout and error lines kept out of the test's output.
    bool startFlow() {
        // Both captures end before the return, since GoogleTest allows one capturer per stream at
        // a time.
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        const bool clicked = click("Start Optical Flow");
        testing::internal::GetCapturedStderr();
        testing::internal::GetCapturedStdout();
        return clicked;
    }
    // The panel's line that starts with the button's label (blanks do not show).
    std::string lineOf(const std::string& label) {
        // Draws a fresh frame first, so the text reflects state changed by the last click. The
        // whole line is returned, so a status drawn after the label shows up as a suffix.
        mouse.frame();
        for (const std::string& l : test::DrawnLines(ImGui::FindWindowByName("Veltrim Config")))
            if (l.rfind(label, 0) == 0) return l;
        return "(no such line)";
    }
};

TEST(Stage7Panel, FlowStatusIsDoneOrFailedAndClearedByAlphaOrIterations) {
    Panel p;
    GUI& g = p.g;
    g.imgData = {test::RandomFrame(10, 10, 4, 1), test::RandomFrame(10, 10, 4, 2)};
    g.framesLoaded = g.desiredFrames = 2;
    g.markerRecord = {Markers((Eigen::MatrixXd(1, 4) << 3, 3, 1, 3).finished())};
    g.InitializeMarkerRelated();
    g.opticalFlowIter = 5;
    EXPECT_EQ(p.lineOf("StartOpticalFlow"), "StartOpticalFlow");

    ASSERT_TRUE(p.startFlow());
    EXPECT_EQ(p.lineOf("StartOpticalFlow"), "StartOpticalFlowDone");

    // Typing a new alpha clears the status at once.
    ASSERT_TRUE(p.click("alpha"));
    // The character is only queued here; the input field takes it during the next frame. The exact
    // 2.0 below means the digit replaces the old text instead of extending it.
    ImGui::GetIO().AddInputCharacter('2');
    p.mouse.frame();
    EXPECT_EQ(g.opticalFlowAlpha, 2.0);
    EXPECT_EQ(p.lineOf("StartOpticalFlow"), "StartOpticalFlow");

    ASSERT_TRUE(p.startFlow());
    EXPECT_EQ(p.lineOf("StartOpticalFlow"), "StartOpticalFlowDone");
    ASSERT_TRUE(p.click("iteration"));
    // The click alone must change the value; which new value it takes does not matter here.
    EXPECT_NE(g.opticalFlowIter, 5);
    EXPECT_EQ(p.lineOf("StartOpticalFlow"), "StartOpticalFlow");

    // A flow that cannot run (frames of different sizes) reports "Failed"; alpha clears that too.
    g.imgData[1] = test::RandomFrame(10, 11, 4, 3);
    // Still true although the flow fails, because startFlow reports the click and not the outcome.
    ASSERT_TRUE(p.startFlow());
    EXPECT_EQ(p.lineOf("StartOpticalFlow"), "StartOpticalFlowFailed");
    ASSERT_TRUE(p.click("alpha"));
    ImGui::GetIO().AddInputCharacter('3');
    p.mouse.frame();
    EXPECT_EQ(g.opticalFlowAlpha, 3.0);
    EXPECT_EQ(p.lineOf("StartOpticalFlow"), "StartOpticalFlow");
}

// Three frames of 4 slices of 12 x 12, each frame brighter than the one before.
void WriteThreeFrames(const std::string& path) {
    test::WriteTiff8(path, test::MakePages(12, 12, 12, [](int p, int r, int c) {
                         // Pages run slice by slice within a frame: page 6 is frame 1, slice 2,
                         // and its centre pixel is 20 + 30 + 10 + 0 + 60 = 120. The largest value,
                         // 155 in frame 2, slice 3, still fits 8 bits.
                         const int frame = p / 4, slice = p % 4;
                         return 20 + 30 * frame + 5 * slice + 3 * ((r + c) % 4) + (r == 6 && c == 6 ? 60 : 0);
                     }),
                     "ImageJ=1.53\nimages=12\nslices=4\nframes=3\n");
}

TEST(Stage7Panel, AdvancedLoadingButtonsLoadTheFramesAndFitTheirSplines) {
    WriteThreeFrames("three_frames.tif");
    LogCapture log;
    Panel p;
    GUI& g = p.g;
    g.imagePath = "three_frames.tif";
    ASSERT_TRUE(g.LoadPreviewImage(g.imagePath));
    ASSERT_TRUE(g.ApplyStage1());
    ASSERT_EQ(g.frameNum, 3);
    g.desiredFrames = 3;
    // Frame 0 read again and normalised as stage 2 does.
    image_t frame0 = g.imgData[0];
    // Normalised on a copy, to serve as the expected frame 0 after the button has loaded
    // everything.
    g.NormalizeImage(frame0, QuantileImage(frame0, g.normalizeQuantile, g.layerBegin, g.layerEnd));
    // Empties the captured log, so the later counts see only what the buttons write.
    log.lines();

    p.mouse.frame();
    // The window exists only once a frame has been drawn. ImGui keeps a node's open flag in this
    // storage under the node's ID, and the buttons inside can be clicked only while it is open.
    if (ImGuiWindow* w = ImGui::FindWindowByName("Veltrim Config"))
        w->StateStorage.SetInt(ImHashStr("Advanced loading", 0, p.window()), 1);
    const ImGuiID node = HeadlessMouse::Id(p.window(), "Advanced loading");

    ASSERT_TRUE(p.click(HeadlessMouse::Id(node, "Load subsequent frames"), 36.f));
    ASSERT_EQ(g.framesLoaded, 3);
    ASSERT_EQ(g.imgData.size(), 3u);
    ASSERT_EQ(g.compressedImgTexture.size(), 3u);
    ASSERT_EQ(g.bsplv.size(), 3u);
    for (std::size_t f = 0; f < 3; ++f) {
        ASSERT_EQ(g.imgData[f].size(), 4u) << f;
        EXPECT_EQ(g.imgData[f][0].rows(), 12) << f;
        // The raw peaks of slice 3 are 95, 125 and 155 in frames 0, 1 and 2, yet each must become
        // exactly 1.0.
        EXPECT_EQ(g.imgData[f][3].maxCoeff(), 1.0) << "frame " << f << " normalised at its own quantile";
        EXPECT_EQ(g.compressedImgTexture[f].rows(), 12) << f;
        // Loading only makes room for the splines; fitting is left to the second button.
        EXPECT_FALSE(g.bsplv[f].IsFitted()) << f;
    }
    EXPECT_EQ(g.imgData[0], frame0);
    EXPECT_NE(g.imgData[1][0], g.imgData[0][0]);
    auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug, "   <button> Load subsequent frames"), 1);

    testing::internal::CaptureStdout();
    ASSERT_TRUE(p.click(HeadlessMouse::Id(node, "Compute B-spline for all"), 36.f));
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "B-spline computed for frame 1\nB-spline computed for frame 2\n");
    // Stage 2 never ran in this test, so an unfitted frame 0 shows that the button skipped it.
    EXPECT_FALSE(g.bsplv[0].IsFitted()) << "frame 0 keeps the spline of stage 2";
    for (std::size_t f = 1; f < 3; ++f) {
        EXPECT_TRUE(g.bsplv[f].IsFitted()) << f;
        EXPECT_EQ(g.bsplv[f].degree, 2);
        EXPECT_EQ(g.bsplv[f].tolerance, g.bsplineSolverTol);
    }
    lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug, "   <button> Compute B-spline for all"), 1);
}

}  // namespace
}  // namespace veltrim
