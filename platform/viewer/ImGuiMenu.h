#pragma once
// Viewer plug-in that runs Dear ImGui in the viewer's window: the per-frame menu (draw_menu), a
// built-in viewer menu, and the text labels of every layer drawn at their projected positions.
// ImGui receives the viewer's events through the hooks below (its GLFW backend installs no callbacks):
// presses, moves and scrolls are consumed while ImGui wants the mouse, releases never.

#include "platform/viewer/ViewerPlugin.h"

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <string>

struct ImGuiContext;

namespace veltrim::viewer {

class ViewerData;

class ImGuiMenu : public ViewerPlugin {
public:
    // Destroys a context that shutdown did not (without GL calls; the window is gone by then).
    ~ImGuiMenu() override;
    // Creates the ImGui context for the viewer's window (GLFW + OpenGL3 backends). Without a window
    // (headless) it only remembers the viewer.
    void init(Viewer* v) override;
    // Shuts the backends down and destroys the context (needs the window's GL context current).
    void shutdown() override;
    bool load(std::string filename) override;
    bool save(std::string filename) override;
    bool serialize(std::vector<char>& buffer) const override;
    bool deserialize(const std::vector<char>& buffer) override;
    bool post_load() override;
    // Polls window events, reloads the font when the content scale changed, starts the ImGui frame.
    bool pre_draw() override;
    // draw_menu, then renders ImGui.
    bool post_draw() override;
    void post_resize(int w, int h) override;
    // Consumed when ImGui wants the mouse (mouse_up never consumes).
    bool mouse_down(int button, int modifier) override;
    bool mouse_up(int button, int modifier) override;
    bool mouse_move(int mouse_x, int mouse_y) override;
    bool mouse_scroll(float delta_y) override;
    // Characters and keys for ImGui's text input; consumed when ImGui wants the keyboard.
    bool key_pressed(unsigned int key, int modifiers) override;
    bool key_down(int key, int modifiers) override;
    bool key_up(int key, int modifiers) override;

    // ImGui's default font at font_size x the window's content scale, shown at 1 / pixel ratio.
    virtual void reload_font(int font_size = 13);
    // Per-frame user interface; the default draws the viewer window and the labels.
    virtual void draw_menu();
    virtual void draw_viewer_window();
    // Camera, projection, rotation type, layer display flags. Choosing "2D Mode" faces the camera
    // straight at the xy plane; leaving it brings the earlier rotation back.
    virtual void draw_viewer_menu();
    virtual void draw_custom_window() {}

    // Labels of every visible layer with show_custom_labels, in a transparent full-window overlay.
    void draw_labels_window();
    void draw_labels(const ViewerData& data);
    // Draws text centred at a world position (through every core; skipped outside its viewport).
    void draw_text(const Eigen::Vector3d& pos, const std::string& text, const Eigen::Vector4f& color);

    // Framebuffer pixels per window unit, and the window's content scale (1 without a window).
    float pixel_ratio();
    float hidpi_scaling();
    float menu_scaling() { return hidpi_scaling_ / pixel_ratio_; }

protected:
    ImGuiContext* context_ = nullptr;
    float hidpi_scaling_ = 1.f;
    float pixel_ratio_ = 1.f;

private:
    bool frame_started_ = false;
    bool fonts_uploaded_ = false;
    int font_size_ = 13;
    // Viewer button state for ImGui (ImGui order: left, right, middle); clicks shorter than a frame count.
    bool mouse_held_[3] = {false, false, false};
    bool mouse_clicked_[3] = {false, false, false};
    Eigen::Quaternionf rotation_before_2d_ = Eigen::Quaternionf::Identity();
};

}  // namespace veltrim::viewer
