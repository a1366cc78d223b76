#include "app/GUI.h"

namespace veltrim {

void GUI::draw_menu() { draw_labels_window(); }

void GUI::post_resize(int /*w*/, int /*h*/) {}

bool GUI::MouseDownCallback(viewer::Viewer& /*viewer*/, int /*button*/, int /*modifier*/) { return false; }

bool GUI::MouseUpCallback(viewer::Viewer& /*viewer*/, int /*button*/, int /*modifier*/) { return false; }

bool GUI::MouseMoveCallback(viewer::Viewer& /*viewer*/, int /*mouse_x*/, int /*mouse_y*/) { return false; }

}  // namespace veltrim
