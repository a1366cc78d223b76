#pragma once
// A mouse for headless draw_menu frames: finds a widget by hovering until Dear ImGui reports its id,
// then presses and releases the left button over it. Ids are built the way the widgets build them:
// a label hashed on the id of the window, menu bar or tree node it sits in.

#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cfloat>

namespace veltrim::test {

class HeadlessMouse {
public:
    HeadlessMouse(HeadlessImGui& imgui, GUI& gui) : imgui_(imgui), gui_(gui) {}

    void frame() {
        imgui_.frame([&] { gui_.draw_menu(); });
    }

    // Id of a widget labelled `label` directly in `parent` (a window id or a pushed id).
    static ImGuiID Id(ImGuiID parent, const char* label) { return ImHashStr(label, 0, parent); }
    static ImGuiID WindowId(const char* window) {
        ImGuiWindow* w = ImGui::FindWindowByName(window);
        return w ? w->ID : 0;
    }

    // Moves from `from` by `step` (at most `steps` frames) until widget `id` is hovered.
    bool hover(ImGuiID id, ImVec2 from, ImVec2 step, int steps) {
        for (int i = 0; i < steps; ++i) {
            ImGui::GetIO().MousePos = ImVec2(from.x + step.x * i, from.y + step.y * i);
            frame();
            if (ImGui::GetCurrentContext()->HoveredId == id) return true;
        }
        return false;
    }

    // Press and release where the mouse is, then move it off every window.
    void click() {
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
        frame();
    }

    // Scans the window `window` top to bottom, `x` pixels in from its left edge, for widget `id`.
    bool clickIn(const char* window, ImGuiID id, float x = 14.f) {
        frame();
        ImGuiWindow* w = ImGui::FindWindowByName(window);
        if (!w || !hover(id, ImVec2(w->Pos.x + x, w->Pos.y), ImVec2(0, 2), static_cast<int>(w->Size.y / 2)))
            return false;
        click();
        return true;
    }

    // Opens the main-menu-bar entry `menu` and clicks its item `item`.
    bool menu(const char* menu, const char* item) {
        frame();
        ImGuiWindow* bar = ImGui::FindWindowByName("##MainMenuBar");
        if (!bar) return false;
        const ImGuiID barId = Id(bar->ID, "##menubar");
        if (!hover(Id(barId, menu), ImVec2(2, bar->Size.y * 0.5f), ImVec2(2, 0), 300)) return false;
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();  // the popup is placed
        return popupItem(item);
    }

    // Clicks the item `item` of the topmost open popup (a menu or the list of a combo); `index` >= 0
    // for combo entries, which push their index before their label.
    bool popupItem(const char* item, int index = -1) {
        ImGuiContext& c = *ImGui::GetCurrentContext();
        if (c.OpenPopupStack.Size == 0) return false;
        ImGuiWindow* popup = c.OpenPopupStack[c.OpenPopupStack.Size - 1].Window;
        if (!popup) return false;
        const ImGuiID parent = index < 0 ? popup->ID : ImHashData(&index, sizeof(index), popup->ID);
        if (!hover(Id(parent, item), ImVec2(popup->Pos.x + 12, popup->Pos.y), ImVec2(0, 2),
                   static_cast<int>(popup->Size.y / 2)))
            return false;
        click();
        return true;
    }

    // Opens the combo `id` of window `window` (`x` pixels in from its left edge) and picks entry
    // `index` labelled `item`.
    bool pick(const char* window, ImGuiID id, int index, const char* item, float x = 14.f) {
        frame();
        ImGuiWindow* w = ImGui::FindWindowByName(window);
        if (!w || !hover(id, ImVec2(w->Pos.x + x, w->Pos.y), ImVec2(0, 2), static_cast<int>(w->Size.y / 2)))
            return false;
        ImGuiIO& io = ImGui::GetIO();
        io.MouseDown[0] = true;
        frame();
        io.MouseDown[0] = false;
        frame();
        frame();
        return popupItem(item, index);
    }

private:
    HeadlessImGui& imgui_;
    GUI& gui_;
};

}  // namespace veltrim::test
