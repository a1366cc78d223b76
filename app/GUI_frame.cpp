/*
 * Runs one frame of the user interface and routes the viewer's mouse events. draw_menu first wipes
 * the points, labels and edges of two layers, then draws the image quad, the marker mesh and the
 * windows, so overlays have to be added again on each frame. The stage number picks the panel to
 * draw, and NextStage refuses to leave stages 1 to 4 until their done flags are set. The mouse
 * callbacks ask a routing function first and then call only the handlers it picked.
 */
#include "app/FileDialog.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "app/MouseRouting.h"

#include <GLFW/glfw3.h>
#include <imgui.h>

#include <limits>

namespace veltrim {

namespace {

const char* const kStageTitles[] = {
    "Stage 1: Image Data",
    "Stage 2: Pre-process & B-spline",
    "Stage 3: Grid Search",
    "Stage 4: Optimization",
    "Stage 5: Filter & Cluster",
    "Stage 6: Mesh",
    "Stage 7: Displacement Estimation",
    "Stage 8: Displacement & Export",
};

}  // namespace

viewer::ViewerData* GUI::Layer(int id) {
    // A negative id is turned away before the lookup, so callers test for nullptr instead of
    // tracking whether a layer exists. The pointer leads into data_list, so fetch it again after
    // layers are added or removed.
    if (id < 0) return nullptr;
    const size_t i = viewer.mesh_index(id);
    return i < viewer.data_list.size() ? &viewer.data_list[i] : nullptr;
}

void GUI::draw_menu() {
    // The overlays drawn below append to these two layers; without the wipe, points and labels
    // would pile up frame after frame.
    for (viewer::ViewerData* layer : {&viewer.data(), Layer(pointsDataId)}) {
        if (!layer) continue;
        layer->clear_edges();
        layer->clear_points();
        layer->clear_labels();
    }

    Draw3DImage();
    DrawMarkerMesh();
    // Must run before DrawVeltrimPanel, which places itself below the bar using the mainMenuHeight
    // measured here.
    DrawMainMenuBar();
    DrawVeltrimPanel();

    if (showLogWindow) DrawWindowLog();
    if (show3DImageViewer) DrawWindow3DImageViewer();
    if (showPropertyEditor) DrawWindowPropertyEditor();
    if (showGraphics) DrawWindowGraphics();

    // Cleared only after the panels had their chance to read it; clearing it earlier would leave
    // DrawVeltrimPanel at its old size.
    windowResized = false;

    if (showAxisDots) DrawAxisDots();
    if (showMarkerIndex) ShowAllMarkerIndex();

    draw_labels_window();
}

void GUI::DrawWindowGraphics() {
    if (ImGui::Begin("Graphics", &showGraphics)) draw_viewer_menu();
    ImGui::End();
}

void GUI::post_resize(int w, int h) {
    // With no current GLFW context the scales stay 0, and ResizeLayout then drops the call.
    float xs = 0.f, ys = 0.f;
    if (GLFWwindow* window = glfwGetCurrentContext()) glfwGetWindowContentScale(window, &xs, &ys);
    ResizeLayout(w, h, (xs + ys) * 0.5f);
}

void GUI::ResizeLayout(int w, int h, float s) {
    if (!(s > 0.f) || w <= 0 || h <= 0) return;
    const double width = static_cast<double>(w) / s;
    const double height = static_cast<double>(h) / s;
    // A tiny scale can push the quotient past int, where the cast would be undefined, so such
    // sizes are dropped and the old layout stays. In the normal case 1920 x 1080 at scale 1.5
    // becomes 1280 x 720.
    const double limit = static_cast<double>(std::numeric_limits<int>::max());
    if (!(width < limit) || !(height < limit)) return;
    windowWidth = static_cast<int>(width);
    windowHeight = static_cast<int>(height);
    windowResized = true;
}

void GUI::PrevStage() {
    stage = stage <= 2 ? 1 : stage - 1;
    MarkerDragReset();
}

bool GUI::NextStage() {
    const bool locked = (stage == 1 && !stage1Done) || (stage == 2 && !stage2Done) ||
                        (stage == 3 && !stage3Done) || (stage == 4 && !stage4Done);
    if (locked) {
        logger().warn("[Stage lock] Cannot proceed to the next stage. At least one mandatory step missing.");
    } else {
        stage = stage < stageMax ? stage + 1 : stageMax;
        // Runs on the new stage number: from 2 with stage2Done set, stage becomes 3 and
        // stage3Entered is set. At stageMax the number stays put.
        switch (stage) {
            case 2: stage2Entered = true; break;
            case 3: stage3Entered = true; break;
            case 5: stage5Entered = true; break;
            case 6: stage6Entered = true; break;
            default: break;
        }
    }
    MarkerDragReset();
    return !locked;
}

void GUI::DrawVeltrimPanel() {
    // Forced only in the frame after a resize, so a width the user drags in between survives until
    // the next one.
    if (windowResized) {
        ImGui::SetNextWindowPos(ImVec2(0.f, static_cast<float>(mainMenuHeight)), ImGuiCond_Always, ImVec2(0.f, 0.f));
        ImGui::SetNextWindowSize(ImVec2(static_cast<float>(leftPanelWidth),
                                        static_cast<float>(windowHeight - mainMenuHeight)),
                                 ImGuiCond_Always);
    }
    ImGui::Begin("Veltrim Config", nullptr,
                 ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoCollapse);
    ImGui::Separator();

    const float buttonWidth = static_cast<float>(leftPanelWidth) * 0.5f;
    if (ImGui::Button("Prev Stage", ImVec2(buttonWidth, 0.f))) PrevStage();
    if (ImGui::Button("Next Stage", ImVec2(buttonWidth, 0.f))) NextStage();

    // A click above changes stage at once, so the title and panel below already belong to the new
    // stage; stage 4 reads kStageTitles[3].
    if (stage >= 1 && stage <= 8) ImGui::TextUnformatted(kStageTitles[stage - 1]);
    ImGui::Separator();

    switch (stage) {
        case 1: DrawStage1(); break;
        case 2: DrawStage2(); break;
        case 3: DrawStage3(); break;
        case 4: DrawStage4(); break;
        case 5: DrawStage5(); break;
        case 6: DrawStage6(); break;
        case 7: DrawStage7(); break;
        case 8: DrawStage8(); break;
        default: break;
    }
    ImGui::End();
}

void GUI::DrawMainMenuBar() {
    if (!ImGui::BeginMainMenuBar()) return;
    if (ImGui::BeginMenu("File")) {
        DrawMenuFile();
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Window")) {
        ImGui::MenuItem("Log", nullptr, &showLogWindow);
        ImGui::MenuItem("3D Image Viewer", nullptr, &show3DImageViewer);
        // ImGui has already flipped showPropertyEditor when MenuItem returns true, so the axis
        // dots take the new value.
        if (ImGui::MenuItem("Property Editor", nullptr, &showPropertyEditor)) showAxisDots = showPropertyEditor;
        ImGui::Separator();
        ImGui::MenuItem("Graphics", nullptr, &showGraphics);
        ImGui::EndMenu();
    }
    if (ImGui::BeginMenu("Help")) {
        ImGui::MenuItem("Tooltip", nullptr, &showTooltip);
        ImGui::EndMenu();
    }
    // GetWindowHeight reports the current window, so it has to be read before EndMainMenuBar.
    mainMenuHeight = ImGui::GetWindowHeight();
    ImGui::EndMainMenuBar();
}

void GUI::DrawMenuFile() {
    ImGui::MenuItem("New", nullptr, false, false);
    if (ImGui::MenuItem("Load")) {
        const std::string chosen = FileDialog::openFileName("./.*", {"*.tif", "*.tiff"}, "");
        if (!chosen.empty()) LoadStackFromMenu(chosen);
    }
    ImGui::Separator();
    ImGui::MenuItem("Close", nullptr, false, false);
}

bool GUI::LoadStackFromMenu(const std::string& chosen) {
    // A stack that cannot be read leaves the open one (and its path) in place.
    const std::string previous = imagePath;
    imagePath = chosen;
    if (!LoadPreviewImage(imagePath)) {
        imagePath = previous;
        return false;
    }
    // Loading replaces frame 0 and the description only; whatever the stages made stays.
    if (stage1Done)
        logger().warn("Loaded {} after stage 1: the markers, splines and results held belong to the previous stack {}.",
                      chosen, previous);
    return true;
}

bool GUI::MouseDownCallback(viewer::Viewer& v, int /*button*/, int /*modifier*/) {
    // Decided once before any handler runs, so a flag changed by a handler cannot reroute the same
    // event.
    const MouseRoute r = RouteMouseDown(cropArea, rejectClusterMode, moveMarkers, markerHovered);
    const Eigen::Vector2f pressed(static_cast<float>(v.down_mouse_x), static_cast<float>(v.down_mouse_y));
    for (int i = 0; i < 2; ++i)
        if (r.crop[i]) CropImage(pressed, MOUSE_DOWN, cropArea[i]);
    if (r.rejectCluster) MouseRejectCluster();
    if (r.dragSelect) MarkerDragSelect();
    return r.consumed;
}

bool GUI::MouseUpCallback(viewer::Viewer& v, int /*button*/, int /*modifier*/) {
    const MouseRoute r = RouteMouseUp(cropArea, moveMarkers, markerDragging);
    const Eigen::Vector2f pressed(static_cast<float>(v.down_mouse_x), static_cast<float>(v.down_mouse_y));
    for (int i = 0; i < 2; ++i)
        if (r.crop[i]) CropImage(pressed, MOUSE_UP, cropArea[i]);
    if (r.dragDrop) MarkerDragSetNewLoc();
    return r.consumed;
}

bool GUI::MouseMoveCallback(viewer::Viewer& /*v*/, int mouse_x, int mouse_y) {
    const MouseRoute r = RouteMouseMove(cropArea, rejectClusterMode, moveMarkers);
    const Eigen::Vector2f pos(static_cast<float>(mouse_x), static_cast<float>(mouse_y));
    for (int i = 0; i < 2; ++i)
        if (r.crop[i]) CropImage(pos, MOUSE_MOVE, cropArea[i]);
    if (r.selectCluster) MouseSelectCluster(pos);
    if (r.selectMarker) MouseSelectMarker(pos);
    return r.consumed;
}

}  // namespace veltrim
