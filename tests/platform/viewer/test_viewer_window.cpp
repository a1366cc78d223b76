// Real windows under Xvfb (Mesa llvmpipe): frames are drawn, read back and checked pixel by pixel.
#include "platform/viewer/ImGuiMenu.h"
#include "platform/viewer/Viewer.h"
#include "tests/platform/viewer/window_scene.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace veltrim::viewer {
namespace {

using test::Image;
using test::Scene;

// The labels, plus a small probe window at (20, 20) to test ImGui's grip on the mouse, or the
// default viewer menu.
struct TestMenu : ImGuiMenu {
    bool default_menu = false;
    // A request for one frame: draw_menu clears it after use, since asking again each frame would
    // keep grabbing the focus.
    bool focus_text = false;
    // InputText edits this buffer in place; it holds at most 31 characters and the terminating
    // zero.
    char text[32] = "";
    std::vector<std::pair<int, int>> resizes;
    void draw_menu() override {
        if (default_menu) {
            ImGuiMenu::draw_menu();
            return;
        }
        // Position and size are forced in each frame, because the mouse test relies on the window
        // covering 20..170 by 20..100.
        ImGui::SetNextWindowPos(ImVec2(20, 20), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImVec2(150, 80), ImGuiCond_Always);
        ImGui::Begin("Probe");
        if (focus_text) {
            // The focus goes to the next widget submitted, so this call has to come before
            // InputText.
            ImGui::SetKeyboardFocusHere();
            focus_text = false;
        }
        ImGui::InputText("##text", text, sizeof(text));
        ImGui::End();
        // This override replaces the base menu, so it must draw the labels itself; expect_scene
        // looks for their dark text.
        draw_labels_window();
    }
    void post_resize(int w, int h) override { resizes.emplace_back(w, h); }
};

// A viewer, its menu and a copy of the last frame. The viewer holds a pointer to menu and a
// callback that captures this, so a Window must not be copied or moved.
struct Window {
    Viewer v;
    TestMenu menu;
    Image last;
    // Layer ids as returned by append_mesh, for use with data(id); -1 until build_scene has run.
    int overlay = -1, extra = -1;

    Window() {
        v.plugins.push_back(&menu);
        // The frame is copied in this hook because read_back reads the back buffer, whose contents
        // are undefined once the buffers are swapped.
        v.callback_post_draw = [this](Viewer& viewer) {
            int w = 0, h = 0;
            glfwGetFramebufferSize(viewer.window, &w, &h);
            last = test::read_back(w, h);
            return false;
        };
    }
    // Members are destroyed in reverse order, menu before v. Shutting the window here lets the
    // viewer finish with its plug-in while menu still exists.
    ~Window() { v.launch_shut(); }

    // Quad in layer 0, overlays in a second layer, a wireframe triangle and a square point in a third.
    void build_scene() {
        Scene::set_quad(v.data(0));
        overlay = v.append_mesh();
        Scene::set_overlays(v.data(overlay));
        extra = v.append_mesh();
        ViewerData& d = v.data(extra);
        Eigen::MatrixXd V(3, 3);
        // The quad ends at x = 4 and this triangle starts at x = 5, so neither hides the other.
        // The point at (6, 3) lies above the triangle, whose top is y = 2.
        V << 5, 0, 0, 7, 0, 0, 5, 2, 0;
        d.set_mesh(V, Eigen::RowVector3i(0, 1, 2));
        d.show_faces = false;
        d.show_lines = true;
        d.line_width = 5;
        d.line_color << 1, 0, 1, 1;
        d.add_points(Eigen::RowVector3d(6, 3, 0), Eigen::RowVector3d(1, 1, 0));
        d.point_size = 14;
        d.round_points = false;
        v.selected_data_index = 0;
        v.core().align_camera_center(Scene::quad_V(), Scene::quad_F());
    }

    void frames(int n) {
        for (int i = 0; i < n; ++i) v.launch_rendering(false);
    }
};

bool open(Window& w, int width = 800, int height = 600) {
    return w.v.launch_init(true, false, "veltrim viewer test", width, height) == 0;
}

TEST(ViewerWindow, OpensAnOpenGL33CoreContext) {
    Window w;
    ASSERT_TRUE(open(w));
    GLint major = 0, minor = 0, profile = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    glGetIntegerv(GL_CONTEXT_PROFILE_MASK, &profile);
    // Version 3.3 gives 33 and 4.5 gives 45, so one comparison covers both numbers.
    EXPECT_GE(major * 10 + minor, 33);
    EXPECT_TRUE(profile & GL_CONTEXT_CORE_PROFILE_BIT);
    // No frame has been drawn yet: the size must reach the camera and the plug-ins during
    // launch_init.
    EXPECT_EQ(w.v.core().viewport, Eigen::Vector4f(0, 0, 800, 600));
    ASSERT_FALSE(w.menu.resizes.empty());
    EXPECT_EQ(w.menu.resizes.back(), std::make_pair(800, 600));
    EXPECT_FLOAT_EQ(w.v.highdpi(), 1.f);
}

TEST(ViewerWindow, DrawsTheSceneWhereTheCameraPutsIt) {
    Window w;
    ASSERT_TRUE(open(w));
    w.build_scene();
    const ViewerCore& core = w.v.core();
    for (bool ortho : {true, false}) {
        SCOPED_TRACE(ortho ? "orthographic" : "perspective");
        w.v.core().orthographic = ortho;
        // Frames come before any at_world call, because the projection uses the matrices of the
        // frame that was drawn. core is a reference and so follows the change of projection.
        w.frames(3);
        const Image& img = w.last;
        ASSERT_EQ(img.width, 800);
        test::expect_scene(img, core);
        test::expect_pick(img, core);
        // x = 10 lies to the left of the probe window, which starts at 20.
        EXPECT_TRUE(test::near_color(img.at(10, 300), test::rgb255(0.3, 0.3, 0.5), 2)) << "background";

        // Wireframe 5 px wide along the triangle's lower edge (y = 0).
        const Eigen::Vector3f e = test::at_world(core, {6, 0, 0});
        const int ex = static_cast<int>(e(0)), ey = static_cast<int>(e(1));
        const int magenta = test::count_if_near(img, ex, ey - 10, ex, ey + 10, Eigen::Vector3i(255, 0, 255), 90);
        EXPECT_GE(magenta, 4);
        EXPECT_LE(magenta, 6);
        // A square point covers the corners that a round one leaves out.
        const Eigen::Vector3f s = test::at_world(core, {6, 3, 0});
        const int sx = static_cast<int>(s(0)), sy = static_cast<int>(s(1));
        // 6 px along both axes is 8.5 px from the centre: outside a circle of radius 7, but inside
        // a square that reaches 7 px each way.
        EXPECT_TRUE(test::near_color(img.at(sx + 6, sy + 6), Eigen::Vector3i(255, 255, 0), 10));
        EXPECT_FALSE(test::near_color(img.at(sx + 10, sy), Eigen::Vector3i(255, 255, 0), 60));
        EXPECT_TRUE(test::write_png(img, ortho ? "viewer_ortho.png" : "viewer_perspective.png"));
    }

    // Moved points are uploaded again (dirty flags): the red point shows at its new place only.
    const Eigen::Vector3f old_red = test::at_world(core, Scene::red_point());
    w.v.data(w.overlay).set_points(Eigen::RowVector3d(1, 0.5, 0.1), Eigen::RowVector3d(1, 0, 0));
    w.frames(2);
    EXPECT_TRUE(test::near_color(w.last.at(test::at_world(core, {1, 0.5, 0.1})), Eigen::Vector3i(255, 0, 0), 10));
    // The old point (1, 3) sits on the corner shared by four texels, so rounding decides which of
    // them shows; any one proves that the red is gone.
    EXPECT_TRUE(test::near_color(w.last.at(old_red), Scene::texel(0, 2), 60) ||
                test::near_color(w.last.at(old_red), Scene::texel(1, 2), 60) ||
                test::near_color(w.last.at(old_red), Scene::texel(0, 3), 60) ||
                test::near_color(w.last.at(old_red), Scene::texel(1, 3), 60))
        << "old point position shows " << w.last.at(old_red).transpose();

    // A new texture is uploaded; the same one handed over again changes nothing.
    const ViewerData::Texture R = ViewerData::Texture::Constant(4, 4, 10), G = ViewerData::Texture::Constant(4, 4, 200),
                              B = ViewerData::Texture::Constant(4, 4, 30);
    for (int round = 0; round < 2; ++round) {
        w.v.data(0).set_texture(R, G, B);
        w.frames(1);
        // Texel (3, 3) was (220, 220, 200) before, so a texture that was not uploaded would fail
        // the tolerance of 3.
        EXPECT_TRUE(test::near_color(w.last.at(test::at_world(core, {3.5, 3.5, 0})), Eigen::Vector3i(10, 200, 30), 3))
            << w.last.at(test::at_world(core, {3.5, 3.5, 0})).transpose();
    }
}

TEST(ViewerWindow, RightDragPansTheImageWithTheMouse) {
    Window w;
    ASSERT_TRUE(open(w));
    w.build_scene();
    w.v.core().orthographic = true;
    w.frames(2);
    const Eigen::Vector3f before = test::at_world(w.v.core(), {1.5, 1.5, 0});
    // Mouse positions are window pixels from the top; move 40 right and 30 up.
    const int x0 = static_cast<int>(before(0)), y0 = 600 - static_cast<int>(before(1));
    w.v.mouse_move(x0, y0);
    w.v.mouse_down(Viewer::MouseButton::Right, 0);
    // Up is a smaller y for the mouse but a larger y for project, hence y0 - 30 here and + 30 in
    // the checks.
    w.v.mouse_move(x0 + 40, y0 - 30);
    w.v.mouse_up(Viewer::MouseButton::Right, 0);
    // Drawing brings the matrices up to date, so after has to be computed once these frames are
    // done.
    w.frames(2);
    const Eigen::Vector3f after = test::at_world(w.v.core(), {1.5, 1.5, 0});
    EXPECT_NEAR(after(0) - before(0), 40.f, 1e-2f);
    EXPECT_NEAR(after(1) - before(1), 30.f, 1e-2f);
    EXPECT_TRUE(test::near_color(w.last.at(before + Eigen::Vector3f(40, 30, 0)), Scene::texel(1, 1), 3));
    test::expect_scene(w.last, w.v.core());
}

TEST(ViewerWindow, ImGuiTakesPressesOverItsWindowsButNeverTheRelease) {
    Window w;
    ASSERT_TRUE(open(w));
    int downs = 0, ups = 0;
    // The comma expression counts the call and returns false, so the viewer goes on to handle the
    // press itself.
    w.v.callback_mouse_down = [&](Viewer&, int, int) { return ++downs, false; };
    w.v.callback_mouse_up = [&](Viewer&, int, int) { return ++ups, false; };
    w.frames(1);
    // Over the probe window (20..170, 20..100, window pixels from the top).
    w.v.mouse_move(60, 50);
    // ImGui decides at the start of a frame whether it wants the mouse, so frames must pass
    // between the move and the press.
    w.frames(2);
    EXPECT_TRUE(w.v.mouse_down(Viewer::MouseButton::Left, 0));
    EXPECT_EQ(downs, 0);
    EXPECT_FALSE(w.v.down) << "the camera must not move";
    w.frames(1);
    w.v.mouse_up(Viewer::MouseButton::Left, 0);
    // The release gets through even over the probe window; otherwise a drag begun in the 3D view
    // and ended over a window would never stop.
    EXPECT_EQ(ups, 1);
    // Over the 3D view.
    w.v.mouse_move(400, 300);
    w.frames(2);
    w.v.mouse_down(Viewer::MouseButton::Left, 0);
    EXPECT_EQ(downs, 1);
    EXPECT_TRUE(w.v.down);
    w.v.mouse_up(Viewer::MouseButton::Left, 0);
    EXPECT_EQ(ups, 2);
}

TEST(ViewerWindow, KeysAndCharactersReachImGuiTextInput) {
    Window w;
    ASSERT_TRUE(open(w));
    int viewer_keys = 0;
    // Counts the keys that ImGui lets through; while the text field is active there must be none.
    w.v.callback_key_pressed = [&](Viewer&, unsigned int, int) { return ++viewer_keys, false; };
    w.menu.focus_text = true;
    // The focus request takes effect in a later frame than the one that makes it, so a single
    // frame would be too few.
    w.frames(3);
    EXPECT_TRUE(w.v.key_pressed('V', 0)) << "the active text field takes the character";
    EXPECT_TRUE(w.v.key_pressed('t', 0));
    w.frames(1);
    EXPECT_STREQ(w.menu.text, "Vt");
    EXPECT_TRUE(w.v.key_down(GLFW_KEY_BACKSPACE, 0));
    // A frame has to run while the key is down for the text field to act on it; Backspace then
    // turns "Vt" into "V".
    w.frames(1);
    w.v.key_up(GLFW_KEY_BACKSPACE, 0);
    w.frames(1);
    EXPECT_STREQ(w.menu.text, "V");
    EXPECT_EQ(viewer_keys, 0);
}

TEST(ViewerWindow, ResizeReachesThePluginsWithTheFramebufferSize) {
    Window w;
    ASSERT_TRUE(open(w));
    w.build_scene();
    w.frames(1);
    glfwSetWindowSize(w.v.window, 640, 480);
    // The window system may apply the new size later, so frames are run until it arrives, for
    // about 2 seconds at most (200 x 10 ms). The empty check comes first because back() needs an
    // element.
    for (int i = 0; i < 200 && (w.menu.resizes.empty() || w.menu.resizes.back() != std::make_pair(640, 480)); ++i) {
        w.frames(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_FALSE(w.menu.resizes.empty());
    EXPECT_EQ(w.menu.resizes.back(), std::make_pair(640, 480));
    EXPECT_EQ(w.v.core().viewport, Eigen::Vector4f(0, 0, 640, 480));
    w.frames(2);
    ASSERT_EQ(w.last.width, 640);
    test::expect_scene(w.last, w.v.core());
}

TEST(ViewerWindow, DefaultMenuDrawsAndTheWindowClosesAndReopens) {
    Window w;
    w.menu.default_menu = true;
    ASSERT_TRUE(open(w));
    w.build_scene();
    w.frames(3);
    // The "Viewer" window sits at the top-left corner over the background.
    const Eigen::Vector3i corner = w.last.at(30, 600 - 30);
    EXPECT_FALSE(test::near_color(corner, test::rgb255(0.3, 0.3, 0.5), 2)) << corner.transpose();
    EXPECT_TRUE(test::write_png(w.last, "viewer_menu.png"));

    glfwSetWindowShouldClose(w.v.window, GLFW_TRUE);
    EXPECT_FALSE(w.v.launch_rendering(false));
    w.v.launch_shut();
    EXPECT_EQ(w.v.window, nullptr);
    EXPECT_EQ(ImGui::GetCurrentContext(), nullptr);
    for (const ViewerData& d : w.v.data_list) {
        // Buffers die with their GL context, so each layer must drop its pointer and mark all its
        // data for upload.
        EXPECT_EQ(d.gl, nullptr);
        EXPECT_EQ(d.dirty, static_cast<unsigned>(ViewerData::DIRTY_ALL));
    }

    // Reopened, the layers upload themselves into the new context.
    w.menu.default_menu = false;
    // build_scene is not called again: the layers outlive the window, and their dirty flags alone
    // must bring the scene back.
    ASSERT_TRUE(open(w));
    w.frames(3);
    test::expect_scene(w.last, w.v.core());
}

}  // namespace
}  // namespace veltrim::viewer
