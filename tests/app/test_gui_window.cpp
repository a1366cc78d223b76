// The program's window, opened through GUI::init under Xvfb: frames are read back and checked.
#include "app/GUI.h"
#include "app/Logger.h"
#include "tests/app/TiffFixture.h"
#include "tests/app/ViewerShot.h"
#include "tests/support/LogCapture.h"
#include "tests/platform/viewer/window_scene.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

namespace veltrim {
namespace {

using viewer::test::Image;
using viewer::test::Scene;

TEST(GuiWindow, InitOpensTheWindowAndItsFramesShowTheOverlays) {
    GUI gui;
    int layer = -1, frames = 0;
    bool checked = false;
    int width = 0, height = 0;

    // A layer of our own (after the GUI's four), so that the GUI's per-frame clearing leaves it alone.
    gui.viewer.callback_init = [&](viewer::Viewer& v) {
        const size_t selected = v.selected_data_index;
        layer = v.append_mesh();
        Scene::set_quad(v.data(layer));
        Scene::set_overlays(v.data(layer));
        v.selected_data_index = selected;
        v.core().align_camera_center(Scene::quad_V(), Scene::quad_F());
        return false;
    };
    gui.viewer.callback_post_draw = [&](viewer::Viewer& v) {
        if (++frames < 3) return false;
        if (!checked) {
            checked = true;
            glfwGetWindowSize(v.window, &width, &height);
            int fw = 0, fh = 0;
            glfwGetFramebufferSize(v.window, &fw, &fh);
            const Image img = viewer::test::read_back(fw, fh);
            EXPECT_TRUE(viewer::test::write_png(img, "gui_window.png"));
            viewer::test::expect_scene(img, v.core());
            viewer::test::expect_pick(img, v.core());
            // Beside the quad: the GUI's grey-blue background.
            const Eigen::Vector3f beside = viewer::test::at_world(v.core(), {4.5, 2, 0});
            EXPECT_TRUE(viewer::test::near_color(img.at(beside), viewer::test::rgb255(0.7, 0.7, 0.75), 2))
                << img.at(beside).transpose();
        }
        glfwSetWindowShouldClose(v.window, GLFW_TRUE);
        return false;
    };

    ASSERT_TRUE(gui.init("", "", "", 0, false));
    EXPECT_TRUE(checked) << "no frame was drawn";
    EXPECT_EQ(width, 1600);
    EXPECT_EQ(height, 900);
    EXPECT_EQ(gui.viewer.window, nullptr) << "init returns once the window is closed";

    // The camera and the layers that init set up.
    EXPECT_TRUE(gui.viewer.core().orthographic);
    EXPECT_EQ(gui.viewer.core().rotation_type, viewer::ViewerCore::ROTATION_TYPE_NO_ROTATION);
    ASSERT_EQ(gui.viewer.data_list.size(), 5u);
    EXPECT_EQ(gui.viewer.data().id, 0);
    EXPECT_EQ(gui.viewer.data(gui.pointsDataId).point_size, 6.f);
    EXPECT_TRUE(gui.viewer.data(gui.pointsDataId).show_custom_labels);
    EXPECT_EQ(layer, 4);
}

// Pixels of the 3D view (right of the stage panel, above the Log window) that are not its
// background: the image quad and whatever overlays it carries.
int ImagePixels(const test::Shot& s) {
    int n = 0;
    for (int y = 40; y < 700; y += 2)
        for (int x = 320; x < 1280; x += 2) n += s.is(x, y, 178, 178, 191, 4) ? 0 : 1;
    return n;
}

// The camera buttons of the "Graphics" window (the viewer's own menu) keep the image in view: in
// the 2D camera the program starts with, in stage 1 (where the camera follows the image) and later.
TEST(GuiWindow, SnapCanonicalViewAndCenterObjectLeaveTheImageInView) {
    test::WriteTiff8("camera.tif", test::MakePages(6, 120, 160, [](int, int r, int c) { return 40 + (r + c) % 200; }),
                     "ImageJ=1.53\nimages=6\nslices=6\n");
    for (int stage : {1, 3}) {
        GUI g;
        Logger::init(g.logStream);
        int frame = 0;
        int shown = 0, snapped = 0, away = 0, centred = 0;
        g.viewer.callback_post_draw = [&](viewer::Viewer& v) {
            ++frame;
            viewer::ViewerCore& core = v.core();
            if (frame == 1) g.stage = stage;
            // A rotation left over from another camera type is not the 2D camera's.
            if (frame == 4) core.trackball_angle = Eigen::AngleAxisf(1.f, Eigen::Vector3f::UnitX());
            if (frame == 3) shown = ImagePixels(test::ReadBackBuffer(v));
            if (frame == 5) v.snap_to_canonical_quaternion();
            if (frame == 8) snapped = ImagePixels(test::ReadBackBuffer(v));
            if (frame == 9) {  // the user pans the image out of view and zooms out
                core.camera_translation += Eigen::Vector3f(5000.f, 3000.f, 0.f);
                core.camera_zoom = 0.3f;
            }
            if (frame == 12) away = ImagePixels(test::ReadBackBuffer(v));
            if (frame == 13) v.center_object();
            if (frame == 16) {
                centred = ImagePixels(test::ReadBackBuffer(v));
                glfwSetWindowShouldClose(v.window, GLFW_TRUE);
            }
            return false;
        };
        ASSERT_TRUE(g.init("camera.tif", "", "", 0, false));
        test::DetachLogger();
        EXPECT_GT(shown, 20000) << "stage " << stage << ": no image at first";
        EXPECT_GT(snapped, shown * 9 / 10) << "stage " << stage << ": \"Snap canonical view\" lost the image";
        EXPECT_LT(away, shown / 10) << "stage " << stage << ": the pan did not move the image away";
        EXPECT_GT(centred, shown * 9 / 10) << "stage " << stage << ": \"Center object\" did not bring it back";
    }
}

}  // namespace
}  // namespace veltrim
