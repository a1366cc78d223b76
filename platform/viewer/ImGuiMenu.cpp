/*
 * Draws a Dear ImGui menu over the viewer's scene and feeds it the viewer's input. init creates
 * the context and its GLFW and OpenGL 3 backends, pre_draw opens an ImGui frame from the stored
 * mouse state, post_draw fills and renders it, and shutdown takes everything down again. context_
 * is null while there is no working menu, and frame_started_ tells whether a frame is open;
 * drawing depends on both. Several input hooks return ImGui's capture flags, which tell input for
 * a panel from input for the scene.
 */
#include "platform/viewer/ImGuiMenu.h"

#include "platform/viewer/Viewer.h"
#include "platform/viewer/ViewerData.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <cmath>
#include <iostream>

namespace veltrim::viewer {

namespace {

// Viewer::MouseButton (left, middle, right) -> ImGui's button index (left, right, middle).
int imgui_button(int viewer_button) {
    switch (viewer_button) {
        case static_cast<int>(Viewer::MouseButton::Left): return 0;
        case static_cast<int>(Viewer::MouseButton::Right): return 1;
        case static_cast<int>(Viewer::MouseButton::Middle): return 2;
        // Callers must check for -1 before they index the mouse arrays with the result.
        default: return -1;
    }
}

// Works out each modifier from its left and right key, so releasing left Ctrl while right Ctrl is
// held leaves KeyCtrl set. It reads KeysDown and so has to run after that has been updated.
void update_modifiers(ImGuiIO& io) {
    io.KeyCtrl = io.KeysDown[GLFW_KEY_LEFT_CONTROL] || io.KeysDown[GLFW_KEY_RIGHT_CONTROL];
    io.KeyShift = io.KeysDown[GLFW_KEY_LEFT_SHIFT] || io.KeysDown[GLFW_KEY_RIGHT_SHIFT];
    io.KeyAlt = io.KeysDown[GLFW_KEY_LEFT_ALT] || io.KeysDown[GLFW_KEY_RIGHT_ALT];
    io.KeySuper = io.KeysDown[GLFW_KEY_LEFT_SUPER] || io.KeysDown[GLFW_KEY_RIGHT_SUPER];
}

// Length of ImGui's key table, the bound for writes in key_down and key_up.
constexpr int kKeyCount = static_cast<int>(sizeof(ImGuiIO::KeysDown) / sizeof(ImGuiIO::KeysDown[0]));

}  // namespace

ImGuiMenu::~ImGuiMenu() {
    // Frees the context only; the backends are taken down in shutdown, which leaves context_ null
    // so that it is not destroyed twice.
    if (context_) ImGui::DestroyContext(context_);
}

void ImGuiMenu::init(Viewer* v) {
    viewer = v;
    // An existing context makes a repeated init do nothing more than store the viewer.
    if (!v || !v->window || context_) return;
    context_ = ImGui::CreateContext();
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Null names keep ImGui from writing its settings and log files to the working directory.
    io.IniFilename = nullptr;
    io.LogFilename = nullptr;
    ImGui::StyleColorsDark();
    // false keeps the backend from installing GLFW callbacks; events come in through this class's
    // hooks, and would arrive twice otherwise.
    if (!ImGui_ImplGlfw_InitForOpenGL(v->window, false)) {
        std::cerr << "ImGuiMenu: the GLFW backend of Dear ImGui does not start; no menu" << std::endl;
        ImGui::DestroyContext(context_);
        context_ = nullptr;
        return;
    }
    if (!ImGui_ImplOpenGL3_Init("#version 330 core")) {
        std::cerr << "ImGuiMenu: the OpenGL 3 backend of Dear ImGui does not start; no menu" << std::endl;
        // The GLFW backend is already running at this point and has to be undone before its
        // context goes.
        ImGui_ImplGlfw_Shutdown();
        ImGui::DestroyContext(context_);
        context_ = nullptr;
        return;
    }
    reload_font(font_size_);
    ImGui::GetStyle().ScaleAllSizes(menu_scaling());
}

void ImGuiMenu::shutdown() {
    if (!context_) return;
    ImGui::SetCurrentContext(context_);
    // Ends a frame that was begun but not rendered, before the backends disappear.
    if (frame_started_) ImGui::EndFrame();
    frame_started_ = false;
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    ImGui::DestroyContext(context_);
    context_ = nullptr;
    // A later init starts with a new backend that has no font texture yet, so reload_font must not
    // try to replace one.
    fonts_uploaded_ = false;
}

// The menu has nothing to store or load, so these hooks do nothing and answer false.
bool ImGuiMenu::load(std::string) { return false; }
bool ImGuiMenu::save(std::string) { return false; }
bool ImGuiMenu::serialize(std::vector<char>&) const { return false; }
bool ImGuiMenu::deserialize(const std::vector<char>&) { return false; }
bool ImGuiMenu::post_load() { return false; }

bool ImGuiMenu::pre_draw() {
    if (!context_ || !viewer || !viewer->window) return false;
    ImGui::SetCurrentContext(context_);
    if (frame_started_) {  // the last frame was not rendered
        // ImGui requires a frame to be ended before the next NewFrame.
        ImGui::EndFrame();
        frame_started_ = false;
    }
    // Runs the window's GLFW callbacks now, so that what they change is in place before the new
    // frame reads it.
    glfwPollEvents();

    // Taken before reload_font replaces the stored scales, as the style is rescaled relative to
    // the old value.
    const float old_scaling = menu_scaling();
    // Has to happen before NewFrame, because ImGui locks the font atlas while a frame is open.
    if (std::abs(hidpi_scaling() - hidpi_scaling_) > 1e-4f || std::abs(pixel_ratio() - pixel_ratio_) > 1e-4f) {
        reload_font(font_size_);
        // ScaleAllSizes multiplies the sizes as they are now, so only the ratio is applied: going
        // from 1.5 to 2 multiplies by about 1.33, not by 2.
        if (old_scaling > 0.f) ImGui::GetStyle().ScaleAllSizes(menu_scaling() / old_scaling);
    }

    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    // The OpenGL backend creates its font texture in its first NewFrame; from here on reload_font
    // must rebuild it.
    fonts_uploaded_ = true;

    // The viewer's own mouse state (its events reach ImGui through our hooks, not through GLFW).
    ImGuiIO& io = ImGui::GetIO();
    // Converts mouse pixels to ImGui's window units: at a ratio of 2, x = 800 becomes 400.
    const float ratio = pixel_ratio_ > 0.f ? pixel_ratio_ : 1.f;
    // -FLT_MAX is ImGui's position for no mouse, so nothing stays hovered after the pointer leaves
    // the window.
    io.MousePos = viewer->mouse_in_window ? ImVec2(static_cast<float>(viewer->current_mouse_x) / ratio,
                                                   static_cast<float>(viewer->current_mouse_y) / ratio)
                                          : ImVec2(-FLT_MAX, -FLT_MAX);
    for (int i = 0; i < 3; ++i) {
        // A press and release that both arrive between two frames would go unseen in mouse_held_
        // alone; mouse_clicked_ keeps the button down for one frame.
        io.MouseDown[i] = mouse_held_[i] || mouse_clicked_[i];
        mouse_clicked_[i] = false;
    }
    ImGui::NewFrame();
    frame_started_ = true;
    return false;
}

bool ImGuiMenu::post_draw() {
    if (!context_ || !frame_started_) return false;
    ImGui::SetCurrentContext(context_);
    draw_menu();
    // Render also ends the frame, so no EndFrame follows and the flag is cleared below.
    ImGui::Render();
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    frame_started_ = false;
    return false;
}

// ImGui reads the window and framebuffer sizes itself at every frame.
void ImGuiMenu::post_resize(int, int) {}

bool ImGuiMenu::mouse_down(int button, int) {
    if (!context_) return false;
    ImGui::SetCurrentContext(context_);
    const int b = imgui_button(button);
    if (b >= 0) mouse_held_[b] = mouse_clicked_[b] = true;
    // ImGui works this flag out in NewFrame, so it describes the latest frame rather than this
    // very event.
    return ImGui::GetIO().WantCaptureMouse;
}

bool ImGuiMenu::mouse_up(int button, int) {
    // Returns false even over a panel, so a release is not reported as taken by the menu. It
    // touches only this class's own state and needs no context.
    const int b = imgui_button(button);
    if (b >= 0) mouse_held_[b] = false;
    return false;
}

bool ImGuiMenu::mouse_move(int, int) {
    if (!context_) return false;
    ImGui::SetCurrentContext(context_);
    return ImGui::GetIO().WantCaptureMouse;
}

bool ImGuiMenu::mouse_scroll(float delta_y) {
    if (!context_) return false;
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Added up, since several scroll events may arrive before the next frame uses them.
    io.MouseWheel += delta_y;
    return io.WantCaptureMouse;
}

bool ImGuiMenu::key_pressed(unsigned int key, int) {
    if (!context_) return false;
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // Code 0 is no character and is not passed on.
    if (key > 0) io.AddInputCharacter(key);
    return io.WantCaptureKeyboard;
}

bool ImGuiMenu::key_down(int key, int) {
    if (!context_) return false;
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    // GLFW reports keys it does not know as -1, which this check keeps out of the table.
    if (key >= 0 && key < kKeyCount) io.KeysDown[key] = true;
    update_modifiers(io);
    return io.WantCaptureKeyboard;
}

bool ImGuiMenu::key_up(int key, int) {
    if (!context_) return false;
    ImGui::SetCurrentContext(context_);
    ImGuiIO& io = ImGui::GetIO();
    if (key >= 0 && key < kKeyCount) io.KeysDown[key] = false;
    update_modifiers(io);
    return io.WantCaptureKeyboard;
}

void ImGuiMenu::reload_font(int font_size) {
    if (!context_) return;
    ImGui::SetCurrentContext(context_);
    // Zero or a negative size falls back to 13.
    font_size_ = font_size > 0 ? font_size : 13;
    // pre_draw compares the current scales with these two values, so they must be updated with
    // every reload or it would reload again on each frame.
    hidpi_scaling_ = hidpi_scaling();
    pixel_ratio_ = pixel_ratio();
    ImGuiIO& io = ImGui::GetIO();
    io.Fonts->Clear();
    ImFontConfig config;
    // Glyphs are rasterised at screen resolution for sharpness: size 13 at a scaling of 1.5 gives
    // 19.5, rounded to 20.
    config.SizePixels = std::round(static_cast<float>(font_size_) * hidpi_scaling_);
    io.Fonts->AddFontDefault(&config);
    // Brings the enlarged glyphs back to window units: 26 pixels at a pixel ratio of 2 are laid
    // out as 13.
    io.FontGlobalScale = 1.f / pixel_ratio_;
    if (fonts_uploaded_) {  // the backend made its font texture already
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
    }
}

// The labels are drawn last yet appear behind the panels, because their window is moved to the
// back of the display order.
void ImGuiMenu::draw_menu() {
    draw_viewer_window();
    draw_custom_window();
    draw_labels_window();
}

void ImGuiMenu::draw_viewer_window() {
    // Sets only the initial place; the user can drag the window elsewhere afterwards.
    ImGui::SetNextWindowPos(ImVec2(0.f, 0.f), ImGuiCond_FirstUseEver);
    ImGui::Begin("Viewer", nullptr, ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_AlwaysAutoResize);
    draw_viewer_menu();
    ImGui::End();
}

void ImGuiMenu::draw_viewer_menu() {
    if (!viewer) return;
    const float w = 120.f * menu_scaling();
    ViewerCore& core = viewer->core();

    if (ImGui::CollapsingHeader("Camera", ImGuiTreeNodeFlags_DefaultOpen)) {
        if (ImGui::Button("Center object")) viewer->center_object();
        ImGui::SameLine();
        if (ImGui::Button("Snap canonical view")) viewer->snap_to_canonical_quaternion();
        ImGui::PushItemWidth(w);
        ImGui::DragFloat("Zoom", &core.camera_zoom, 0.05f, 0.01f, 1000.f, "%.3f");
        // Ctrl+click lets the user type a value outside the drag range, so the lower bound is
        // enforced once more to keep the zoom positive.
        if (core.camera_zoom < 0.01f) core.camera_zoom = 0.01f;
        // The order must match the values of RotationType, since the chosen index is cast to it.
        static const char* const rotation_names[] = {"Trackball", "Two Axes", "2D Mode"};
        int rotation = static_cast<int>(core.rotation_type);
        if (ImGui::Combo("Camera type", &rotation, rotation_names, 3) && rotation != core.rotation_type) {
            const auto picked = static_cast<ViewerCore::RotationType>(rotation);
            if (picked == ViewerCore::ROTATION_TYPE_NO_ROTATION) {
                // Entering 2D mode puts the current rotation aside and looks straight on; the
                // branch below brings it back on leaving. Switching between the other two types
                // leaves the angle untouched here.
                rotation_before_2d_ = core.trackball_angle;
                core.trackball_angle = Eigen::Quaternionf::Identity();
            } else if (core.rotation_type == ViewerCore::ROTATION_TYPE_NO_ROTATION) {
                core.trackball_angle = rotation_before_2d_;
            }
            core.set_rotation_type(picked);
        }
        ImGui::Checkbox("Orthographic view", &core.orthographic);
        ImGui::SliderFloat("Lighting factor", &core.lighting_factor, 0.f, 1.f, "%.2f");
        ImGui::ColorEdit4("Background", core.background_color.data(),
                          ImGuiColorEditFlags_NoInputs | ImGuiColorEditFlags_PickerHueWheel);
        ImGui::PopItemWidth();
    }

    if (ImGui::CollapsingHeader("Layers", ImGuiTreeNodeFlags_DefaultOpen)) {
        for (size_t i = 0; i < viewer->data_list.size(); ++i) {
            ViewerData& d = viewer->data_list[i];
            // The layers share the same widget labels; the id keeps ImGui from mixing up their
            // states.
            ImGui::PushID(d.id);
            // Applies only when ImGui first sees the node: selecting another layer later does not
            // unfold it.
            const ImGuiTreeNodeFlags flags = i == viewer->selected_data_index ? ImGuiTreeNodeFlags_DefaultOpen : 0;
            if (ImGui::TreeNodeEx("layer", flags, "Layer %d%s", d.id,
                                  i == viewer->selected_data_index ? " (selected)" : "")) {
                ImGui::Checkbox("Visible", &d.is_visible);
                ImGui::Checkbox("Show faces", &d.show_faces);
                ImGui::SameLine();
                ImGui::Checkbox("Show lines", &d.show_lines);
                ImGui::Checkbox("Show texture", &d.show_texture);
                ImGui::SameLine();
                ImGui::Checkbox("Show labels", &d.show_custom_labels);
                ImGui::Checkbox("Show overlay", &d.show_overlay);
                ImGui::SameLine();
                ImGui::Checkbox("Overlay depth", &d.show_overlay_depth);
                ImGui::Checkbox("Face based", &d.face_based);
                ImGui::SameLine();
                ImGui::Checkbox("Round points", &d.round_points);
                ImGui::PushItemWidth(w);
                ImGui::SliderFloat("Point size", &d.point_size, 1.f, 50.f, "%.1f");
                ImGui::SliderFloat("Line width", &d.line_width, 1.f, 20.f, "%.1f");
                ImGui::SliderFloat("Shininess", &d.shininess, 1.f, 128.f, "%.0f");
                ImGui::ColorEdit4("Line color", d.line_color.data(), ImGuiColorEditFlags_NoInputs);
                ImGui::SameLine();
                ImGui::ColorEdit4("Label color", d.label_color.data(), ImGuiColorEditFlags_NoInputs);
                ImGui::PopItemWidth();
                // Belongs inside the if, as TreeNodeEx pushes only when the node is open; PopID
                // must run either way.
                ImGui::TreePop();
            }
            ImGui::PopID();
        }
    }
}

void ImGuiMenu::draw_labels_window() {
    if (!context_ || !frame_started_ || !viewer) return;
    ImGui::SetCurrentContext(context_);
    const ImGuiIO& io = ImGui::GetIO();
    // An invisible window over the whole display supplies the draw list that draw_text writes to.
    // NoInputs keeps it out of hover tests; otherwise it would claim the mouse everywhere.
    ImGui::SetNextWindowPos(ImVec2(0.f, 0.f), ImGuiCond_Always);
    ImGui::SetNextWindowSize(io.DisplaySize, ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0.f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0.f, 0.f));
    const ImGuiWindowFlags flags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                                   ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                   ImGuiWindowFlags_NoCollapse | ImGuiWindowFlags_NoSavedSettings |
                                   ImGuiWindowFlags_NoInputs | ImGuiWindowFlags_NoBackground |
                                   ImGuiWindowFlags_NoFocusOnAppearing | ImGuiWindowFlags_NoBringToFrontOnFocus |
                                   ImGuiWindowFlags_NoNav;
    ImGui::Begin("ViewerLabels", nullptr, flags);
    // Labels belong to the 3D view: behind every panel.
    ImGui::BringWindowToDisplayBack(ImGui::GetCurrentWindow());
    ImGui::PushClipRect(ImVec2(0.f, 0.f), io.DisplaySize, false);
    for (const ViewerData& d : viewer->data_list)
        if (d.is_visible && d.show_custom_labels) draw_labels(d);
    ImGui::PopClipRect();
    ImGui::End();
    // Must match the number of PushStyleVar calls above.
    ImGui::PopStyleVar(2);
}

void ImGuiMenu::draw_labels(const ViewerData& data) {
    // Positions without a text, or texts without a position, are left out.
    const size_t n = std::min(data.labels_positions.size(), data.labels_strings.size());
    for (size_t i = 0; i < n; ++i) draw_text(data.labels_positions[i], data.labels_strings[i], data.label_color);
}

void ImGuiMenu::draw_text(const Eigen::Vector3d& pos, const std::string& text, const Eigen::Vector4f& color) {
    // Must be called between Begin and End, because the text goes to the current window's draw
    // list.
    if (!context_ || !frame_started_ || !viewer || text.empty() || !pos.allFinite()) return;
    const ImGuiIO& io = ImGui::GetIO();
    const float ratio = io.DisplayFramebufferScale.x > 0.f ? io.DisplayFramebufferScale.x : 1.f;
    const float fb_height = io.DisplaySize.y * (io.DisplayFramebufferScale.y > 0.f ? io.DisplayFramebufferScale.y : 1.f);
    ImDrawList* list = ImGui::GetWindowDrawList();
    const ImU32 col = ImGui::GetColorU32(ImVec4(color(0), color(1), color(2), color(3)));
    const ImVec2 size = ImGui::CalcTextSize(text.c_str());
    // Each view projects the point with its own camera, so a label may appear once per view.
    for (const ViewerCore& core : viewer->core_list) {
        const Eigen::Vector4f clip = core.proj * core.view * pos.cast<float>().homogeneous();
        // Written as a negated comparison so that a NaN is rejected as well.
        if (!(clip(3) > 0.f) || std::abs(clip(2)) > clip(3)) continue;  // behind the camera or clipped in depth
        const Eigen::Vector3f p = core.project(pos.cast<float>());
        const Eigen::Vector4f& vp = core.viewport;
        // Tests the anchor point only, so a label near the edge of a view may still reach beyond
        // it.
        if (p(0) < vp(0) || p(0) > vp(0) + vp(2) || p(1) < vp(1) || p(1) > vp(1) + vp(3)) continue;
        // The projection counts y upwards from the bottom, ImGui downwards from the top. In a
        // framebuffer 1200 high at a ratio of 2, y = 1000 becomes (1200 - 1000) / 2 = 100.
        // Subtracting half the text size centres the label on the point.
        const ImVec2 at(p(0) / ratio - 0.5f * size.x, (fb_height - p(1)) / ratio - 0.5f * size.y);
        list->AddText(at, col, text.c_str());
    }
}

// Falls back to 1 without a viewer, as reload_font divides by the result.
float ImGuiMenu::pixel_ratio() { return viewer ? viewer->pixel_ratio() : 1.f; }

float ImGuiMenu::hidpi_scaling() { return viewer ? viewer->highdpi() : 1.f; }

}  // namespace veltrim::viewer
