/*
 * Drives the viewer's input handling by calling its mouse methods directly, with no window open.
 * Headless gives the camera a fixed framebuffer and converts between world points and window
 * pixels, so the camera tests can check where a point lands after a gesture. Presses and scrolls
 * carry no position: they act at the last mouse_move, which therefore has to come first. The
 * remaining tests log who receives an event and in which order, and check that a menu without a
 * window and a launch without a display do no harm.
 */
#include "platform/viewer/ImGuiMenu.h"
#include "platform/viewer/Viewer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace veltrim::viewer {
namespace {

using Button = Viewer::MouseButton;

// A viewer without a window: 800 x 600 framebuffer, camera fitted to a 200 x 100 quad at z = 0.
struct Headless {
    Viewer v;
    explicit Headless(bool ortho = true) {
        v.resize(800, 600);
        Eigen::MatrixXd V(4, 3);
        V << 0, 0, 0, 200, 0, 0, 200, 100, 0, 0, 100, 0;
        v.core().align_camera_center(V);
        v.core().orthographic = ortho;
    }
    // Window pixel (y down) of a world point.
    Eigen::Vector2f pixel(const Eigen::Vector3f& w) {
        // No frame is drawn here to refresh the matrices, so they are rebuilt before projecting;
        // otherwise a camera change made by the last gesture could be missed.
        v.core().update_matrices();
        const Eigen::Vector3f p = v.core().project(w);
        // project counts y upwards and the mouse downwards, so y is flipped about the height: 350
        // from the bottom is window pixel 250.
        return {p(0), 600.f - p(1)};
    }
    Eigen::Vector3f world_at(int x, int y) {
        v.core().update_matrices();
        // The depth of the quad's centre is used for any pixel. While the quad faces the camera
        // squarely that depth holds over its whole plane, so the result lies on z = 0.
        const float z = v.core().project(Eigen::Vector3f(100, 50, 0))(2);
        return v.core().unproject(Eigen::Vector3f(static_cast<float>(x), 600.f - static_cast<float>(y), z));
    }
    void drag(Button b, int x0, int y0, int x1, int y1) {
        v.mouse_move(x0, y0);
        v.mouse_down(b, 0);
        // The stop halfway makes the drag two moves long, so the end result must also hold when a
        // drag arrives in steps.
        v.mouse_move((x0 + x1) / 2, (y0 + y1) / 2);
        v.mouse_move(x1, y1);
        v.mouse_up(b, 0);
    }
};

TEST(ViewerMouse, ResizeSetsTheViewportAndTellsThePlugins) {
    struct Recorder : ViewerPlugin {
        std::vector<std::pair<int, int>> sizes;
        void post_resize(int w, int h) override { sizes.emplace_back(w, h); }
    } rec;
    Viewer v;
    // The list stores a plain pointer, so rec is declared before v and outlives it.
    v.plugins.push_back(&rec);
    v.resize(640, 480);
    v.resize(0, 0);  // minimised: ignored
    EXPECT_EQ(v.core().viewport, Eigen::Vector4f(0, 0, 640, 480));
    ASSERT_EQ(rec.sizes.size(), 1u);
    EXPECT_EQ(rec.sizes[0], std::make_pair(640, 480));
}

TEST(ViewerMouse, DragsPanTheCameraWithTheMouse) {
    struct Case {
        const char* name;
        Button button;
        ViewerCore::RotationType rotation;
    };
    const Case cases[] = {{"right drag", Button::Right, ViewerCore::ROTATION_TYPE_TRACKBALL},
                          {"middle drag", Button::Middle, ViewerCore::ROTATION_TYPE_TRACKBALL},
                          {"left drag in 2D mode", Button::Left, ViewerCore::ROTATION_TYPE_NO_ROTATION}};
    for (bool ortho : {true, false}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (ortho ? ", orthographic" : ", perspective"));
            Headless h(ortho);
            h.v.core().set_rotation_type(c.rotation);
            const Eigen::Vector3f grabbed = h.world_at(500, 250);
            const Eigen::Quaternionf rotation = h.v.core().trackball_angle;
            // The drag goes 60 right and 40 up. The tolerance below is relative: (560, 210) is
            // about 598 long, so 1e-3 allows roughly 0.6 pixel.
            h.drag(c.button, 500, 250, 560, 210);
            // The point under the press follows the mouse; nothing turns.
            EXPECT_TRUE(h.pixel(grabbed).isApprox(Eigen::Vector2f(560, 210), 1e-3f)) << h.pixel(grabbed).transpose();
            EXPECT_TRUE(h.v.core().trackball_angle.isApprox(rotation));
            EXPECT_FALSE(h.v.down);
        }
    }
}

TEST(ViewerMouse, ScrollZoomsAboutThePointUnderTheMouse) {
    for (bool ortho : {true, false}) {
        SCOPED_TRACE(ortho ? "orthographic" : "perspective");
        Headless h(ortho);
        h.v.mouse_move(300, 200);
        const Eigen::Vector3f under = h.world_at(300, 200);
        EXPECT_TRUE(h.v.mouse_scroll(2.f));
        // Two units give 1.21 = 1.1 * 1.1, and the opposite scroll below must cancel them exactly
        // enough to return to 1.
        EXPECT_NEAR(h.v.core().camera_zoom, 1.21f, 1e-5f);
        EXPECT_TRUE(h.pixel(under).isApprox(Eigen::Vector2f(300, 200), 1e-3f)) << h.pixel(under).transpose();
        h.v.mouse_scroll(-2.f);
        EXPECT_NEAR(h.v.core().camera_zoom, 1.f, 1e-5f);
        for (int i = 0; i < 500; ++i) h.v.mouse_scroll(-1.f);  // zoom stays positive
        EXPECT_GT(h.v.core().camera_zoom, 0.f);
    }
}

TEST(ViewerMouse, TrackballTurnsTheFrontTowardsTheDrag) {
    Headless h(false);
    h.drag(Button::Left, 400, 300, 500, 300);  // from the centre to the right
    const Eigen::Quaternionf& q = h.v.core().trackball_angle;
    // q * Z is where the model's front points after the turn; a positive x means it swung to the
    // right.
    EXPECT_GT((q * Eigen::Vector3f::UnitZ())(0), 0.1f) << "the side facing the viewer moves right";
    EXPECT_NEAR((q * Eigen::Vector3f::UnitY())(1), 1.f, 1e-4f) << "a horizontal drag turns about the vertical";
    EXPECT_TRUE(h.v.core().camera_translation.isZero());

    // Dragging back to the press point undoes the turn.
    h.v.mouse_move(400, 300);
    h.v.mouse_down(Button::Left, 0);
    h.v.mouse_move(450, 300);
    h.v.mouse_move(400, 300);
    h.v.mouse_up(Button::Left, 0);
    EXPECT_TRUE(h.v.core().trackball_angle.isApprox(q, 1e-5f));
}

TEST(ViewerMouse, TwoAxisValuatorKeepsTheModelUpright) {
    Headless h(false);
    h.v.core().set_rotation_type(ViewerCore::ROTATION_TYPE_TWO_AXIS_VALUATOR_FIXED_UP);
    // A quarter of min(w, h) = 150 pixels is a quarter turn.
    h.drag(Button::Left, 400, 300, 550, 300);
    // min(800, 600) = 600 and the drag is 550 - 400 = 150 pixels long, hence pi / 2 about y.
    // Matrices are compared because q and -q are the same rotation but differ as quaternions.
    const Eigen::Matrix3f yaw = Eigen::AngleAxisf(float(M_PI / 2), Eigen::Vector3f::UnitY()).toRotationMatrix();
    EXPECT_TRUE(h.v.core().trackball_angle.toRotationMatrix().isApprox(yaw, 1e-4f));
    h.drag(Button::Left, 400, 300, 400, 340);  // then tilt
    // Turning after a tilt is the telling case. These 70 pixels are 42 degrees; about the screen's
    // vertical they would swing the tilted up axis sideways, so the turn has to be about the
    // model's own up axis.
    h.drag(Button::Left, 400, 300, 470, 300);  // and turn again
    const Eigen::Vector3f up = h.v.core().trackball_angle * Eigen::Vector3f::UnitY();
    EXPECT_NEAR(up(0), 0.f, 1e-4f) << "the model's up axis never rolls sideways";
    EXPECT_GT(up(2), 0.1f) << "dragging down tilts the top towards the viewer";
}

TEST(ViewerMouse, PluginsThenCallbackThenViewer) {
    std::vector<std::string> calls;
    struct Plugin : ViewerPlugin {
        // A local class cannot use the local variables of the function around it, so the log is
        // reached through this pointer.
        std::vector<std::string>* calls = nullptr;
        bool consume = false;
        bool mouse_down(int, int) override {
            calls->push_back("plugin down");
            return consume;
        }
        bool mouse_up(int, int) override {
            calls->push_back("plugin up");
            return false;
        }
        bool mouse_move(int, int) override {
            calls->push_back("plugin move");
            return consume;
        }
    } plugin;
    plugin.calls = &calls;
    Headless h;
    h.v.plugins.push_back(&plugin);
    bool callback_consumes = false;
    std::pair<int, int> press_seen{-1, -1};
    h.v.callback_mouse_down = [&](Viewer& v, int, int) {
        calls.push_back("callback down");
        // Read inside the callback, so the check proves that the press position is stored before
        // the callback runs, not just by the end of mouse_down.
        press_seen = {v.down_mouse_x, v.down_mouse_y};
        return callback_consumes;
    };
    h.v.callback_mouse_up = [&](Viewer&, int, int) {
        calls.push_back("callback up");
        return true;
    };
    h.v.callback_mouse_move = [&](Viewer&, int, int) {
        calls.push_back("callback move");
        return false;
    };

    // Nobody consumes: both see the press (which the viewer has recorded), then the viewer drags.
    h.v.mouse_move(100, 120);
    // The move above has already logged its own calls; they are dropped so that the comparison
    // sees the press alone.
    calls.clear();
    h.v.mouse_down(Button::Right, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"plugin down", "callback down"}));
    EXPECT_EQ(press_seen, std::make_pair(100, 120));
    EXPECT_TRUE(h.v.down);
    // A consumed release still ends the viewer's drag.
    calls.clear();
    h.v.mouse_up(Button::Right, 0);
    EXPECT_EQ(calls, (std::vector<std::string>{"plugin up", "callback up"}));
    EXPECT_FALSE(h.v.down);

    // The plug-in consumes: the callback and the camera see nothing, the press position is still recorded.
    plugin.consume = true;
    const Eigen::Vector3f t = h.v.core().camera_translation;
    h.v.mouse_move(200, 220);
    calls.clear();
    EXPECT_TRUE(h.v.mouse_down(Button::Right, 0));
    EXPECT_EQ(calls, (std::vector<std::string>{"plugin down"}));
    EXPECT_EQ(h.v.down_mouse_x, 200);
    EXPECT_EQ(h.v.down_mouse_y, 220);
    EXPECT_TRUE(h.v.mouse_move(300, 300));
    // The position is tracked even for a consumed move, so a later press starts from where the
    // mouse really is.
    EXPECT_EQ(h.v.current_mouse_x, 300);
    h.v.mouse_up(Button::Right, 0);
    EXPECT_EQ(h.v.core().camera_translation, t);

    // The callback consumes the press: no drag either.
    plugin.consume = false;
    callback_consumes = true;
    // Just the press is consumed here. The moves do get through to the viewer, but with no drag
    // started they leave the camera alone.
    h.drag(Button::Right, 100, 100, 300, 300);
    EXPECT_EQ(h.v.core().camera_translation, t);
}

TEST(ViewerMouse, ImGuiMenuWithoutWindowConsumesNothing) {
    ImGuiMenu menu;
    Headless h;
    h.v.plugins.push_back(&menu);
    h.v.init_plugins();
    EXPECT_EQ(menu.viewer, &h.v);
    EXPECT_FALSE(menu.mouse_down(0, 0));
    EXPECT_FALSE(menu.mouse_move(1, 1));
    EXPECT_FALSE(menu.mouse_scroll(1.f));
    EXPECT_FALSE(menu.key_down(65, 0));
    EXPECT_FALSE(menu.pre_draw());
    EXPECT_FALSE(menu.post_draw());
    menu.draw_labels_window();  // outside a frame: nothing
    EXPECT_FLOAT_EQ(menu.menu_scaling(), 1.f);
    // With the menu in the chain and no window, the events fall through and the drag still pans.
    h.drag(Button::Right, 500, 250, 560, 210);
    EXPECT_FALSE(h.v.core().camera_translation.isZero());
    h.v.shutdown_plugins();
}

TEST(ViewerWindow, LaunchFailsCleanlyWithoutADisplay) {
    // This changes the environment of the whole process, so tests that run later in the same
    // process have no display either.
    unsetenv("DISPLAY");
    unsetenv("WAYLAND_DISPLAY");
    ImGuiMenu menu;
    Viewer v;
    v.plugins.push_back(&menu);
    bool init_called = false;
    v.callback_init = [&](Viewer&) { return init_called = true; };
    testing::internal::CaptureStderr();
    EXPECT_NE(v.launch_init(true, false, "no display", 320, 240), 0);
    // A second attempt after a failed one must fail in the same orderly way.
    EXPECT_NE(v.launch(true, false, "no display", 320, 240), 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("cannot open the window \"no display\""), std::string::npos) << err;
    EXPECT_EQ(v.window, nullptr);
    EXPECT_FALSE(init_called);
    EXPECT_FALSE(v.launch_rendering(false));
    v.launch_shut();  // nothing to shut
}

}  // namespace
}  // namespace veltrim::viewer
