/*
 * Drives one GUI object through its stage logic, layout and frame drawing without a real window,
 * reading the outcome from its public fields, the captured log and ImGui's own window records. The
 * stage, resize and mouse-routing tests call the logic directly, so a failure there does not
 * involve drawing. The later tests draw whole frames with draw_menu inside a headless ImGui
 * context, and HeadlessMouse clicks buttons and menu items on top of that. In those tests the
 * ImGui context is created first, then SetUpLayers prepares the layers, and only then is a frame
 * drawn.
 */
#include "app/GUI.h"
#include "app/MouseRouting.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/support/LogCapture.h"
#include "tests/app/TiffFixture.h"
#include "tests/platform/dialog/FakeZenity.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <limits>

namespace veltrim {
namespace {

// Searched for as a substring of the captured log, so a prefix added by the logger does no harm,
// but rewording the message in the GUI must be matched here.
const char* kLockWarning = "[Stage lock] Cannot proceed to the next stage. At least one mandatory step missing.";

// Compared as a whole, so a case fails both when the expected flag is missing and when some other
// stage's flag is set as well.
struct EntryFlags {
    bool s2, s3, s5, s6;
    bool operator==(const EntryFlags& o) const { return s2 == o.s2 && s3 == o.s3 && s5 == o.s5 && s6 == o.s6; }
};
EntryFlags Flags(const GUI& g) { return {g.stage2Entered, g.stage3Entered, g.stage5Entered, g.stage6Entered}; }

// Puts all four drag fields into a state that ExpectDragOff rejects, so passing that check later
// proves each one was reset. The index 4 matters only in that it differs from the idle value -1.
void StartDrag(GUI& g) {
    g.moveMarkers = g.markerHovered = g.markerDragging = true;
    g.markerDragHitIndex = 4;
}
void ExpectDragOff(const GUI& g) {
    EXPECT_FALSE(g.moveMarkers);
    EXPECT_FALSE(g.markerHovered);
    EXPECT_FALSE(g.markerDragging);
    EXPECT_EQ(g.markerDragHitIndex, -1);
}

// Each case starts from a new GUI, because the entry flags stay set until something clears them
// and would leak into the next case.
TEST(StagePanel, NextStageFollowsLocksAndSetsTheEntryFlagOfTheNewStage) {
    struct Case {
        int from;
        bool done;  // the mandatory step of stages 1..4
        int to;
        EntryFlags flags;
        bool warned;
    };
    // Stages 1 to 4 come in pairs, refused and then allowed; from 5 on there is no lock, so done
    // is false and the step still succeeds. Going from 3 to 4 sets no flag, since only stages 2,
    // 3, 5 and 6 have one. The last case presses Next on stage 8: the stage stays 8 without a
    // warning.
    const Case cases[] = {
        {1, false, 1, {false, false, false, false}, true}, {1, true, 2, {true, false, false, false}, false},
        {2, false, 2, {false, false, false, false}, true}, {2, true, 3, {false, true, false, false}, false},
        {3, false, 3, {false, false, false, false}, true}, {3, true, 4, {false, false, false, false}, false},
        {4, false, 4, {false, false, false, false}, true}, {4, true, 5, {false, false, true, false}, false},
        {5, false, 6, {false, false, false, true}, false}, {6, false, 7, {false, false, false, false}, false},
        {7, false, 8, {false, false, false, false}, false}, {8, false, 8, {false, false, false, false}, false},
    };
    for (const Case& c : cases) {
        test::LogCapture log;
        GUI g;
        g.stage = c.from;
        g.stage1Done = g.stage2Done = g.stage3Done = g.stage4Done = c.done;
        StartDrag(g);
        // The result tells whether the press was refused, not whether the stage changed: from
        // stage 8 it is true although the stage remains 8.
        EXPECT_EQ(g.NextStage(), !c.warned) << "from stage " << c.from;
        EXPECT_EQ(g.stage, c.to) << "from stage " << c.from;
        EXPECT_TRUE(Flags(g) == c.flags) << "from stage " << c.from;
        ExpectDragOff(g);  // also after a refused press
        EXPECT_EQ(log.text().find(kLockWarning) != std::string::npos, c.warned) << "from stage " << c.from;
    }
}

TEST(StagePanel, OnlyTheCurrentStagesLockCounts) {
    GUI g;
    g.stage = 3;
    g.stage1Done = g.stage2Done = g.stage4Done = true;  // all but stage 3's own step
    EXPECT_FALSE(g.NextStage());
    EXPECT_EQ(g.stage, 3);
    g.stage3Done = true;
    EXPECT_TRUE(g.NextStage());
    EXPECT_EQ(g.stage, 4);
}

TEST(StagePanel, PrevStageNeverGoesBelowOneAndSetsNoFlag) {
    for (int from = 1; from <= 8; ++from) {
        GUI g;
        g.stage = from;
        StartDrag(g);
        g.PrevStage();
        // From 1 and 2 the result is 1, from 8 it is 7. Going back must leave the entry flags
        // clear even when the stage arrived at has one, such as 3 to 2.
        EXPECT_EQ(g.stage, from <= 2 ? 1 : from - 1);
        EXPECT_TRUE(Flags(g) == (EntryFlags{false, false, false, false})) << "from stage " << from;
        ExpectDragOff(g);
    }
}

TEST(StagePanel, ReenteringStageSixPreparesItAgain) {
    GUI g;
    g.stage = 5;
    ASSERT_TRUE(g.NextStage());
    ASSERT_TRUE(g.stage6Entered);
    // Without this reset the last expectation would pass on the flag left over from the first
    // entry, and would not show that the second entry sets it again.
    g.stage6Entered = false;  // stage 6 prepared itself
    g.PrevStage();
    EXPECT_EQ(g.stage, 5);
    EXPECT_FALSE(g.stage6Entered);
    ASSERT_TRUE(g.NextStage());
    EXPECT_TRUE(g.stage6Entered);
}

TEST(Resize, LayoutIsTheFramebufferInContentScaleUnits) {
    struct Case {
        int w, h;
        float s;
        int width, height;
    };
    // Sizes are divided by the scale and truncated, not rounded: 1000 / 1.5 = 666.67 gives 666,
    // and 999 / 1.25 = 799.2 gives 799.
    for (const Case& c : {Case{3200, 1800, 2.f, 1600, 900}, Case{1600, 900, 1.f, 1600, 900},
                          Case{1000, 701, 1.5f, 666, 467}, Case{999, 333, 1.25f, 799, 266}}) {
        GUI g;
        // Cleared first so that the true checked below can only come from ResizeLayout.
        g.windowResized = false;
        g.ResizeLayout(c.w, c.h, c.s);
        EXPECT_EQ(g.windowWidth, c.width) << c.w << " x " << c.h << " at " << c.s;
        EXPECT_EQ(g.windowHeight, c.height) << c.w << " x " << c.h << " at " << c.s;
        EXPECT_TRUE(g.windowResized);
    }
}

TEST(Resize, ZeroScaleOrMinimisedWindowKeepsThePreviousLayout) {
    struct Case {
        int w, h;
        float s;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Each entry would spoil a plain division. NaN compares false with everything, so a test for s
    // <= 0 alone lets it through. The scale 1e-38 is positive, yet 1600 / 1e-38 is about 1.6e41,
    // beyond the range of both float and int.
    for (const Case& c : {Case{1600, 900, 0.f}, Case{1600, 900, nan}, Case{1600, 900, -1.f}, Case{0, 0, 1.f},
                          Case{0, 900, 1.f}, Case{1600, 0, 2.f}, Case{1600, 900, 1e-38f}}) {
        GUI g;
        g.windowWidth = 1234;
        g.windowHeight = 567;
        g.windowResized = false;
        g.ResizeLayout(c.w, c.h, c.s);
        EXPECT_EQ(g.windowWidth, 1234) << c.w << " x " << c.h << " at " << c.s;
        EXPECT_EQ(g.windowHeight, 567);
        EXPECT_FALSE(g.windowResized);
    }
    // Without a window there is no content scale either.
    GUI g;
    g.windowResized = false;
    // The width stays at its initial 1600, not 800: the size passed in is dropped when no scale
    // can be found to divide it by.
    g.post_resize(800, 600);
    EXPECT_EQ(g.windowWidth, 1600);
    EXPECT_FALSE(g.windowResized);
}

// Sets just the mouse mode of the two rectangles; their corners keep the defaults, as routing is
// tested on the modes alone.
std::array<crop_t, 2> Crops(bool mode0, bool mode1) {
    std::array<crop_t, 2> c;
    c[0].mouseCrop = mode0;
    c[1].mouseCrop = mode1;
    return c;
}

TEST(MouseRouting, CropRectanglesTakePressesAndMovesBeforeRejectionAndDragging) {
    // Rectangle 0 before 1; each before cluster rejection and marker dragging.
    for (bool reject : {false, true})
        for (bool move : {false, true}) {
            // The last argument says a marker is hovered. It is true here so that a drag could
            // start if the crop rectangle did not take the press first.
            MouseRoute d = RouteMouseDown(Crops(true, true), reject, move, true);
            EXPECT_TRUE(d.crop[0] && !d.crop[1] && d.consumed && !d.rejectCluster && !d.dragSelect);
            d = RouteMouseDown(Crops(false, true), reject, move, true);
            EXPECT_TRUE(!d.crop[0] && d.crop[1] && d.consumed && !d.rejectCluster && !d.dragSelect);
            MouseRoute m = RouteMouseMove(Crops(true, true), reject, move);
            EXPECT_TRUE(m.crop[0] && !m.crop[1] && m.consumed && !m.selectCluster && !m.selectMarker);
            m = RouteMouseMove(Crops(false, true), reject, move);
            EXPECT_TRUE(!m.crop[0] && m.crop[1] && m.consumed && !m.selectCluster && !m.selectMarker);
        }
}

TEST(MouseRouting, WithoutCropRejectionAndDraggingBothActAndOnlyDraggingConsumesThePress) {
    struct Case {
        bool reject, move, hovered;
        bool rejectCluster, dragSelect, consumed;
    };
    // Rejection alone acts but leaves the press unconsumed. Marker moving consumes the press even
    // with no marker under the cursor, where dragSelect stays false. With both modes on and a
    // marker hovered, both actions happen on the same press.
    for (const Case& c : {Case{false, false, false, false, false, false}, Case{false, false, true, false, false, false},
                          Case{true, false, true, true, false, false}, Case{false, true, false, false, false, true},
                          Case{false, true, true, false, true, true}, Case{true, true, true, true, true, true}}) {
        const MouseRoute d = RouteMouseDown(Crops(false, false), c.reject, c.move, c.hovered);
        EXPECT_FALSE(d.crop[0] || d.crop[1]);
        EXPECT_EQ(d.rejectCluster, c.rejectCluster);
        EXPECT_EQ(d.dragSelect, c.dragSelect);
        EXPECT_EQ(d.consumed, c.consumed);
    }
    for (bool reject : {false, true})
        for (bool move : {false, true}) {
            // A move differs from a press here: even in marker-moving mode it is not consumed, so
            // the viewer still gets it.
            const MouseRoute m = RouteMouseMove(Crops(false, false), reject, move);
            EXPECT_EQ(m.selectCluster, reject);
            EXPECT_EQ(m.selectMarker, move);
            EXPECT_FALSE(m.consumed);
        }
}

// Unlike a press, a release goes to both rectangles when both are in mouse mode, so neither is
// left waiting for its end. dragDrop needs marker moving on and a drag under way: dropping either
// argument makes it false.
TEST(MouseRouting, ReleaseReachesEveryCropInMouseModeAndEndsADragButIsNeverConsumed) {
    const MouseRoute both = RouteMouseUp(Crops(true, true), true, true);
    EXPECT_TRUE(both.crop[0] && both.crop[1] && both.dragDrop);
    EXPECT_FALSE(both.consumed);
    const MouseRoute second = RouteMouseUp(Crops(false, true), true, false);
    EXPECT_TRUE(!second.crop[0] && second.crop[1] && !second.dragDrop);
    EXPECT_FALSE(RouteMouseUp(Crops(false, false), false, true).dragDrop);
}

// A callback returning true has taken the event, which keeps the viewer from using it for the
// camera. The checks run in sequence on one GUI, so each mode is switched off before the next is
// tried.
TEST(MouseRouting, CallbacksReportWhetherTheViewerMayMoveTheCamera) {
    GUI g;
    EXPECT_FALSE(g.MouseDownCallback(g.viewer, 0, 0));
    EXPECT_FALSE(g.MouseMoveCallback(g.viewer, 10, 10));
    g.moveMarkers = true;
    EXPECT_TRUE(g.MouseDownCallback(g.viewer, 0, 0));
    EXPECT_FALSE(g.MouseMoveCallback(g.viewer, 10, 10));
    g.moveMarkers = false;
    g.cropArea[1].mouseCrop = true;
    EXPECT_TRUE(g.MouseDownCallback(g.viewer, 0, 0));
    EXPECT_TRUE(g.MouseMoveCallback(g.viewer, 10, 10));
    EXPECT_FALSE(g.MouseUpCallback(g.viewer, 0, 0));
}

// Uses ImGui's internal lookup, which gives null for a window that has not been submitted yet;
// callers that dereference the result need a frame drawn first.
ImGuiWindow* Window(const char* name) { return ImGui::FindWindowByName(name); }

void ExpectPlaced(const char* name, float x, float y, float w, float h) {
    ImGuiWindow* win = Window(name);
    ASSERT_NE(win, nullptr) << name;
    EXPECT_FLOAT_EQ(win->Pos.x, x) << name;
    EXPECT_FLOAT_EQ(win->Pos.y, y) << name;
    EXPECT_FLOAT_EQ(win->Size.x, w) << name;
    EXPECT_FLOAT_EQ(win->Size.y, h) << name;
}

TEST(FrameLoop, FirstFramePlacesThePanelAndWindowsAndEndsTheResize) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.showPropertyEditor = true;
    imgui.frame([&] { g.draw_menu(); });
    // Read after the frame, because the other windows are placed below the menu bar and their
    // expected positions depend on its drawn height.
    const float m = static_cast<float>(g.mainMenuHeight);
    EXPECT_GT(m, 0.f);
    EXPECT_FALSE(g.windowResized);
    // The layout for 1600 x 900: 300 wide columns left and right leave 1600 - 600 = 1000 for the
    // log, whose top is 900 - 150 = 750. The image viewer starts at 900 - 350 = 550, and the
    // property editor fills the space from the menu bar down to it.
    ExpectPlaced("Veltrim Config", 0, m, 300, 900 - m);
    ExpectPlaced("Log", 300, 750, 1000, 150);
    ExpectPlaced("3D Image Viewer", 1300, 550, 300, 350);
    ExpectPlaced("Property Editor", 1300, m, 300, 550 - m);

    // Between resizes the layout is not forced again; a resize forces it.
    ImGui::SetWindowPos("Log", ImVec2(10, 20));
    imgui.frame([&] { g.draw_menu(); });
    EXPECT_FLOAT_EQ(Window("Log")->Pos.x, 10);
    // At 1200 x 800 the same rules give the log a width of 1200 - 600 = 600 and a top of 800 - 150
    // = 650, replacing the position set by hand above.
    g.ResizeLayout(1200, 800, 1.f);
    imgui.frame([&] { g.draw_menu(); });
    ExpectPlaced("Log", 300, 650, 600, 150);
    ExpectPlaced("Veltrim Config", 0, m, 300, 800 - m);
}

TEST(FrameLoop, ClearsTheOverlaysOfTheMainAndPointsLayersButNotTheMeshLayers) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    for (int id : {0, g.pointsDataId, g.markerMeshDataId, g.cageDataId}) {
        g.viewer.data(id).add_points(Eigen::RowVector3d(1, 2, 3), Eigen::RowVector3d(1, 0, 0));
        g.viewer.data(id).add_edges(Eigen::RowVector3d(0, 0, 0), Eigen::RowVector3d(1, 1, 1),
                                    Eigen::RowVector3d(1, 0, 0));
        g.viewer.data(id).add_label(Eigen::Vector3d(1, 2, 3), "x");
    }
    imgui.frame([&] { g.draw_menu(); });
    for (int id : {0, g.pointsDataId}) {
        EXPECT_EQ(g.viewer.data(id).points.rows(), 0);
        EXPECT_EQ(g.viewer.data(id).lines.rows(), 0);
        // Clearing drops the rows but keeps the columns: a point is 3 coordinates and 3 colour
        // values, a line is two end points and a colour, 9 in all.
        EXPECT_EQ(g.viewer.data(id).points.cols(), 6);
        EXPECT_EQ(g.viewer.data(id).lines.cols(), 9);
        EXPECT_TRUE(g.viewer.data(id).labels_strings.empty());
    }
    EXPECT_EQ(g.viewer.data(g.cageDataId).points.rows(), 1);  // only its own drawing empties it
}

TEST(FrameLoop, EveryStageAndOutOfRangeStagesDrawWithoutAnImage) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.showPropertyEditor = g.showGraphics = g.showAxisDots = g.showMarkerIndex = true;
    // 0, 9 and -3 lie outside the eight stages. Drawing must cope with them and must not correct
    // the value, hence the check that the stage is unchanged.
    for (int s : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, -3}) {
        g.stage = s;
        imgui.frame([&] { g.draw_menu(); });
        EXPECT_EQ(g.stage, s);
    }
    EXPECT_EQ(g.viewer.data(g.pointsDataId).points.rows(), 0);  // no axis dots before an image
}

TEST(StagePanel, ButtonsMoveTheStageOnlyWhenTheLockAllows) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    test::HeadlessMouse mouse(imgui, g);
    // Draws the panel once so that its window exists before its id is looked up; the button ids
    // are derived from that id.
    mouse.frame();
    const ImGuiID panel = test::HeadlessMouse::WindowId("Veltrim Config");
    const ImGuiID next = test::HeadlessMouse::Id(panel, "Next Stage"), prev = test::HeadlessMouse::Id(panel, "Prev Stage");
    {
        test::LogCapture log;
        ASSERT_TRUE(mouse.clickIn("Veltrim Config", next));
        EXPECT_EQ(g.stage, 1);
        EXPECT_NE(log.text().find(kLockWarning), std::string::npos);
    }
    g.stage1Done = true;
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", next));
    EXPECT_EQ(g.stage, 2);
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", prev));
    EXPECT_EQ(g.stage, 1);
}

TEST(MainMenu, PropertyEditorItemAlsoShowsAndHidesTheAxisDots) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    test::HeadlessMouse mouse(imgui, g);
    ASSERT_TRUE(mouse.menu("Window", "Property Editor"));
    EXPECT_TRUE(g.showPropertyEditor);
    EXPECT_TRUE(g.showAxisDots);
    ASSERT_TRUE(mouse.menu("Window", "Property Editor"));
    EXPECT_FALSE(g.showPropertyEditor);
    EXPECT_FALSE(g.showAxisDots);

    // The other items toggle their own flag only.
    g.showAxisDots = true;
    ASSERT_TRUE(mouse.menu("Window", "Log"));
    EXPECT_FALSE(g.showLogWindow);
    ASSERT_TRUE(mouse.menu("Window", "Graphics"));
    EXPECT_TRUE(g.showGraphics);
    ASSERT_TRUE(mouse.menu("Help", "Tooltip"));
    EXPECT_FALSE(g.showTooltip);
    EXPECT_TRUE(g.showAxisDots);
    EXPECT_FALSE(g.showPropertyEditor);
}

TEST(MainMenu, FileLoadOpensTheChosenStackAndAFailedOrCancelledChoiceKeepsTheOpenOne) {
    // Three pages of 4 x 5 with values 50, 100 and 150; slices=3 makes them a single frame, hence
    // framesLoaded 1 and a last slice index of 2.
    test::WriteTiff8("menu_stack.tif", test::MakePages(3, 4, 5, [](int p, int, int) { return 50 * (p + 1); }),
                     "slices=3\n");
    test::FakeZenity zenity;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.stage = 3;  // loading is offered in every stage
    test::HeadlessMouse mouse(imgui, g);

    // The answer must be in place before the menu click, since the click runs the dialog. It ends
    // in a newline as the real program's output does, and imagePath is expected without it.
    zenity.answer("menu_stack.tif\n", 0);
    ASSERT_TRUE(mouse.menu("File", "Load"));
    EXPECT_EQ(zenity.args(), (std::vector<std::string>{"--file-selection", "--title=Open File", "--filename=./.*",
                                                       "--file-filter=*.tif *.tiff | *.tif *.tiff"}));
    EXPECT_EQ(g.imagePath, "menu_stack.tif");
    EXPECT_EQ(g.imgRows, 4);
    EXPECT_EQ(g.imgCols, 5);
    EXPECT_EQ(g.layerEnd, 2);
    EXPECT_EQ(g.framesLoaded, 1);
    EXPECT_EQ(g.stage, 3);
    // A copy, not a reference, so the later comparisons would notice pixel data replaced in place.
    const image_t frame0 = g.imgData[0];

    // An unreadable choice leaves the open stack, and the path that result files are named after.
    zenity.answer("/no such dir/stack's $(x).tif\n", 0);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(mouse.menu("File", "Load"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("Error open tiff image"), std::string::npos);
    EXPECT_EQ(g.imagePath, "menu_stack.tif");
    EXPECT_EQ(g.imgData[0], frame0);
    EXPECT_EQ(g.imgRows, 4);

    zenity.answer("", 1);  // cancelled
    ASSERT_TRUE(mouse.menu("File", "Load"));
    EXPECT_EQ(g.imagePath, "menu_stack.tif");
    EXPECT_EQ(g.imgData[0], frame0);
}

}  // namespace
}  // namespace veltrim
