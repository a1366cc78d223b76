// The program's window, opened through GUI::init under Xvfb: frames are read back and checked.
#include "app/GUI.h"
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

}  // namespace
}  // namespace veltrim
