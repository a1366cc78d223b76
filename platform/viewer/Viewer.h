#pragma once
// The GLFW/OpenGL 3.3 viewer: one window, a list of data layers, one or more camera cores, a list of
// plug-ins and user callbacks. Constructing a Viewer touches neither GLFW nor OpenGL; the mouse and
// resize handlers work without a window too (they only move the camera).
//
// Every event goes to the plug-ins in list order first (one returning true consumes it), then to the
// user callback (true consumes it), then to the viewer's own handling: left drag rotates (trackball or
// two-axis valuator; pans in the 2D mode without rotation), right or middle drag pans, scrolling zooms
// about the point under the mouse. A release always ends the viewer's own drag.
// GLFW is initialised with the first window and terminated when the process exits.

#include "platform/viewer/ViewerCore.h"
#include "platform/viewer/ViewerData.h"
#include "platform/viewer/ViewerPlugin.h"

#include <Eigen/Core>

#include <atomic>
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
    // EXIT_FAILURE (with a message on standard error) when no window could be created, e.g. without a
    // display. width or height 0: 1280 x 800.
    int launch(bool resizable = true, bool fullscreen = false, const std::string& name = "Viewer",
               int width = 0, int height = 0);
    // The same in three steps, for callers (tests) that drive frames themselves.
    int launch_init(bool resizable = true, bool fullscreen = false, const std::string& name = "Viewer",
                    int width = 0, int height = 0);
    // One frame (draw, swap, poll events) when loop is false; until the window should close otherwise,
    // at most max_fps frames per second. The loop draws while something happens (input, a resize, a
    // post_redraw) and kSettleFrames frames after it, then draws nothing until the next one, waiting
    // for events at most idle_timeout seconds at a time. Every frame is drawn when always_redraw is
    // set or a callback_pre_draw or callback_post_draw is installed (they may change the scene in
    // any frame). Returns whether the window stays open.
    bool launch_rendering(bool loop = true);
    // Shuts the plug-ins down, frees the layers' GPU buffers, closes the window.
    void launch_shut();
    // Asks the render loop to end as the window's close button does; callable from any thread, also
    // before the window opens (the loop then ends before its first frame).
    void request_close();
    bool close_requested() const { return close_requested_.load(); }
    // Whether launch (or launch_init) has been called: from then on request_close ends the window
    // loop. Callable from any thread.
    bool launched() const { return launched_.load(); }
    // Asks for a frame soon (something changed that no window event tells); callable from any thread.
    void post_redraw();

    // Plug-ins' init, then callback_init, after the window and context exist.
    void init();
    void init_plugins();
    void shutdown_plugins();

    // Draws one frame into the back buffer: plug-ins' pre_draw, callback_pre_draw, clear, every
    // visible layer through every core, plug-ins' post_draw, callback_post_draw.
    void draw();
    // Window resized to w x h framebuffer pixels: the viewports follow (one core fills the window,
    // several keep their proportions), then post_resize. Sizes of 0 (minimised) are ignored.
    void resize(int w, int h);
    void post_resize(int w, int h);

    // Input (positions in framebuffer pixels from the top-left corner of the window, y down). Each returns
    // true when a plug-in, the callback or the viewer handled it. The GLFW callbacks of the window call
    // these; button is a MouseButton, modifier GLFW's modifier bits.
    bool mouse_down(MouseButton button, int modifier);
    bool mouse_up(MouseButton button, int modifier);
    bool mouse_move(int mouse_x, int mouse_y);
    bool mouse_scroll(float delta_y);
    bool key_pressed(unsigned int unicode_key, int modifier);
    bool key_down(int key, int modifier);
    bool key_up(int key, int modifier);

    // Layers. data(-1) is the selected layer; data(id) the layer with that id (std::out_of_range when
    // there is none).
    ViewerData& data(int mesh_id = -1);
    const ViewerData& data(int mesh_id = -1) const;
    // Appends an empty layer, selects it and returns its id.
    int append_mesh(bool visible = true);
    // Removes the layer at that index of data_list (freeing its GPU buffers); the last layer stays.
    bool erase_mesh(size_t index);
    // Index in data_list of the layer with that id, or -1 (as size_t) when there is none.
    size_t mesh_index(int id) const;

    // Cores. core(0) is the selected core; core(id) the core with that id.
    ViewerCore& core(unsigned core_id = 0);
    const ViewerCore& core(unsigned core_id = 0) const;
    size_t core_index(int id) const;

    // Content scale of the window (1 without a window).
    float highdpi() const;
    // Framebuffer pixels per window (screen) coordinate unit (1 without a window).
    float pixel_ratio() const;

    // Snaps the trackball rotation to the nearest canonical view; in the 2D camera (no rotation) the
    // rotation stays the identity.
    void snap_to_canonical_quaternion();
    // Fits the selected core's camera to the selected layer (its mesh, else its points) and drops the
    // user's zoom and pan, so the layer fills the view; nothing happens for an empty layer.
    void center_object();

    GLFWwindow* window = nullptr;

    std::vector<ViewerData> data_list;
    size_t selected_data_index = 0;
    int next_data_id = 1;

    std::vector<ViewerCore> core_list;
    size_t selected_core_index = 0;
    int next_core_id = 2;

    // Not owned; each must outlive the window (launch_shut calls their shutdown).
    std::vector<ViewerPlugin*> plugins;

    // Mouse state (framebuffer pixels, y down); down_mouse_* is recorded at every press before anyone
    // sees it.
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
    bool mouse_in_window = true;

    // Frames per second cap of the render loop (0: as fast as the swap allows).
    double max_fps = 60.0;
    // Idle render loop: the longest single wait for an event (s), and whether to draw every frame.
    double idle_timeout = 0.5;
    bool always_redraw = false;
    // Frames drawn after the last event: Dear ImGui settles clicks, hovers and window sizes over a
    // couple of frames.
    static constexpr int kSettleFrames = 3;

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

private:
    void set_viewports(int w, int h);
    // Window y (down) of a mouse position -> y up from the bottom of the framebuffer.
    float flip_y(float mouse_y) const;
    void install_callbacks();
    void close_window();

    int framebuffer_width_ = 0, framebuffer_height_ = 0;
    std::atomic<bool> close_requested_{false};
    std::atomic<bool> launched_{false};
    std::atomic<bool> redraw_requested_{false};
    bool events_seen_ = false;  // set by the window's event callbacks
};

}  // namespace veltrim::viewer
