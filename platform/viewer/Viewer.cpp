#include "platform/viewer/Viewer.h"

#include <cstdlib>

namespace veltrim::viewer {

Viewer::Viewer() {
    data_list.resize(1);
    data_list[0].id = 0;
    core_list.resize(1);
    core_list[0].id = 1;
}

Viewer::~Viewer() = default;

int Viewer::launch(bool resizable, bool fullscreen, const std::string& name, int width, int height) {
    if (launch_init(resizable, fullscreen, name, width, height) != 0) return EXIT_FAILURE;
    launch_rendering(true);
    launch_shut();
    return 0;
}

int Viewer::launch_init(bool, bool, const std::string&, int, int) { return EXIT_FAILURE; }
bool Viewer::launch_rendering(bool) { return false; }
void Viewer::launch_shut() {}
void Viewer::init() {}
void Viewer::init_plugins() {}
void Viewer::shutdown_plugins() {}
void Viewer::draw() {}
void Viewer::resize(int, int) {}
void Viewer::post_resize(int, int) {}
bool Viewer::mouse_down(MouseButton, int) { return false; }
bool Viewer::mouse_up(MouseButton, int) { return false; }
bool Viewer::mouse_move(int, int) { return false; }
bool Viewer::mouse_scroll(float) { return false; }
bool Viewer::key_pressed(unsigned int, int) { return false; }
bool Viewer::key_down(int, int) { return false; }
bool Viewer::key_up(int, int) { return false; }

ViewerData& Viewer::data(int mesh_id) {
    const size_t i = mesh_id < 0 ? selected_data_index : mesh_index(mesh_id);
    return data_list.at(i);
}

const ViewerData& Viewer::data(int mesh_id) const {
    const size_t i = mesh_id < 0 ? selected_data_index : mesh_index(mesh_id);
    return data_list.at(i);
}

int Viewer::append_mesh(bool visible) {
    data_list.emplace_back();
    selected_data_index = data_list.size() - 1;
    data_list.back().id = next_data_id++;
    data_list.back().is_visible = visible;
    return data_list.back().id;
}

bool Viewer::erase_mesh(size_t index) {
    if (index >= data_list.size() || data_list.size() <= 1) return false;
    data_list[index].free_gl();
    data_list.erase(data_list.begin() + static_cast<std::ptrdiff_t>(index));
    if (selected_data_index >= index && selected_data_index > 0) --selected_data_index;
    return true;
}

size_t Viewer::mesh_index(int id) const {
    for (size_t i = 0; i < data_list.size(); ++i)
        if (data_list[i].id == id) return i;
    return static_cast<size_t>(-1);
}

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

float Viewer::highdpi() const { return 1.f; }

void Viewer::snap_to_canonical_quaternion() {}

}  // namespace veltrim::viewer
