#pragma once
// Viewer plug-in that runs Dear ImGui in the viewer's window: the per-frame menu (draw_menu), a
// built-in viewer menu, and the text labels of every layer drawn at their projected positions.

#include "platform/viewer/ViewerPlugin.h"

#include <Eigen/Core>

#include <string>

struct ImGuiContext;

namespace veltrim::viewer {

class ViewerData;

class ImGuiMenu : public ViewerPlugin {
public:
    ~ImGuiMenu() override;
    // Creates the ImGui context for the viewer's window (GLFW + OpenGL3 backends).
    void init(Viewer* v) override;
    void shutdown() override;
    bool load(std::string filename) override;
    bool save(std::string filename) override;
    bool serialize(std::vector<char>& buffer) const override;
    bool deserialize(const std::vector<char>& buffer) override;
    bool post_load() override;
    // Reloads the font when the content scale changed, starts the ImGui frame.
    bool pre_draw() override;
    // draw_menu, then renders ImGui.
    bool post_draw() override;
    void post_resize(int w, int h) override;
    // Consumed when ImGui wants the mouse (mouse_up never consumes).
    bool mouse_down(int button, int modifier) override;
    bool mouse_up(int button, int modifier) override;
    bool mouse_move(int mouse_x, int mouse_y) override;
    bool mouse_scroll(float delta_y) override;
    bool key_pressed(unsigned int key, int modifiers) override;
    bool key_down(int key, int modifiers) override;
    bool key_up(int key, int modifiers) override;

    virtual void reload_font(int font_size = 13);
    // Per-frame user interface; the default draws the viewer window and the labels.
    virtual void draw_menu();
    virtual void draw_viewer_window();
    // Camera, projection, rotation type, layer display flags.
    virtual void draw_viewer_menu();
    virtual void draw_custom_window() {}

    // Labels of every visible layer with show_custom_labels, in a transparent full-window overlay.
    void draw_labels_window();
    void draw_labels(const ViewerData& data);
    // Draws text at a world position (anchored at the projected point).
    void draw_text(const Eigen::Vector3d& pos, const std::string& text, const Eigen::Vector4f& color);

    float pixel_ratio();
    float hidpi_scaling();
    float menu_scaling() { return hidpi_scaling_ / pixel_ratio_; }

protected:
    ImGuiContext* context_ = nullptr;
    float hidpi_scaling_ = 1.f;
    float pixel_ratio_ = 1.f;
};

}  // namespace veltrim::viewer
