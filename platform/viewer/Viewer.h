#pragma once
// The GLFW/OpenGL 3.3 viewer: one window, a list of data layers, one or more camera cores, a list of
// plug-ins and user callbacks. Constructing a Viewer touches neither GLFW nor OpenGL.

#include "platform/viewer/ViewerCore.h"
#include "platform/viewer/ViewerData.h"
#include "platform/viewer/ViewerPlugin.h"

#include <Eigen/Core>

#include <functional>
#include <string>
#include <vector>

struct GLFWwindow;

namespace veltrim::viewer {

class Viewer {
public:
    enum class MouseButton { Left = 0, Middle = 1, Right = 2 };
    enum class MouseMode { None, Rotation, Zoom, Pan, Translation };

    Viewer();
    ~Viewer();
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    // Opens the window, runs the render loop until it is closed, shuts down. Returns 0 on success,
    // EXIT_FAILURE when no window could be created.
    int launch(bool resizable = true, bool fullscreen = false, const std::string& name = "Viewer",
               int width = 0, int height = 0);
    // The same in three steps, for callers (tests) that drive frames themselves.
    int launch_init(bool resizable = true, bool fullscreen = false, const std::string& name = "Viewer",
                    int width = 0, int height = 0);
    // One frame when loop is false; until the window should close otherwise.
    bool launch_rendering(bool loop = true);
    void launch_shut();

    // Plug-ins' init, after the window and context exist.
    void init();
    void init_plugins();
    void shutdown_plugins();

    // Draws one frame into the back buffer: plug-ins' pre_draw, callback_pre_draw, clear, every
    // visible layer through every core, plug-ins' post_draw, callback_post_draw.
    void draw();
    // Window resized to w x h framebuffer pixels.
    void resize(int w, int h);
    void post_resize(int w, int h);

    // Input, as GLFW reports it (positions in window pixels, y down). Each returns true when consumed.
    bool mouse_down(MouseButton button, int modifier);
    bool mouse_up(MouseButton button, int modifier);
    bool mouse_move(int mouse_x, int mouse_y);
    bool mouse_scroll(float delta_y);
    bool key_pressed(unsigned int unicode_key, int modifier);
    bool key_down(int key, int modifier);
    bool key_up(int key, int modifier);

    // Layers. data(-1) is the selected layer; data(id) the layer with that id.
    ViewerData& data(int mesh_id = -1);
    const ViewerData& data(int mesh_id = -1) const;
    // Appends an empty layer, selects it and returns its id.
    int append_mesh(bool visible = true);
    bool erase_mesh(size_t index);
    // Index in data_list of the layer with that id, or -1 (as size_t) when there is none.
    size_t mesh_index(int id) const;

    // Cores. core(0) is the selected core; core(id) the core with that id.
    ViewerCore& core(unsigned core_id = 0);
    const ViewerCore& core(unsigned core_id = 0) const;
    size_t core_index(int id) const;

    // Content scale of the window (1 without a window).
    float highdpi() const;

    // Snaps the trackball rotation to the nearest canonical view.
    void snap_to_canonical_quaternion();

    GLFWwindow* window = nullptr;

    std::vector<ViewerData> data_list;
    size_t selected_data_index = 0;
    int next_data_id = 1;

    std::vector<ViewerCore> core_list;
    size_t selected_core_index = 0;
    int next_core_id = 2;

    std::vector<ViewerPlugin*> plugins;

    // Mouse state (window pixels, y down).
    int current_mouse_x = 0;
    int current_mouse_y = 0;
    int down_mouse_x = 0;
    int down_mouse_y = 0;
    float down_mouse_z = 0.f;
    bool down = false;
    MouseMode mouse_mode = MouseMode::None;
    float scroll_position = 0.f;
    Eigen::Vector3f down_translation{0.f, 0.f, 0.f};
    Eigen::Quaternionf down_rotation = Eigen::Quaternionf::Identity();

    // Frames per second cap of the render loop (0: as fast as the swap allows).
    double max_fps = 60.0;

    // User callbacks; returning true consumes the event.
    std::function<bool(Viewer&)> callback_init;
    std::function<bool(Viewer&)> callback_pre_draw;
    std::function<bool(Viewer&)> callback_post_draw;
    std::function<bool(Viewer&, int button, int modifier)> callback_mouse_down;
    std::function<bool(Viewer&, int button, int modifier)> callback_mouse_up;
    std::function<bool(Viewer&, int mouse_x, int mouse_y)> callback_mouse_move;
    std::function<bool(Viewer&, float delta_y)> callback_mouse_scroll;
    std::function<bool(Viewer&, unsigned int key, int modifiers)> callback_key_pressed;
    std::function<bool(Viewer&, int key, int modifiers)> callback_key_down;
    std::function<bool(Viewer&, int key, int modifiers)> callback_key_up;
};

}  // namespace veltrim::viewer
