#pragma once
// Headless frames of the stage-8 panel: one window "Veltrim Config" of 500 x 1400 pixels around
// GUI::DrawStage8, the text it rendered (Dear ImGui's log: labels, values, statuses, "[x]" and
// "[ ]" for check boxes), and a mouse that finds widgets by hovering until Dear ImGui reports their
// id. Values are logged as "{ 0 } Label", buttons as "[ Label ]". The panel keeps its state in function statics for the whole process, so each test that
// draws it runs in a process of its own (ctest runs every test so).

#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>
#include <string>
#include <vector>

namespace veltrim::test {

class Stage8Panel {
public:
    explicit Stage8Panel(GUI& g) : imgui_(1600.f, 1500.f), g_(g) {
        SetUpLayers(g_);
        g_.stage = 8;
        g_.showTooltip = false;  // a tooltip window would end the text log
        frame();
        window_ = ImGui::FindWindowByName("Veltrim Config")->ID;
    }

    // One frame; returns the text the panel rendered.
    std::string frame() {
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 1400));
        ImGui::Begin("Veltrim Config");
        ImGui::LogToBuffer(0);  // 0: tree nodes keep their own open state while logging
        for (viewer::ViewerData* layer : {&g_.viewer.data(), g_.Layer(g_.pointsDataId)}) {
            layer->clear_edges();
            layer->clear_points();
            layer->clear_labels();
        }
        g_.DrawStage8();
        std::string text = GImGui->LogBuffer.c_str();
        if (ImGui::GetCurrentContext()->LogEnabled) ImGui::LogFinish();
        ImGui::End();
        ImGui::Render();
        return text;
    }

    ImGuiID id(const char* label) const { return ImHashStr(label, 0, window_); }
    static ImGuiID id(ImGuiID parent, const char* label) { return ImHashStr(label, 0, parent); }

    // Moves down the panel x pixels in from its left edge until widget `target` is hovered; without
    // x, 14 pixels in and then 40 (inside a tree node's indent).
    bool hover(ImGuiID target, float x = -1.f) {
        for (float at : x >= 0 ? std::vector<float>{x} : std::vector<float>{14.f, 40.f})
            for (float y = 2; y < 1400; y += 2) {
                ImGui::GetIO().MousePos = ImVec2(at, y);
                frame();
                if (GImGui->HoveredId == target) return true;
            }
        return false;
    }
    // Finds the row of widget `row` at x = 40 (inside tree nodes' indent), then moves right along it
    // until `target` is hovered.
    bool hoverAlong(ImGuiID row, ImGuiID target) {
        if (!hover(row, 40.f)) return false;
        const float y = ImGui::GetIO().MousePos.y;
        for (float x = 14; x < 500; x += 2) {
            ImGui::GetIO().MousePos = ImVec2(x, y);
            frame();
            if (GImGui->HoveredId == target) return true;
        }
        return false;
    }
    // Press and release where the mouse is, then moves it off the window; returns the text of the
    // frame after the release.
    std::string click() {
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        return frame();
    }
    bool click(ImGuiID target, std::string* text = nullptr) {
        if (!hover(target)) return false;
        const std::string t = click();
        if (text) *text = t;
        return true;
    }
    // Whether widget `target` is anywhere on the panel.
    bool present(ImGuiID target) {
        const bool found = hover(target);
        ImGui::GetIO().MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        frame();
        return found;
    }

    ImGuiID window() const { return window_; }

private:
    HeadlessImGui imgui_;
    GUI& g_;
    ImGuiID window_ = 0;
};

}  // namespace veltrim::test
