/*
 * Draws the Log window, the Property Editor and the 3D Image Viewer in frames of a headless ImGui
 * context and checks what they show and change. A test fills the fields of a GUI, lets draw_menu()
 * run, directly or through the simulated mouse, and then reads the GUI's fields or ImGui's
 * internal window state. Widgets are addressed by rebuilding their ImGui ids from window,
 * enclosing nodes and label, so a renamed label or a changed nesting breaks the lookup. A window
 * and its stored state exist only after it was drawn once, which is why a first frame comes before
 * any lookup or opening of a tree node.
 */
#include "app/GUI.h"
#include "app/Logger.h"
#include "app/ProjectionTexture.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <thread>

namespace veltrim {
namespace {

// Waits until the logger has written text into the stream (under the sink's lock).
bool WaitForStream(GUI& g, const std::string& needle) {
    // The limit turns a text that never arrives into a failed test instead of a hang, and the
    // steady clock is not moved by changes of the system time.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // The block ends before the sleep so that the lock is free in between; holding it
            // would keep the logger from writing the text that is awaited.
            std::lock_guard<std::mutex> lock(Logger::streamSink_->mutex());
            if (g.logStream.str().find(needle) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

TEST(LogWindow, TakesTheLoggedTextOnlyWhileItIsOpen) {
    test::HeadlessImGui imgui;
    {
        GUI g;
        test::SetUpLayers(g);
        // From here on the logger writes into a member of g, so it has to be detached before g is
        // destroyed at the end of the inner scope.
        Logger::init(g.logStream);
        logger().info("first line");
        // The text must be in the stream before the next frame is drawn, or the checks below would
        // depend on timing.
        ASSERT_TRUE(WaitForStream(g, "first line"));

        g.showLogWindow = false;  // hidden: the text piles up in the stream
        imgui.frame([&] { g.draw_menu(); });
        logger().info("second line");
        ASSERT_TRUE(WaitForStream(g, "second line"));
        {
            std::lock_guard<std::mutex> lock(Logger::streamSink_->mutex());
            // The first line is still there after a frame with the window hidden, so that frame
            // took nothing out of the stream.
            EXPECT_NE(g.logStream.str().find("first line"), std::string::npos);
        }

        g.showLogWindow = true;
        imgui.frame([&] { g.draw_menu(); });
        {
            std::lock_guard<std::mutex> lock(Logger::streamSink_->mutex());
            // One frame with the window open takes both lines and leaves the stream empty.
            EXPECT_EQ(g.logStream.str(), "");
        }
        EXPECT_NE(ImGui::FindWindowByName("Log"), nullptr);
        test::DetachLogger();  // before the stream goes
    }
}

// The scrolling region of the Log window after the last frame.
ImGuiWindow* LogRegion() {
    // ImGui names a child window after its parent, followed by a slash, its own name and an id, so
    // a prefix match finds it. The result is null until the Log window has been drawn.
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string(w->Name).rfind("Log/scrolling", 0) == 0) return w;
    return nullptr;
}

// Lines of every width around the region's own (about 1000 pixels at the default layout), the
// longest last or followed by short ones: the scroll bars do not come and go with the lines in view
// (the text would jump by a line), and nothing moves from frame to frame while nothing new arrives.
TEST(LogWindow, ItsLayoutDoesNotDependOnTheLinesInView) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    // Negative means not measured yet. The first frame sets the width, and every later frame of
    // every round is compared with it.
    float width = -1.f;
    // The lines pile up in one GUI over all 54 rounds. From the second length on, the
    // 400-character line is part of the text, mostly out of view, while shorter lines follow it.
    for (int chars : {20, 400, 60, 130, 138, 142, 146, 150, 160}) {
        for (int shortAfter : {0, 1, 2, 3, 4, 40}) {
            g.logStream << std::string(static_cast<size_t>(chars), 'x') << "\n";
            for (int i = 0; i < shortAfter; ++i) g.logStream << "short line " << i << "\n";
            float scrollY = 0.f;
            for (int frame = 0; frame < 8; ++frame) {
                imgui.frame([&] { g.draw_menu(); });
                ImGuiWindow* region = LogRegion();
                ASSERT_NE(region, nullptr);
                const std::string at = std::to_string(chars) + " chars, " + std::to_string(shortAfter) +
                                       " short lines after, frame " + std::to_string(frame);
                // The horizontal bar has to be there even in the first round, when the longest
                // line has 20 characters. A bar that came and went would change the height left
                // for the text.
                EXPECT_TRUE(region->ScrollbarX) << at;
                if (width < 0.f) width = region->InnerRect.GetWidth();
                EXPECT_EQ(region->InnerRect.GetWidth(), width) << at;
                if (frame >= 3) {  // the first frames after new text place it
                    // Compares with the frame before, so frame 3 is held against frame 2 and the
                    // position must have settled by then.
                    EXPECT_EQ(region->Scroll.y, scrollY) << at;
                }
                scrollY = region->Scroll.y;
            }
            // ScrollMax is the furthest the region can scroll, so reaching it means standing at
            // the very end.
            EXPECT_GE(scrollY, LogRegion()->ScrollMax.y) << "the newest line stays in view";
        }
    }
}

// num is the count the record claims and rows is what its arrays hold; the two may differ on
// purpose. Without fits optimOutput keeps its 6 columns but has no rows.
pointRecord_t Candidates(int num, int rows, bool fitted) {
    pointRecord_t p;
    p.numOptim = num;
    p.optimInput = Eigen::MatrixXd::Ones(rows, 5);
    p.optimOutput = Eigen::MatrixXd::Constant(fitted ? rows : 0, 6, fitted ? 2.0 : 0.0);
    p.cylKeep.assign(static_cast<size_t>(rows), true);
    return p;
}

// Every array gets its own length, so that a test can make any of them the shortest. Clusters(7,
// 2, 3, 3, 1) claims 7 clusters but holds just one complete row.
clusterRecord_t Clusters(int num, int keep, int loc, int energy, int size) {
    clusterRecord_t c;
    c.numCluster = num;
    c.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(keep, true);
    c.clusterLoc = Eigen::Matrix<double, -1, 4>::Ones(loc, 4);
    c.clusterEnergy = Eigen::VectorXd::Ones(energy);
    c.clusterSize = Eigen::VectorXi::Ones(size);
    return c;
}

// As in Candidates(), num may exceed the rows held. Every value is 1, so a value that a test
// changes stands out.
markerRecord_t Markers(int num, int rows) {
    markerRecord_t m;
    m.num = num;
    m.loc = Eigen::MatrixXd::Ones(rows, 4);
    m.energy = Eigen::VectorXd::Ones(rows);
    m.size = Eigen::VectorXi::Ones(rows);
    return m;
}

// The same prefix match as in LogRegion(), for the scrolling child of any window. Null if that
// window has not been drawn yet.
ImGuiWindow* ChildOf(const char* parent) {
    const std::string prefix = std::string(parent) + "/scrolling";
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string(w->Name).rfind(prefix, 0) == 0) return w;
    return nullptr;
}

// Height of the Property Editor's list with every row opened: rows and their fields drawn.
float EditorListHeight(GUI& g, int rowsToOpen) {
    test::HeadlessImGui imgui;
    test::SetUpLayers(g);
    g.showPropertyEditor = true;
    g.showLogWindow = g.show3DImageViewer = false;
    // Three frames are needed: the first creates the list, whose rows can then be marked open, the
    // second draws them open, and the third takes over the content size that the second left
    // behind.
    for (int k = 0; k < 3; ++k) {
        imgui.frame([&] { g.draw_menu(); });
        if (ImGuiWindow* list = ChildOf("Property Editor"))
            for (int uid = 0; uid < rowsToOpen; ++uid) {
                // Rebuilds the id of the row's tree node: the row number hashed onto the list's
                // id, then the label "Object" onto that. 1 stands for open. Entries for rows that
                // are not drawn have no effect.
                const ImGuiID row = ImHashData(&uid, sizeof(uid), list->ID);
                list->StateStorage.SetInt(ImHashStr("Object", 0, row), 1);
            }
    }
    ImGuiWindow* list = ChildOf("Property Editor");
    // -1 is no possible height and stands for a list that never appeared.
    return list ? list->ContentSize.y : -1.f;
}

TEST(PropertyEditor, ListsDrawOnlyTheRowsEveryFieldOfTheirRecordHolds) {
    struct Case {
        const char* what;
        std::function<void(GUI&)> inconsistent, consistent;
    };
    // Each pair sets a record whose parts disagree against one that holds just the complete rows.
    // For clusters the lengths 7, 2, 3, 3 and 1 leave one row. Candidates without fits still
    // count: 9 claimed and 2 held with no output rows gives 2. A shown frame past the last marker
    // record gives none.
    const Case cases[] = {
        {"candidates", [](GUI& g) { g.pointRecord = Candidates(50, 3, true); },
         [](GUI& g) { g.pointRecord = Candidates(3, 3, true); }},
        {"candidates before the fits", [](GUI& g) { g.pointRecord = Candidates(9, 2, false); },
         [](GUI& g) { g.pointRecord = Candidates(2, 2, false); }},
        {"clusters", [](GUI& g) { g.propertyListType = 1, g.clusterRecord = Clusters(7, 2, 3, 3, 1); },
         [](GUI& g) { g.propertyListType = 1, g.clusterRecord = Clusters(1, 1, 1, 1, 1); }},
        {"markers", [](GUI& g) { g.propertyListType = 2, g.markerRecord = {Markers(9, 2)}; },
         [](GUI& g) { g.propertyListType = 2, g.markerRecord = {Markers(2, 2)}; }},
        {"markers of a frame without a record",
         [](GUI& g) { g.propertyListType = 2, g.markerRecord = {Markers(2, 2)}, g.frameToShow = 1; },
         [](GUI& g) { g.propertyListType = 2, g.markerRecord = {Markers(0, 0)}; }},
    };
    for (const Case& c : cases) {
        GUI a, b;
        c.inconsistent(a);
        c.consistent(b);
        // Equal heights mean equal numbers of rows. 60 is above the largest claimed count, 50, so
        // any surplus row would be drawn open and add its fields to the difference.
        EXPECT_FLOAT_EQ(EditorListHeight(a, 60), EditorListHeight(b, 60)) << c.what;
    }
}

TEST(PropertyEditor, ShowsAtMostAThousandRowsAndSaysSo) {
    const auto height = [](int n) {
        GUI g;
        g.propertyListType = 2;
        g.markerRecord = {Markers(n, n)};
        // Rows stay closed, so every row adds the same height.
        return EditorListHeight(g, 0);
    };
    const float h999 = height(999), h1000 = height(1000), h1001 = height(1001), h1500 = height(1500);
    // The difference cancels whatever the list has besides its rows.
    const float row = height(2) - height(1);
    EXPECT_GT(row, 0.f);
    EXPECT_GT(h1000 - h999, row);  // one more row and the notice line
    // From 1000 rows on the height no longer depends on the count: the notice is already there at
    // exactly 1000, and further markers add nothing.
    EXPECT_FLOAT_EQ(h1000, h1001);
    EXPECT_FLOAT_EQ(h1000, h1500);
}

// Sets the stored state of a tree node that sits directly in the window, under the id ImGui
// derives from window and label. It shows from the next frame on, and nothing happens if the
// window was not drawn yet.
void OpenNode(const char* window, const char* label) {
    if (ImGuiWindow* w = ImGui::FindWindowByName(window)) w->StateStorage.SetInt(ImHashStr(label, 0, w->ID), 1);
}

TEST(ImageViewerWindow, FramesBeyondTheHeldDataAreNotReadOrWritten) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.imgData = {test::MakeFrame(2, 3, 2, [](int, int, int z) { return z * 1.0; })};
    // One frame is held, 3 are said to be loaded, 2 have a flag and number 7 is shown, with slice
    // 9 of 2. As no two of these limits agree, an index checked against the wrong one would still
    // run past its data.
    g.framesLoaded = 3;  // more frames than held, as in analysis mode
    g.markerPointStatus = Eigen::Matrix<bool, -1, 1>::Constant(2, false);
    g.frameToShow = 7;
    g.sliceToShow = 9;
    g.imgViewerType = 1;
    for (int stage : {1, 6}) {
        g.stage = stage;
        // The nodes are opened after the first frame, so the second and third draw their contents.
        for (int k = 0; k < 3; ++k) {
            imgui.frame([&] { g.draw_menu(); });
            for (const char* node : {"Advanced multi-frame marker visualization", "Advanced optical flow visualization",
                                     "Advanced viewer"})
                OpenNode("3D Image Viewer", node);
        }
    }
    EXPECT_EQ(g.frameToShow, 7);  // the sliders change nothing by themselves
    // Drawing must not grow the flags to match framesLoaded either.
    EXPECT_EQ(g.markerPointStatus.size(), 2);
}

// A GUI with `frames` loaded frames of 3 x 4 x 2 (frame f: value f / 10) and a tall 3D Image Viewer, so
// that every widget of that window is in view.
void LoadFrames(GUI& g, int frames) {
    test::SetUpLayers(g);
    g.imgData.clear();
    // Only layer 0 holds a value, so over the 2 layers the maximum of frame f is f / 10 and the
    // mean f / 20; frame 0 is black in both.
    for (int f = 0; f < frames; ++f)
        g.imgData.push_back(test::MakeFrame(3, 4, 2, [f](int, int, int z) { return z == 0 ? f / 10.0 : 0.0; }));
    g.imgRows = 3;
    g.imgCols = 4;
    g.layerPerImg = 2;
    // Index of the last layer, not a count: the layers are 0 and 1.
    g.layerEnd = 1;
    g.framesLoaded = frames;
    g.markerPointStatus = Eigen::Matrix<bool, -1, 1>::Constant(frames, false);
    g.imageViewerHeight = 860;
    g.showLogWindow = false;
}

using Mouse = test::HeadlessMouse;
const char* const kViewer = "3D Image Viewer";
const float kIndented = 36.f;  // inside a tree node: past the indent

TEST(ImageViewerWindow, ShowAllMarkersActsOnlyWhenToggled) {
    test::HeadlessImGui imgui;
    GUI g;
    LoadFrames(g, 3);
    // The middle frame is shown, so "only the shown frame" gives false, true, false, which neither
    // a first nor a last frame could produce.
    g.frameToShow = 1;
    Mouse mouse(imgui, g);
    mouse.frame();
    const char* node = "Advanced multi-frame marker visualization";
    OpenNode(kViewer, node);
    // Widgets inside the node are hashed onto the node's id, not the window's.
    const ImGuiID parent = Mouse::Id(Mouse::WindowId(kViewer), node);
    using Flags = Eigen::Matrix<bool, 3, 1>;

    ASSERT_TRUE(mouse.clickIn(kViewer, Mouse::Id(parent, "Show all markers"), kIndented));
    EXPECT_TRUE(g.showAllMarkers);
    EXPECT_EQ(g.markerPointStatus, Flags(true, true, true));
    g.UpdateMarkerPointLocArray();  // a rebuild keeps the box ticked, only the shown frame flagged
    EXPECT_EQ(g.markerPointStatus, Flags(false, true, false));
    // Frame numbers start at 0: "Frame 2" is the last flag. The other two stay as they were.
    ASSERT_TRUE(mouse.clickIn(kViewer, Mouse::Id(parent, "Frame 2"), kIndented));
    EXPECT_EQ(g.markerPointStatus, Flags(false, true, true));
    ASSERT_TRUE(mouse.clickIn(kViewer, Mouse::Id(parent, "Show all markers"), kIndented));
    EXPECT_FALSE(g.showAllMarkers);
    // Unticking falls back to the shown frame alone, so the hand-picked frame 2 is dropped as
    // well.
    EXPECT_EQ(g.markerPointStatus, Flags(false, true, false));
    ASSERT_TRUE(mouse.clickIn(kViewer, Mouse::Id(parent, "Show all markers"), kIndented));
    EXPECT_EQ(g.markerPointStatus, Flags(true, true, true));
}

TEST(ImageViewerWindow, CompressMethodRecomputesEveryLoadedFrameAndTheDarkenFactorWaits) {
    test::HeadlessImGui imgui;
    GUI g;
    LoadFrames(g, 2);
    g.darkenFactorMax = g.darkenFactorMean = 1.f;
    Mouse mouse(imgui, g);
    mouse.frame();
    OpenNode(kViewer, "Advanced viewer");
    const ImGuiID combo = Mouse::Id(Mouse::Id(Mouse::WindowId(kViewer), "Advanced viewer"), "Compress (flatten) method");
    g.compressedImgTexture = {Texture8::Constant(4, 3, 1), Texture8::Constant(4, 3, 1)};

    ASSERT_TRUE(mouse.pick(kViewer, combo, 1, "Mean", kIndented));
    EXPECT_EQ(g.textureMode, 1);
    ASSERT_EQ(g.compressedImgTexture.size(), 2u);
    // 0.1 / 2 * 255 = 12.75, cut to 12. Frame 1 is checked too because it is not the shown one.
    EXPECT_EQ(g.compressedImgTexture[1](0, 0), static_cast<int>(0.1 / 2 * 255));  // mean of 0.1 and 0
    EXPECT_EQ(g.compressedImgTexture[0](0, 0), 0);

    g.darkenFactorMax = 2.f;  // takes effect at the next recomputation only
    // A mark that a recomputation would overwrite.
    g.compressedImgTexture[1].setConstant(7);
    ASSERT_TRUE(mouse.pick(kViewer, combo, 1, "Mean", kIndented));  // the same entry again: no change, nothing recomputed
    EXPECT_EQ(g.compressedImgTexture[1](0, 0), 7);
    ASSERT_TRUE(mouse.pick(kViewer, combo, 0, "Max", kIndented));
    EXPECT_EQ(g.textureMode, 0);
    // The maximum 0.1 gives 25.5, and the factor 2 set above halves it to 12.75, cut to 12. That
    // equals the earlier mean, so it is the mark 7 that shows the frame was computed anew.
    EXPECT_EQ(g.compressedImgTexture[1](0, 0), static_cast<int>(0.1 * 255 / 2));
}

TEST(ImageViewerWindow, TwoDModeSavesTheRotationAndLeavingItRestoresIt) {
    test::HeadlessImGui imgui;
    GUI g;
    LoadFrames(g, 1);
    viewer::ViewerCore& core = g.viewer.core();
    core.rotation_type = viewer::ViewerCore::ROTATION_TYPE_TRACKBALL;
    // A turn of half a radian, clearly different from the identity that 2D mode sets, so a
    // rotation that was not restored cannot pass.
    const Eigen::Quaternionf turned(Eigen::AngleAxisf(0.5f, Eigen::Vector3f::UnitX()));
    core.trackball_angle = turned;
    core.orthographic = false;
    Mouse mouse(imgui, g);
    mouse.frame();
    const ImGuiID combo = Mouse::Id(Mouse::WindowId(kViewer), "Camera Type");

    ASSERT_TRUE(mouse.pick(kViewer, combo, 2, "2D Mode"));
    EXPECT_EQ(core.rotation_type, viewer::ViewerCore::ROTATION_TYPE_NO_ROTATION);
    EXPECT_TRUE(core.trackball_angle.isApprox(Eigen::Quaternionf::Identity()));
    EXPECT_TRUE(core.orthographic);
    // Leaving must bring back three things: the rotation type, the angle from before 2D mode and
    // the perspective projection.
    ASSERT_TRUE(mouse.pick(kViewer, combo, 0, "Trackball"));
    EXPECT_EQ(core.rotation_type, viewer::ViewerCore::ROTATION_TYPE_TRACKBALL);
    EXPECT_TRUE(core.trackball_angle.isApprox(turned));
    EXPECT_FALSE(core.orthographic);
}

TEST(ImageViewerWindow, MarkerIndexFromStageSixAndViewerTypeOutsideAnalysisModeOnly) {
    test::HeadlessImGui imgui;
    GUI g;
    LoadFrames(g, 1);
    Mouse mouse(imgui, g);
    mouse.frame();
    const ImGuiID window = Mouse::WindowId(kViewer);
    g.stage = 5;
    // clickIn() returns false here because the checkbox is not drawn before stage 6.
    EXPECT_FALSE(mouse.clickIn(kViewer, Mouse::Id(window, "Show marker index")));
    g.stage = 6;
    ASSERT_TRUE(mouse.clickIn(kViewer, Mouse::Id(window, "Show marker index")));
    EXPECT_TRUE(g.showMarkerIndex);

    ASSERT_TRUE(mouse.pick(kViewer, Mouse::Id(window, "3D Image Viewer Type"), 1, "Z-Slice"));
    EXPECT_EQ(g.imgViewerType, 1);
    // A path in this field is enough to put the window into analysis mode, where the viewer type
    // can no longer be chosen.
    g.analysisInputPath = "stored.h5";
    mouse.frame();
    EXPECT_FALSE(mouse.clickIn(kViewer, Mouse::Id(window, "3D Image Viewer Type")));
}

// Id of row `uid` of the Property Editor's list and of its tree node.
ImGuiID EditorRowNode(ImGuiWindow* list, int uid) {
    // Two steps, as ImGui nests them: the row number onto the list's id, then the node's label
    // onto the row.
    return Mouse::Id(ImHashData(&uid, sizeof(uid), list->ID), "Object");
}

// A Property Editor that fills the window's height, with the list of `type`.
ImGuiWindow* OpenEditor(GUI& g, Mouse& mouse, int type) {
    // The fields must be set before the frame, because that frame creates the list that is
    // returned. The pointer is null if the editor drew no list.
    test::SetUpLayers(g);
    g.showPropertyEditor = true;
    g.showLogWindow = g.show3DImageViewer = false;
    g.imageViewerHeight = 0;
    g.propertyListType = type;
    mouse.frame();
    return ChildOf("Property Editor");
}

TEST(PropertyEditor, EditingAMarkerMovesItsPointAtOnceAndResetsTheFrameSelection) {
    test::HeadlessImGui imgui;
    GUI g;
    Mouse mouse(imgui, g);
    g.imgRows = 50;
    g.framesLoaded = 2;
    g.frameToShow = 1;
    g.markerRecord = {Markers(5, 5), Markers(5, 5)};
    g.markerRecord[1].loc.col(1).setConstant(7.0);
    g.UpdateMarkerPointLocArray();
    // With both flags set, the reset to the shown frame becomes visible in the last check.
    g.markerPointStatus.setConstant(true);
    ImGuiWindow* list = OpenEditor(g, mouse, 2);
    ASSERT_NE(list, nullptr);
    list->StateStorage.SetInt(EditorRowNode(list, 3), 1);
    mouse.frame();

    // "X (row)" of marker 3: field 0 of the open row.
    const int field = 0;
    // One level deeper than the row's node: the field's number, then the label of the input
    // itself.
    const ImGuiID input = Mouse::Id(ImHashData(&field, sizeof(field), EditorRowNode(list, 3)), "##value");
    ASSERT_TRUE(mouse.clickIn(list->Name, input, list->Size.x * 0.75f));
    // The digit is queued and taken in by the next frame. It replaces the old value 1 and is
    // stored without Enter being pressed.
    ImGui::GetIO().AddInputCharacter('9');
    mouse.frame();
    EXPECT_DOUBLE_EQ(g.markerRecord[1].loc(3, 0), 9.0);
    EXPECT_DOUBLE_EQ(g.markerRecord[0].loc(3, 0), 1.0);  // only the shown frame's record
    // The point is column + 0.5, then imgRows - row - 0.5, then z: 7 + 0.5 = 7.5 and 50 - 9 - 0.5
    // = 40.5. The vertical axis is flipped, and the halves put the point in the middle of its
    // pixel.
    EXPECT_EQ(g.markerPointLocArray[1].row(3), Eigen::RowVector3d(7.5, 40.5, 1));
    EXPECT_EQ(g.markerPointStatus, (Eigen::Matrix<bool, 2, 1>() << false, true).finished());
}

TEST(PropertyEditor, UntickingAClusterRelabelsItInvalid) {
    test::HeadlessImGui imgui;
    GUI g;
    Mouse mouse(imgui, g);
    g.clusterRecord = Clusters(3, 3, 3, 3, 3);
    ImGuiWindow* list = OpenEditor(g, mouse, 1);
    ASSERT_NE(list, nullptr);
    const int uid = 1;
    const ImGuiID row = ImHashData(&uid, sizeof(uid), list->ID);
    // The label is part of the checkbox's id, so a change of label also gives the box a new id.
    // That is why the second click has to look for " invalid".
    ASSERT_TRUE(mouse.clickIn(list->Name, Mouse::Id(row, " valid"), list->Size.x * 0.5f + 14));
    EXPECT_FALSE(g.clusterRecord.clusterKeep(1));
    EXPECT_TRUE(g.clusterRecord.clusterKeep(0));
    // The next frames show the box as " invalid"; ticking it keeps the cluster again.
    ASSERT_TRUE(mouse.clickIn(list->Name, Mouse::Id(row, " invalid"), list->Size.x * 0.5f + 14));
    EXPECT_TRUE(g.clusterRecord.clusterKeep(1));
}

}  // namespace
}  // namespace veltrim
