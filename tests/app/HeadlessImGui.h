#pragma once
// Dear ImGui frames without a window or GPU: enough to run draw_menu and the windows headless.

#include "app/GUI.h"

#include <imgui.h>

namespace veltrim::test {

class HeadlessImGui {
public:
    explicit HeadlessImGui(float width = 1600.f, float height = 900.f) {
        context_ = ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(width, height);
        io.DeltaTime = 1.f / 60.f;
        unsigned char* pixels = nullptr;
        int w = 0, h = 0;
        io.Fonts->GetTexDataAsRGBA32(&pixels, &w, &h);
    }
    ~HeadlessImGui() { ImGui::DestroyContext(context_); }
    HeadlessImGui(const HeadlessImGui&) = delete;
    HeadlessImGui& operator=(const HeadlessImGui&) = delete;

    template <class F>
    void frame(F&& draw) {
        ImGui::NewFrame();
        draw();
        ImGui::Render();
    }

private:
    ImGuiContext* context_ = nullptr;
};

// The viewer layers that GUI::init sets up, without opening a window.
inline void SetUpLayers(GUI& gui) {
    static_cast<viewer::ViewerPlugin&>(gui).viewer = &gui.viewer;
    const size_t mainLayer = gui.viewer.selected_data_index;
    gui.markerMeshDataId = gui.viewer.append_mesh();
    gui.pointsDataId = gui.viewer.append_mesh();
    gui.cageDataId = gui.viewer.append_mesh();
    gui.viewer.selected_data_index = mainLayer;
    gui.viewer.data().show_custom_labels = true;
    gui.viewer.data(gui.pointsDataId).show_custom_labels = true;
    gui.viewer.data(gui.pointsDataId).point_size = 6;
}

// A frame of rows x cols pixels and the given slices, slice z filled by value(r, c, z).
template <class F>
image_t MakeFrame(int rows, int cols, int slices, F value) {
    image_t frame(static_cast<size_t>(slices), Eigen::MatrixXd(rows, cols));
    for (int z = 0; z < slices; ++z)
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) frame[z](r, c) = value(r, c, z);
    return frame;
}

}  // namespace veltrim::test
