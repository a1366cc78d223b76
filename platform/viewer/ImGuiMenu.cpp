#include "platform/viewer/ImGuiMenu.h"

namespace veltrim::viewer {

ImGuiMenu::~ImGuiMenu() = default;
void ImGuiMenu::init(Viewer* v) { viewer = v; }
void ImGuiMenu::shutdown() {}
bool ImGuiMenu::load(std::string) { return false; }
bool ImGuiMenu::save(std::string) { return false; }
bool ImGuiMenu::serialize(std::vector<char>&) const { return false; }
bool ImGuiMenu::deserialize(const std::vector<char>&) { return false; }
bool ImGuiMenu::post_load() { return false; }
bool ImGuiMenu::pre_draw() { return false; }
bool ImGuiMenu::post_draw() { return false; }
void ImGuiMenu::post_resize(int, int) {}
bool ImGuiMenu::mouse_down(int, int) { return false; }
bool ImGuiMenu::mouse_up(int, int) { return false; }
bool ImGuiMenu::mouse_move(int, int) { return false; }
bool ImGuiMenu::mouse_scroll(float) { return false; }
bool ImGuiMenu::key_pressed(unsigned int, int) { return false; }
bool ImGuiMenu::key_down(int, int) { return false; }
bool ImGuiMenu::key_up(int, int) { return false; }
void ImGuiMenu::reload_font(int) {}
void ImGuiMenu::draw_menu() { draw_labels_window(); }
void ImGuiMenu::draw_viewer_window() {}
void ImGuiMenu::draw_viewer_menu() {}
void ImGuiMenu::draw_labels_window() {}
void ImGuiMenu::draw_labels(const ViewerData&) {}
void ImGuiMenu::draw_text(const Eigen::Vector3d&, const std::string&, const Eigen::Vector4f&) {}
float ImGuiMenu::pixel_ratio() { return 1.f; }
float ImGuiMenu::hidpi_scaling() { return 1.f; }

}  // namespace veltrim::viewer
