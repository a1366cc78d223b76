/*
 * Opens a window, runs its render loop and turns its input into camera moves. launch_init creates
 * the window and its context, launch_rendering draws frames, and launch_shut shuts the plug-ins
 * down before the context goes. The GLFW callbacks find the Viewer through the window's user
 * pointer, set events_seen_ and forward to the public input handlers. A press saves the mouse
 * position and camera state in the down fields, and each later move computes the camera afresh
 * from that saved state. The loop chooses between drawing and waiting by events_seen_,
 * redraw_requested_ and close_requested_; the last two are atomic because other threads may set
 * them.
 */
#include "platform/viewer/Viewer.h"

#include "platform/viewer/MeshGL.h"
#include "platform/viewer/camera_matrices.h"
#include "platform/viewer/canonical_view.h"
#include "platform/viewer/mouse_rotation.h"
#include "platform/viewer/opengl.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>

namespace veltrim::viewer {

namespace {

// GLFW is initialised with the first window and stays so until the process ends: its display
// connection outlives every window, so an X server that resets when its last client leaves (Xvfb's
// default) is never left without one between two windows.
std::atomic<bool> glfw_ready{false};
// Latest message from glfw_error, kept so that launch_init can name the reason when GLFW or the
// window fails.
std::string last_glfw_error;

// A failed glfwInit leaves glfw_ready false, so the next launch tries again. After a success the
// early return keeps the exit handler from being registered twice.
bool ensure_glfw() {
    if (glfw_ready) return true;
    if (!glfwInit()) return false;
    glfw_ready = true;
    // A Viewer with static storage may be destroyed after this handler has run. Clearing
    // glfw_ready tells close_window that the window handle is dead by then.
    std::atexit([] {
        glfwTerminate();
        glfw_ready = false;
    });
    return true;
}

// The null check matters because building a std::string from a null pointer is undefined
// behaviour.
void glfw_error(int code, const char* description) {
    last_glfw_error = description ? description : "";
    std::cerr << "GLFW error " << code << ": " << last_glfw_error << std::endl;
}

Viewer* viewer_of(GLFWwindow* w) { return static_cast<Viewer*>(glfwGetWindowUserPointer(w)); }

// Limits for mouse_scroll. The zoom is changed by multiplication, so it has to stay above zero and
// finite to remain reversible.
constexpr float kMinZoom = 1e-3f, kMaxZoom = 1e4f;

}  // namespace

// Starts with one layer (id 0) and one core (id 1), matching next_data_id = 1 and next_core_id =
// 2. Core ids start at 1 because core(0) means the selected core.
Viewer::Viewer() {
    data_list.resize(1);
    data_list[0].id = 0;
    core_list.resize(1);
    core_list[0].id = 1;
}

// Plug-ins are not called here: they may be gone already. launch_shut is the orderly way out.
Viewer::~Viewer() { close_window(); }

// When launch_init fails, neither the loop nor the plug-ins' shutdown runs.
int Viewer::launch(bool resizable, bool fullscreen, const std::string& name, int width, int height) {
    if (launch_init(resizable, fullscreen, name, width, height) != 0) return EXIT_FAILURE;
    launch_rendering(true);
    launch_shut();
    return 0;
}

int Viewer::launch_init(bool resizable, bool fullscreen, const std::string& name, int width, int height) {
    // Set before anything can fail, so launched() is true even when no window opens.
    launched_ = true;
    if (window) {
        std::cerr << "Viewer: the window \"" << name << "\" cannot be opened: this viewer has a window already"
                  << std::endl;
        return EXIT_FAILURE;
    }
    // GLFW allows this before glfwInit, and it has to come first so that the reason for a failed
    // initialisation is recorded.
    glfwSetErrorCallback(glfw_error);
    if (!ensure_glfw()) {
        std::cerr << "Viewer: cannot open the window \"" << name << "\": no display (GLFW: " << last_glfw_error
                  << ")" << std::endl;
        return EXIT_FAILURE;
    }
    // Hints persist inside GLFW from one window to the next, so they are reset before this
    // window's own are set.
    glfwDefaultWindowHints();
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    // macOS gives out core contexts of this version only when they are forward compatible.
    glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
    glfwWindowHint(GLFW_SAMPLES, 4);
    glfwWindowHint(GLFW_RESIZABLE, resizable ? GLFW_TRUE : GLFW_FALSE);
    // One unusable dimension replaces both: 1920 x 0 opens as 1280 x 800, not 1920 x 800.
    if (width <= 0 || height <= 0) {
        width = 1280;
        height = 800;
    }
    GLFWmonitor* monitor = nullptr;
    // Takes the monitor's current video mode, so its resolution does not change. Without a primary
    // monitor, monitor stays null and a normal window of the requested size opens.
    if (fullscreen) {
        monitor = glfwGetPrimaryMonitor();
        if (const GLFWvidmode* mode = monitor ? glfwGetVideoMode(monitor) : nullptr) {
            width = mode->width;
            height = mode->height;
        }
    }
    window = glfwCreateWindow(width, height, name.c_str(), monitor, nullptr);
    if (!window) {  // no multisampled framebuffer: do without
        // The other hints are still in force, so the second attempt differs in the sample count
        // alone.
        glfwWindowHint(GLFW_SAMPLES, 0);
        window = glfwCreateWindow(width, height, name.c_str(), monitor, nullptr);
    }
    if (!window) {
        std::cerr << "Viewer: cannot open the window \"" << name << "\" with an OpenGL 3.3 core context (GLFW: "
                  << last_glfw_error << ")" << std::endl;
        return EXIT_FAILURE;
    }
    glfwMakeContextCurrent(window);
    glfwSwapInterval(1);
    // Has to precede install_callbacks: each callback dereferences the pointer that viewer_of
    // reads from here.
    glfwSetWindowUserPointer(window, this);
    install_callbacks();

    // The cursor callback reports movements only. Without this query, a click or scroll before the
    // first movement would act at (0, 0). GLFW reports screen coordinates, so with a ratio of 2 a
    // cursor at 400.3 becomes pixel 801.
    double cx = 0, cy = 0;
    glfwGetCursorPos(window, &cx, &cy);
    const float ratio = pixel_ratio();
    current_mouse_x = static_cast<int>(std::lround(cx * ratio));
    current_mouse_y = static_cast<int>(std::lround(cy * ratio));

    int fw = 0, fh = 0;
    glfwGetFramebufferSize(window, &fw, &fh);
    // Viewports are set before init so that plug-ins and callback_init find them valid. The resize
    // after init then tells the plug-ins the size. If callback_init has added cores, that second
    // pass scales by 1 and keeps their layout.
    set_viewports(fw, fh);
    init();
    resize(fw, fh);
    return 0;
}

// GLFW takes plain function pointers, so these lambdas capture nothing and fetch the viewer from
// the window. Setting events_seen_ is what keeps launch_rendering drawing; a callback that skipped
// it could leave its effect off the screen while the loop is idle.
void Viewer::install_callbacks() {
    glfwSetFramebufferSizeCallback(window, [](GLFWwindow* w, int width, int height) {
        viewer_of(w)->events_seen_ = true;
        viewer_of(w)->resize(width, height);
    });
    glfwSetWindowRefreshCallback(window, [](GLFWwindow* w) { viewer_of(w)->events_seen_ = true; });
    glfwSetWindowFocusCallback(window, [](GLFWwindow* w, int) { viewer_of(w)->events_seen_ = true; });
    glfwSetCursorPosCallback(window, [](GLFWwindow* w, double x, double y) {
        Viewer* v = viewer_of(w);
        v->events_seen_ = true;
        const float ratio = v->pixel_ratio();
        v->mouse_move(static_cast<int>(std::lround(x * ratio)), static_cast<int>(std::lround(y * ratio)));
    });
    glfwSetCursorEnterCallback(window, [](GLFWwindow* w, int entered) {
        viewer_of(w)->events_seen_ = true;
        viewer_of(w)->mouse_in_window = entered == GLFW_TRUE;
    });
    glfwSetMouseButtonCallback(window, [](GLFWwindow* w, int button, int action, int mods) {
        MouseButton b;
        switch (button) {
            case GLFW_MOUSE_BUTTON_LEFT: b = MouseButton::Left; break;
            case GLFW_MOUSE_BUTTON_RIGHT: b = MouseButton::Right; break;
            case GLFW_MOUSE_BUTTON_MIDDLE: b = MouseButton::Middle; break;
            // Extra mouse buttons are dropped before events_seen_ is set, so they cause no redraw.
            default: return;
        }
        viewer_of(w)->events_seen_ = true;
        if (action == GLFW_PRESS) {
            viewer_of(w)->mouse_down(b, mods);
        } else if (action == GLFW_RELEASE) {
            viewer_of(w)->mouse_up(b, mods);
        }
    });
    glfwSetScrollCallback(window, [](GLFWwindow* w, double /*dx*/, double dy) {
        viewer_of(w)->events_seen_ = true;
        viewer_of(w)->mouse_scroll(static_cast<float>(dy));
    });
    glfwSetKeyCallback(window, [](GLFWwindow* w, int key, int /*scancode*/, int action, int mods) {
        viewer_of(w)->events_seen_ = true;
        // A held key arrives as repeated key_down calls, followed by a single key_up.
        if (action == GLFW_PRESS || action == GLFW_REPEAT) {
            viewer_of(w)->key_down(key, mods);
        } else if (action == GLFW_RELEASE) {
            viewer_of(w)->key_up(key, mods);
        }
    });
    glfwSetCharCallback(window, [](GLFWwindow* w, unsigned int codepoint) {
        viewer_of(w)->events_seen_ = true;
        // GLFW's character callback carries no modifier bits, hence the 0.
        viewer_of(w)->key_pressed(codepoint, 0);
    });
}

// Each pass draws, swaps and polls, then decides whether the next pass draws at once or waits.
// With loop false it leaves right after the poll, with no frame cap and no waiting.
bool Viewer::launch_rendering(bool loop) {
    if (!window) return false;
    int settle = kSettleFrames;
    while (!glfwWindowShouldClose(window)) {
        if (close_requested_) {
            glfwSetWindowShouldClose(window, GLFW_TRUE);
            break;
        }
        const auto start = std::chrono::steady_clock::now();
        // Cleared before drawing rather than after polling, so that events from this frame's poll
        // survive until the check below.
        events_seen_ = false;
        glfwMakeContextCurrent(window);
        draw();
        glfwSwapBuffers(window);
        glfwPollEvents();
        if (!loop) break;
        if (max_fps > 0) {
            // At 60 fps a frame lasts about 16.7 ms; if drawing, swapping and polling took 5 ms,
            // the thread sleeps for the remaining 11.7 ms.
            const auto frame = std::chrono::duration<double>(1.0 / max_fps);
            const auto spent = std::chrono::steady_clock::now() - start;
            if (spent < frame) std::this_thread::sleep_for(frame - spent);
        }
        // Events seen while this frame was drawn (its own poll included) need the next frames.
        // A pre- or post-draw callback may change the scene in every frame: all frames are drawn then.
        const bool every = always_redraw || callback_pre_draw || callback_post_draw;
        // exchange takes the request and clears it in one step, so a post_redraw arriving from
        // another thread in between is not lost. When events_seen_ is already true the request is
        // left pending, which costs at most a few extra frames.
        if (events_seen_ || redraw_requested_.exchange(false) || every)
            settle = kSettleFrames;
        else if (settle > 0)
            --settle;
        // With kSettleFrames = 3, three quiet frames count settle down 2, 1, 0, and the loop goes
        // idle after the third.
        if (settle == 0) {
            // Idle: nothing is drawn until an event or a post_redraw (the timeout only looks for a
            // close request that could not wake the wait).
            while (!events_seen_ && !redraw_requested_.exchange(false) && !close_requested_ &&
                   !glfwWindowShouldClose(window))
                glfwWaitEventsTimeout(idle_timeout);
            // The next pass clears events_seen_, and the wait has consumed any redraw request, so
            // this counter is what carries the wake-up forward. Left at 0, it would allow a single
            // frame before idling again.
            settle = kSettleFrames;
        }
    }
    return !glfwWindowShouldClose(window);
}

void Viewer::request_close() {
    // The flag is set before the event is posted, so a loop woken by the event finds it.
    // glfwPostEmptyEvent may be called from any thread once GLFW is initialised.
    close_requested_ = true;
    if (glfw_ready) glfwPostEmptyEvent();  // wakes a loop that waits for events
}

void Viewer::post_redraw() {
    redraw_requested_ = true;
    if (glfw_ready) glfwPostEmptyEvent();
}

// The plug-ins shut down while the context still exists and is current, so they can release their
// own GL objects. A second call finds window null and does not shut them down again.
void Viewer::launch_shut() {
    if (!window) return;
    glfwMakeContextCurrent(window);
    shutdown_plugins();
    close_window();
}

void Viewer::close_window() {
    if (!window) return;
    if (!glfw_ready) {  // GLFW was terminated at exit and took the window and its context with it
        for (ViewerData& d : data_list) {
            // The GL objects died with the context, and MeshGL's destructor makes no GL call, so
            // deleting the object is enough. Marking everything dirty records that nothing is on
            // the GPU any more.
            delete d.gl;
            d.gl = nullptr;
            d.dirty = ViewerData::DIRTY_ALL;
        }
        window = nullptr;
        return;
    }
    // The layers' GL objects have to be released in their own context, and before
    // glfwDestroyWindow takes it away.
    glfwMakeContextCurrent(window);
    for (ViewerData& d : data_list) d.free_gl();
    glfwDestroyWindow(window);
    window = nullptr;
}

void Viewer::init() {
    init_plugins();
    if (callback_init) callback_init(*this);
}

void Viewer::init_plugins() {
    for (ViewerPlugin* p : plugins) p->init(this);
}

void Viewer::shutdown_plugins() {
    for (ViewerPlugin* p : plugins) p->shutdown();
}

// A plug-in returning true from pre_draw or post_draw stops the plug-ins after it, but not the
// user callback or the drawing of the layers.
void Viewer::draw() {
    for (ViewerPlugin* p : plugins)
        if (p->pre_draw()) break;
    if (callback_pre_draw) callback_pre_draw(*this);

    // Clearing is a separate pass, so no core is cleared after another has already drawn.
    for (ViewerCore& c : core_list) c.clear_framebuffers();
    for (ViewerCore& c : core_list) {
        c.update_matrices();
        for (ViewerData& d : data_list)
            if (d.is_visible) c.draw(d, false);
    }

    for (ViewerPlugin* p : plugins)
        if (p->post_draw()) break;
    if (callback_post_draw) callback_post_draw(*this);
}

// Going from 1280 x 800 to 640 x 800 gives sx = 0.5 and sy = 1, so a right-half viewport (640, 0,
// 640, 800) becomes (320, 0, 320, 800). With no earlier size there is nothing to scale from, and
// every core gets the full area.
void Viewer::set_viewports(int w, int h) {
    if (core_list.size() == 1 || framebuffer_width_ <= 0 || framebuffer_height_ <= 0) {
        for (ViewerCore& c : core_list) c.viewport << 0.f, 0.f, static_cast<float>(w), static_cast<float>(h);
    } else {
        const float sx = static_cast<float>(w) / static_cast<float>(framebuffer_width_);
        const float sy = static_cast<float>(h) / static_cast<float>(framebuffer_height_);
        for (ViewerCore& c : core_list) c.viewport = c.viewport.cwiseProduct(Eigen::Vector4f(sx, sy, sx, sy));
    }
    framebuffer_width_ = w;
    framebuffer_height_ = h;
}

void Viewer::resize(int w, int h) {
    // Scaling by a zero size would collapse several viewports to nothing, and their proportions
    // could not be recovered on restore.
    if (w <= 0 || h <= 0) return;
    set_viewports(w, h);
    post_resize(w, h);
}

void Viewer::post_resize(int w, int h) {
    for (ViewerPlugin* p : plugins) p->post_resize(w, h);
}

// With a framebuffer height of 800, a mouse y of 200 becomes 600. Before any size is known, the
// top edge of the selected core's viewport stands in for the window's height.
float Viewer::flip_y(float mouse_y) const {
    if (framebuffer_height_ > 0) return static_cast<float>(framebuffer_height_) - mouse_y;
    const ViewerCore& c = core();
    return c.viewport(1) + c.viewport(3) - mouse_y;
}

bool Viewer::mouse_down(MouseButton button, int modifier) {
    down_mouse_x = current_mouse_x;
    down_mouse_y = current_mouse_y;
    for (ViewerPlugin* p : plugins)
        if (p->mouse_down(static_cast<int>(button), modifier)) return true;
    if (callback_mouse_down && callback_mouse_down(*this, static_cast<int>(button), modifier)) return true;

    // The core under the mouse takes the drag.
    const float x = static_cast<float>(current_mouse_x), y = flip_y(static_cast<float>(current_mouse_y));
    for (size_t i = 0; i < core_list.size(); ++i) {
        const Eigen::Vector4f& vp = core_list[i].viewport;
        // The upper bounds are exclusive, so x = 640 between viewports 0 to 640 and 640 to 1280
        // belongs to the right one. If no viewport contains the mouse, the selected core stays as
        // it was.
        if (x >= vp(0) && x < vp(0) + vp(2) && y >= vp(1) && y < vp(1) + vp(3)) {
            selected_core_index = i;
            break;
        }
    }
    ViewerCore& c = core();
    c.update_matrices();
    // A press consumed by a plug-in or the callback returns before this, so the moves that follow
    // it leave the camera alone. Pressing a second button mid-drag restarts the drag from the
    // current position and camera.
    down = true;
    down_translation = c.camera_translation;
    down_rotation = c.trackball_angle;
    // Depth of the rotation centre: pans move the points at that depth with the mouse.
    down_mouse_z = c.project(-(c.camera_translation + c.camera_base_translation))(2);
    switch (button) {
        case MouseButton::Left:
            mouse_mode = c.rotation_type == ViewerCore::ROTATION_TYPE_NO_ROTATION ? MouseMode::Translation
                                                                                 : MouseMode::Rotation;
            break;
        case MouseButton::Middle:
        case MouseButton::Right: mouse_mode = MouseMode::Translation; break;
    }
    return true;
}

bool Viewer::mouse_up(MouseButton button, int modifier) {
    // Cleared before the plug-ins are asked, so a consumed release cannot leave the camera stuck
    // to the mouse. Releasing any button ends the drag, whichever one began it.
    const bool was_dragging = down;
    down = false;
    mouse_mode = MouseMode::None;
    for (ViewerPlugin* p : plugins)
        if (p->mouse_up(static_cast<int>(button), modifier)) return true;
    if (callback_mouse_up && callback_mouse_up(*this, static_cast<int>(button), modifier)) return true;
    return was_dragging;
}

bool Viewer::mouse_move(int mouse_x, int mouse_y) {
    current_mouse_x = mouse_x;
    current_mouse_y = mouse_y;
    for (ViewerPlugin* p : plugins)
        if (p->mouse_move(mouse_x, mouse_y)) return true;
    if (callback_mouse_move && callback_mouse_move(*this, mouse_x, mouse_y)) return true;
    if (!down) return false;

    ViewerCore& c = core();
    c.update_matrices();
    const Eigen::Vector4f& vp = c.viewport;
    switch (mouse_mode) {
        case MouseMode::Rotation: {
            // An eye-space rotation q about the rotation centre is L^T q L in the model (L: look-at rotation).
            const Eigen::Matrix3f L = look_at(c.camera_eye, c.camera_center, c.camera_up).topLeftCorner<3, 3>();
            // Viewports measure y up from the bottom, while the mouse measures it down from the
            // top. top is the viewport's upper edge in mouse terms: with a height of 800, a
            // viewport at y = 0 and 400 high gives 800 - 400 = 400.
            const float fb_h = framebuffer_height_ > 0 ? static_cast<float>(framebuffer_height_) : vp(1) + vp(3);
            const float top = fb_h - (vp(1) + vp(3));
            const float dx = static_cast<float>(down_mouse_x), dy = static_cast<float>(down_mouse_y);
            const float mx = static_cast<float>(mouse_x), my = static_cast<float>(mouse_y);
            Eigen::Matrix3f q_eye;
            Eigen::Quaternionf yaw_model = Eigen::Quaternionf::Identity();
            if (c.rotation_type == ViewerCore::ROTATION_TYPE_TWO_AXIS_VALUATOR_FIXED_UP) {
                float yaw = 0, pitch = 0;
                two_axis_angles(vp(2), vp(3), dx, dy, mx, my, yaw, pitch);
                q_eye = Eigen::AngleAxisf(pitch, Eigen::Vector3f::UnitX()).toRotationMatrix();
                // Multiplied on the right below, so the yaw is applied to the model before the
                // rotation saved at the press, whereas the pitch on the left turns about the
                // screen's horizontal axis.
                yaw_model = Eigen::AngleAxisf(yaw, Eigen::Vector3f::UnitY());  // about the model's fixed up axis
            } else {
                q_eye = arcball_rotation(vp(0), top, vp(2), vp(3), dx, dy, mx, my).toRotationMatrix();
            }
            const Eigen::Quaternionf q_model(Eigen::Matrix3f(L.transpose() * q_eye * L));
            // Built from down_rotation, not from the latest angle, so returning the mouse to the
            // press position restores the original view. Normalising stops rounding errors from
            // growing from one drag to the next.
            c.trackball_angle = (q_model * down_rotation * yaw_model).normalized();
            break;
        }
        case MouseMode::Translation:
        case MouseMode::Pan: {
            const Eigen::Vector3f p1 =
                c.unproject({static_cast<float>(mouse_x), flip_y(static_cast<float>(mouse_y)), down_mouse_z});
            const Eigen::Vector3f p0 =
                c.unproject({static_cast<float>(down_mouse_x), flip_y(static_cast<float>(down_mouse_y)), down_mouse_z});
            // Both points are unprojected with the same matrices and depth, so their difference is
            // the whole travel since the press, and it is added to the translation saved then. A
            // non-finite result is dropped because the camera would otherwise keep it.
            if ((p1 - p0).allFinite()) c.camera_translation = down_translation + (p1 - p0);
            break;
        }
        case MouseMode::Zoom:
        case MouseMode::None: break;
    }
    return true;
}

bool Viewer::mouse_scroll(float delta_y) {
    // Accumulated before the plug-ins are asked, so it includes scrolling that they consume.
    scroll_position += delta_y;
    for (ViewerPlugin* p : plugins)
        if (p->mouse_scroll(delta_y)) return true;
    if (callback_mouse_scroll && callback_mouse_scroll(*this, delta_y)) return true;
    // Sideways scrolling arrives here as 0, because the scroll callback passes on the vertical
    // offset alone. It counts as not handled.
    if (delta_y == 0.f) return false;

    // Zoom about the point under the mouse, at the depth of the rotation centre.
    ViewerCore& c = core();
    c.update_matrices();
    const Eigen::Vector3f win_xy(static_cast<float>(current_mouse_x), flip_y(static_cast<float>(current_mouse_y)), 0.f);
    const float z = c.project(-(c.camera_translation + c.camera_base_translation))(2);
    const Eigen::Vector3f before = c.unproject({win_xy(0), win_xy(1), z});
    // Each unit of scrolling multiplies the zoom by 1.1, and a unit back divides by it, so 1 goes
    // to 1.1 and returns to 1.
    c.camera_zoom = std::clamp(c.camera_zoom * std::pow(1.1f, delta_y), kMinZoom, kMaxZoom);
    // The second unproject has to see the new zoom. Shifting by after - before then puts the point
    // that was under the mouse back there.
    c.update_matrices();
    const Eigen::Vector3f after = c.unproject({win_xy(0), win_xy(1), z});
    if ((after - before).allFinite()) c.camera_translation += after - before;
    return true;
}

bool Viewer::key_pressed(unsigned int unicode_key, int modifier) {
    for (ViewerPlugin* p : plugins)
        if (p->key_pressed(unicode_key, modifier)) return true;
    // The viewer has no keys of its own, so an unconsumed key returns false. The callback is
    // tested first because calling an empty std::function throws; key_down and key_up do the same.
    return callback_key_pressed && callback_key_pressed(*this, unicode_key, modifier);
}

bool Viewer::key_down(int key, int modifier) {
    for (ViewerPlugin* p : plugins)
        if (p->key_down(key, modifier)) return true;
    return callback_key_down && callback_key_down(*this, key, modifier);
}

bool Viewer::key_up(int key, int modifier) {
    for (ViewerPlugin* p : plugins)
        if (p->key_up(key, modifier)) return true;
    return callback_key_up && callback_key_up(*this, key, modifier);
}

// Any negative id means the selected layer. An unknown id makes mesh_index return the largest
// size_t, which at() rejects by throwing.
ViewerData& Viewer::data(int mesh_id) {
    const size_t i = mesh_id < 0 ? selected_data_index : mesh_index(mesh_id);
    return data_list.at(i);
}

const ViewerData& Viewer::data(int mesh_id) const {
    const size_t i = mesh_id < 0 ? selected_data_index : mesh_index(mesh_id);
    return data_list.at(i);
}

int Viewer::append_mesh(bool visible) {
    // Growing the vector can move its elements, so references obtained from data() earlier must
    // not be used after this call.
    data_list.emplace_back();
    selected_data_index = data_list.size() - 1;
    // Ids come from a counter that erase_mesh does not wind back, so an erased layer's id is not
    // handed out again here.
    data_list.back().id = next_data_id++;
    data_list.back().is_visible = visible;
    return data_list.back().id;
}

bool Viewer::erase_mesh(size_t index) {
    if (index >= data_list.size() || data_list.size() <= 1) return false;
    if (window) glfwMakeContextCurrent(window);
    data_list[index].free_gl();
    data_list.erase(data_list.begin() + static_cast<std::ptrdiff_t>(index));
    // With layer 2 selected, erasing index 1 moves the selection to 1, which is still the same
    // layer. Erasing the selected layer selects the one before it, or the new first layer when
    // index 0 was erased.
    if (selected_data_index >= index && selected_data_index > 0) --selected_data_index;
    return true;
}

size_t Viewer::mesh_index(int id) const {
    for (size_t i = 0; i < data_list.size(); ++i)
        if (data_list[i].id == id) return i;
    return static_cast<size_t>(-1);
}

// Works as data() does, with 0 in place of a negative id; an unknown id throws std::out_of_range.
ViewerCore& Viewer::core(unsigned core_id) {
    const size_t i = core_id == 0 ? selected_core_index : core_index(static_cast<int>(core_id));
    return core_list.at(i);
}

const ViewerCore& Viewer::core(unsigned core_id) const {
    const size_t i = core_id == 0 ? selected_core_index : core_index(static_cast<int>(core_id));
    return core_list.at(i);
}

size_t Viewer::core_index(int id) const {
    for (size_t i = 0; i < core_list.size(); ++i)
        if (static_cast<int>(core_list[i].id) == id) return i;
    return static_cast<size_t>(-1);
}

// Averages the two axes, so scales of 1 and 1.5 give 1.25. This can differ from pixel_ratio: on
// Windows a 150 % display has a content scale of 1.5, while window coordinates are already pixels.
float Viewer::highdpi() const {
    if (!window) return 1.f;
    float sx = 1.f, sy = 1.f;
    glfwGetWindowContentScale(window, &sx, &sy);
    const float s = 0.5f * (sx + sy);
    return s > 0.f ? s : 1.f;
}

float Viewer::pixel_ratio() const {
    if (!window) return 1.f;
    int ww = 0, wh = 0, fw = 0, fh = 0;
    glfwGetWindowSize(window, &ww, &wh);
    glfwGetFramebufferSize(window, &fw, &fh);
    // A minimised window can report a size of 0, in which case 1 avoids a division by zero.
    return ww > 0 && fw > 0 ? static_cast<float>(fw) / static_cast<float>(ww) : 1.f;
}

void Viewer::center_object() {
    ViewerCore& c = core();
    const ViewerData& d = data();
    if (d.V.rows() > 0) {
        c.align_camera_center(d.V, d.F);
    } else if (d.points.rows() > 0) {
        // The first three columns hold the position; the columns after them must not enter the
        // fit.
        c.align_camera_center(d.points.leftCols(3));
    } else {
        return;
    }
    // The fit sets the base zoom and shift; the user's own zoom and pan would keep the object where
    // they put it.
    c.camera_zoom = 1.f;
    // An empty layer returns above, before the user's zoom and pan are touched.
    c.camera_translation.setZero();
}

void Viewer::snap_to_canonical_quaternion() {
    ViewerCore& c = core();
    // The 2D camera has no rotation to snap: it keeps looking straight at the xy-plane.
    if (c.rotation_type == ViewerCore::ROTATION_TYPE_NO_ROTATION) {
        c.trackball_angle = Eigen::Quaternionf::Identity();
        return;
    }
    c.trackball_angle = snap_to_canonical_view(c.trackball_angle);
}

}  // namespace veltrim::viewer
