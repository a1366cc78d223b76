// Manual marker dragging headless: the capped hover reach, ties, pick and drop (the quad hit of the
// worked example, off-quad releases, invalid indices, frames without a record), the overlay, the
// mouse callbacks, and "Optimize this frame" from the widget block.
#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/detect/DetectFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/track/Stage6Fixture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace veltrim {
namespace {

using test::LogCapture;

// An image quad of rows x cols (the corners Draw3DImage writes) and a camera looking straight at it.
void SetUpQuad(GUI& g, int rows, int cols) {
    // Rows and columns must be set along with the quad, because the helpers below convert between
    // image and display coordinates with them.
    g.imgRows = rows;
    g.imgCols = cols;
    g.imagePlaneV.resize(4, 3);
    g.imagePlaneV << 0, 0, 0, cols, 0, 0, cols, rows, 0, 0, rows, 0;
    viewer::ViewerCore& core = g.viewer.core();
    // MouseAt flips y with this height of 900, so the two have to change together.
    core.viewport << 0, 0, 1600, 900;
    core.orthographic = true;
    core.set_rotation_type(viewer::ViewerCore::ROTATION_TYPE_NO_ROTATION);
    core.align_camera_center(g.imagePlaneV, g.imagePlaneF);
    // MouseAt projects through these matrices, and the tests that use it draw no frame that would
    // bring them up to date.
    core.update_matrices();
}

// The face and barycentric coordinates of the quad point (X, Y) (display coordinates).
void QuadHit(const GUI& g, double X, double Y, int& fid, Eigen::Vector3f& bc) {
    // Inverts the barycentric sum, so that the weights times the face corners give (X, Y) back. On
    // the quad of 512 rows and 241 columns, (120.5, 300.5) has u = 0.5 and v = 0.587, hence face 1
    // with weights (0.5, 0.087, 0.413): x = 0.5 * 241 = 120.5 and y = 0.587 * 512 = 300.5.
    const double u = X / g.imgCols, v = Y / g.imgRows;
    if (u >= v) {  // face (0, 1, 2): corners (0, 0), (cols, 0), (cols, rows)
        fid = 0;
        bc = Eigen::Vector3f(static_cast<float>(1 - u), static_cast<float>(u - v), static_cast<float>(v));
    } else {  // face (2, 3, 0): corners (cols, rows), (0, rows), (0, 0)
        fid = 1;
        bc = Eigen::Vector3f(static_cast<float>(u), static_cast<float>(v - u), static_cast<float>(1 - v));
    }
}

// Mouse over the image point (row, col) through the camera, in viewer mouse coordinates (y down).
Eigen::Vector2f MouseAt(GUI& g, double row, double col) {
    const Eigen::Vector3f p = g.viewer.core().project(
        Eigen::Vector3f(static_cast<float>(col + 0.5), static_cast<float>(g.imgRows - 0.5 - row), 0.f));
    return {p.x(), 900.f - p.y()};
}

// Frame-0 markers at image rows and columns (x, y), slice 5, radius 3.
void SetImageMarkers(GUI& g, const std::vector<std::pair<double, double>>& xy) {
    // Replaces the whole record by a single frame, so any frame index above 0 has no record
    // afterwards.
    markerRecord_t rec;
    rec.num = static_cast<int>(xy.size());
    rec.loc.resize(rec.num, 4);
    for (int i = 0; i < rec.num; ++i) rec.loc.row(i) << xy[static_cast<size_t>(i)].first, xy[static_cast<size_t>(i)].second, 5.0, 3.0;
    rec.energy = Eigen::VectorXd::Constant(rec.num, -0.3);
    rec.size = Eigen::VectorXi::Constant(rec.num, 9);
    g.markerRecord = {rec};
    g.framesLoaded = 1;
    // Rebuilds the display copy in markerPointLocArray from the record; without this call it would
    // still describe the markers set before.
    g.UpdateMarkerPointLocArray();
}

// Passes the hit straight to the GUI, leaving out the camera and the mouse callbacks. Row and
// column turn into display x = col + 0.5 and y = rows - 0.5 - row.
void HoverAt(GUI& g, double row, double col) {
    int fid = -1;
    Eigen::Vector3f bc;
    QuadHit(g, col + 0.5, g.imgRows - 0.5 - row, fid, bc);
    g.MouseSelectMarkerHit(fid, bc);
}

// The reach is a squared distance, min(pickRadius2, 9): with pickRadius2 = 20 a marker at 10 is
// missed although it lies inside the pick radius, and with 4 one at 5 is missed although it lies
// inside the cap.
TEST(MarkerDrag, HoverReachIsTheSmallerOfThePickRadiusAndNineSquaredPixels) {
    struct Case {
        double pickRadius2, d2;
        bool hovered;
    };
    // The distances stay clear of the limits themselves, since the hit passes through float
    // weights and a value of exactly 9 could round either way.
    const std::vector<Case> cases = {{20, 10, false}, {20, 8.9, true}, {9, 8.9, true}, {4, 5, false}, {4, 3.9, true}};
    for (const Case& c : cases) {
        // A new GUI for each case, because a miss leaves markerDragHitIndex as it was and an
        // earlier hit would show through the -1 expected here.
        GUI g;
        SetUpQuad(g, 64, 64);
        SetImageMarkers(g, {{30.0, 20.0}});
        g.moveMarkers = true;
        g.pickRadius2 = c.pickRadius2;
        HoverAt(g, 30.0 + std::sqrt(c.d2), 20.0);
        EXPECT_EQ(g.markerHovered, c.hovered) << c.pickRadius2 << " " << c.d2;
        EXPECT_EQ(g.markerDragHitIndex, c.hovered ? 0 : -1) << c.pickRadius2 << " " << c.d2;
    }
}

TEST(MarkerDrag, EqualDistancesHighlightTheLowerIndexAndAMissKeepsTheIndex) {
    GUI g;
    SetUpQuad(g, 64, 64);
    SetImageMarkers(g, {{10, 10}, {30, 22}, {30, 18}});
    // Both markers are at squared distance 4. The tie is exact: dividing by 64 leaves 20.5 / 64
    // and 33.5 / 64 without rounding even in float.
    HoverAt(g, 30, 20);
    EXPECT_TRUE(g.markerHovered);
    EXPECT_EQ(g.markerDragHitIndex, 1);
    HoverAt(g, 30, 18.4);
    EXPECT_EQ(g.markerDragHitIndex, 2);
    HoverAt(g, 50, 50);  // nothing in reach
    EXPECT_FALSE(g.markerHovered);
    // The index outlives a miss, so it says nothing by itself; markerHovered tells whether it is
    // current.
    EXPECT_EQ(g.markerDragHitIndex, 2);
    g.MouseSelectMarkerHit(-1, Eigen::Vector3f::Zero());  // off the quad
    EXPECT_FALSE(g.markerHovered);
}

TEST(MarkerDrag, DropAtTheWorkedExampleMovesOnlyXAndY) {
    LogCapture log;
    GUI g;
    SetUpQuad(g, 512, 241);
    SetImageMarkers(g, {{100, 100}, {210.2, 121.1}});
    g.moveMarkers = true;
    // The squared distance to marker 1 is 0.3 * 0.3 + 0.6 * 0.6 = 0.45, well within reach.
    HoverAt(g, 210.5, 120.5);
    ASSERT_TRUE(g.markerHovered);
    ASSERT_EQ(g.markerDragHitIndex, 1);
    g.MarkerDragSelect();
    EXPECT_TRUE(g.markerDragging);

    int fid = -1;
    Eigen::Vector3f bc;
    QuadHit(g, 120.5, 300.5, fid, bc);  // the ray hits the quad at (120.5, 300.5)
    g.MouseSelectMarkerHit(fid, bc);
    EXPECT_EQ(g.markerDragHitIndex, 1) << "a picked marker stays picked";
    g.MouseSelectMarkerHit(-1, Eigen::Vector3f::Zero());  // released off the quad: the last hit counts
    g.MarkerDragSetNewLoc();

    // Row 512 - 0.5 - 300.5 = 211 and column 120.5 - 0.5 = 120, while depth and radius stay. Exact
    // comparison works because u = 0.5 and v = 300.5 / 512 have no rounding in float.
    EXPECT_EQ(g.markerRecord[0].loc.row(1), Eigen::RowVector4d(211.0, 120.0, 5.0, 3.0));
    EXPECT_EQ(g.markerRecord[0].loc.row(0), Eigen::RowVector4d(100, 100, 5, 3));
    // The drop has to write the display copy as well as the record, or the marker would still be
    // drawn at its old place.
    EXPECT_EQ(g.markerPointLocArray[0].row(1), Eigen::RowVector3d(120.5, 300.5, 5.0));
    // Only the drag ends; the mode stays on so that the next marker can be picked.
    EXPECT_TRUE(g.moveMarkers);
    EXPECT_FALSE(g.markerDragging);
    EXPECT_FALSE(g.markerHovered);
    EXPECT_EQ(g.markerDragHitIndex, -1);
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug, "Manual move marker: select index 1"), 1);
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug, "Manually move marker: index 1 moved to location 211x120"), 1);
}

TEST(MarkerDrag, InvalidDropsMoveNothingAndClearTheState) {
    struct Case {
        const char* name;
        int index, frame;
    };
    for (const Case& c : std::vector<Case>{{"index past the markers", 7, 0}, {"no index", -1, 0}, {"frame without a record", 0, 2}}) {
        LogCapture log;
        GUI g;
        SetUpQuad(g, 64, 64);
        SetImageMarkers(g, {{10, 10}, {20, 20}});
        // Three frames count as loaded but only frame 0 has a record, so frame 2 is a legal frame
        // to show with nothing in it to move.
        g.framesLoaded = 3;
        g.frameToShow = c.frame;
        // Puts the GUI in the middle of a drag by hand, since a normal pick would not produce
        // these indices. The drop position below is a valid one, leaving index or frame as the
        // sole reason to refuse.
        g.moveMarkers = g.markerDragging = g.markerHovered = true;
        g.markerDragHitIndex = c.index;
        g.dragMarkerRow = 30;
        g.dragMarkerCol = 30;
        const Eigen::MatrixXd before = g.markerRecord[0].loc;
        g.MarkerDragSetNewLoc();
        // The refused drop must not create a record for the shown frame either.
        EXPECT_EQ(g.markerRecord.size(), 1u) << c.name;
        EXPECT_EQ(g.markerRecord[0].loc, before) << c.name;
        EXPECT_FALSE(g.markerDragging) << c.name;
        EXPECT_FALSE(g.markerHovered) << c.name;
        EXPECT_EQ(g.markerDragHitIndex, -1) << c.name;
        EXPECT_TRUE(g.moveMarkers) << c.name;
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::err,
                                    "[Fatal error] markerDragHitIndex is invalid: " + std::to_string(c.index)),
                  1)
            << c.name;
    }
    // Hovering over a frame without a record finds nothing.
    GUI g;
    SetUpQuad(g, 64, 64);
    SetImageMarkers(g, {{10, 10}});
    // The hover is right on a marker of frame 0, so a hit would mean that the wrong frame was
    // searched.
    g.frameToShow = 4;
    HoverAt(g, 10, 10);
    EXPECT_FALSE(g.markerHovered);
    EXPECT_EQ(g.markerDragHitIndex, -1);
}

TEST(MarkerDrag, OverlayShowsTheHoveredMarkerAndTheDraggedPoint) {
    GUI g;
    test::SetUpLayers(g);
    SetUpQuad(g, 64, 64);
    SetImageMarkers(g, {{10, 10}, {30, 20}});
    HoverAt(g, 30.5, 20.5);
    g.MarkerDragVisualization();  // mode off: nothing
    EXPECT_EQ(g.viewer.data().points.rows(), 0);
    g.moveMarkers = true;
    g.MarkerDragVisualization();
    ASSERT_EQ(g.viewer.data().points.rows(), 1);
    // The highlight sits on the marker, not under the mouse: row 30 and column 20 become (20.5,
    // 33.5). Its z is the marker's 5 plus 0.3, and the last three values are the colour.
    EXPECT_EQ(g.viewer.data().points.row(0), (Eigen::RowVectorXd(6) << 20.5, 33.5, 5.3, 0, 1, 1).finished());

    // Emptied so that the count of one below can only come from the next call.
    g.viewer.data().clear_points();
    g.MarkerDragSelect();
    HoverAt(g, 40, 44);
    // With the hover flag off, the point drawn can only come from the drag. It follows the mouse,
    // row 40 and column 44 giving (44.5, 23.5), and takes the marker's depth without the 0.3.
    g.markerHovered = false;
    g.MarkerDragVisualization();
    ASSERT_EQ(g.viewer.data().points.rows(), 1);
    EXPECT_LT((g.viewer.data().points.row(0) - (Eigen::RowVectorXd(6) << 44.5, 23.5, 5.0, 0.93, 0.32, 0.15).finished())
                  .norm(),
              1e-5);
}

TEST(MarkerDrag, MouseCallbacksHoverPickAndDrop) {
    LogCapture log;
    GUI g;
    SetUpQuad(g, 80, 100);
    SetImageMarkers(g, {{40, 50}, {20, 30}});
    viewer::Viewer& v = g.viewer;
    // Mode off: the events go to the camera.
    Eigen::Vector2f m = MouseAt(g, 20.5, 30.5);
    EXPECT_FALSE(g.MouseMoveCallback(v, static_cast<int>(m.x()), static_cast<int>(m.y())));
    EXPECT_FALSE(g.MouseDownCallback(v, 0, 0));
    EXPECT_FALSE(g.markerHovered);

    g.moveMarkers = true;
    // A move returns false even when it finds a marker, so the viewer still gets the event; only a
    // press that picks is kept from it. The press uses what the last move left hovered, so a move
    // has to come first.
    EXPECT_FALSE(g.MouseMoveCallback(v, static_cast<int>(m.x()), static_cast<int>(m.y())));
    EXPECT_TRUE(g.markerHovered);
    EXPECT_EQ(g.markerDragHitIndex, 1);
    EXPECT_TRUE(g.MouseDownCallback(v, 0, 0)) << "the press is consumed";
    EXPECT_TRUE(g.markerDragging);
    m = MouseAt(g, 25, 36);
    g.MouseMoveCallback(v, static_cast<int>(m.x()), static_cast<int>(m.y()));
    EXPECT_FALSE(g.MouseUpCallback(v, 0, 0));
    EXPECT_FALSE(g.markerDragging);
    // The callbacks take whole mouse pixels, so the drop point is cut to the pixel grid and can
    // only be compared loosely.
    EXPECT_NEAR(g.markerRecord[0].loc(1, 0), 25.0, 0.6);
    EXPECT_NEAR(g.markerRecord[0].loc(1, 1), 36.0, 0.6);
    EXPECT_EQ(g.markerRecord[0].loc.row(0), Eigen::RowVector4d(40, 50, 5, 3));

    // Both stage buttons end the mode.
    g.PrevStage();
    EXPECT_FALSE(g.moveMarkers);
}

// Marks a tree node as open in the window's state storage, under the id ImGui derives from the
// label and its parent. A window exists only after it has been drawn once; before that the call
// does nothing.
void OpenNode(const char* window, ImGuiID parent, const char* label) {
    if (ImGuiWindow* w = ImGui::FindWindowByName(window)) w->StateStorage.SetInt(ImHashStr(label, 0, parent), 1);
}

TEST(MarkerDrag, OptimizeThisFrameRefitsTheDraggedMarkerInXYAndEndsTheMode) {
    LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.imgData[0] = test::OneMarkerVolume();
    g.bsplv[0] = test::OneMarkerSpline();
    g.layerPerImg = 14;
    g.layerEnd = 13;
    SetUpQuad(g, 48, 48);
    SetImageMarkers(g, {{21.2, 18.9}});  // dragged 1 pixel off the true (20.3, 19.6)
    g.markerRecord[0].loc(0, 2) = 5.0;
    g.markerRecord[0].loc(0, 3) = 4.0;
    g.stage = 6;
    g.moveMarkers = true;
    test::HeadlessMouse mouse(imgui, g);
    // The first frame creates the panel window that OpenNode looks up.
    mouse.frame();
    const ImGuiID window = test::HeadlessMouse::WindowId("Veltrim Config");
    OpenNode("Veltrim Config", window, "Manually move markers");
    // The button's id is nested, window, then tree node, then label, so renaming either label in
    // the panel makes the click below find nothing.
    const ImGuiID optimize = test::HeadlessMouse::Id(test::HeadlessMouse::Id(window, "Manually move markers"),
                                                     "Optimize this frame");
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", optimize, 36.f));
    EXPECT_FALSE(g.moveMarkers);
    EXPECT_NEAR(g.markerRecord[0].loc(0, 0), 20.3, 0.15);
    EXPECT_NEAR(g.markerRecord[0].loc(0, 1), 19.6, 0.15);
    EXPECT_EQ(g.markerRecord[0].loc(0, 2), 5.0) << "the depth is not searched";
    EXPECT_NEAR(g.markerPointLocArray[0](0, 0), g.markerRecord[0].loc(0, 1) + 0.5, 1e-12);

    // A shown frame without a record, or whose spline is not fitted yet: nothing is read or moved, a
    // warning says why.
    g.markerRecord.push_back(g.markerRecord[0]);
    // Gives frame 1 a position of its own, so that any change to it is visible.
    g.markerRecord[1].loc(0, 0) = 22.0;
    // Adds an empty spline for frame 1. Of the frames shown below, 3 has no record at all, while 1
    // has a record but no fitted spline.
    g.bsplv.resize(2);
    g.framesLoaded = 2;
    for (int shown : {3, 1}) {
        g.frameToShow = shown;
        // Discards the lines logged so far, so that each pass counts its own warning only.
        log.lines();
        // The mode has been off since the first click, and the button is still drawn and takes
        // clicks.
        ASSERT_TRUE(mouse.clickIn("Veltrim Config", optimize, 36.f));
        int warned = 0;
        for (const auto& l : log.lines())
            warned += l.level == spdlog::level::warn && l.text.rfind("Optimize this frame:", 0) == 0;
        EXPECT_EQ(warned, 1) << "frame " << shown;
        EXPECT_EQ(g.markerRecord[1].loc(0, 0), 22.0);
    }
}

}  // namespace
}  // namespace veltrim
