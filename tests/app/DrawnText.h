#pragma once
// The text a window drew in the last headless frame, read back from its draw list: every glyph quad
// is matched to the font glyph whose texture corner it uses. Blanks draw no quad, so the lines come
// back without them. Only the glyphs inside the window's clip rectangle are drawn.

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace veltrim::test {

// Lines of text (top to bottom, blanks removed) drawn into `window`'s own draw list.
inline std::vector<std::string> DrawnLines(const ImGuiWindow* window) {
    std::vector<std::string> lines;
    if (!window || !window->DrawList) return lines;
    ImFont* font = ImGui::GetIO().Fonts->Fonts[0];
    std::map<std::pair<float, float>, const ImFontGlyph*> byCorner;
    for (const ImFontGlyph& g : font->Glyphs)
        if (g.Visible) byCorner[{g.U0, g.V0}] = &g;

    struct Glyph {
        float top, left;
        char c;
    };
    std::vector<Glyph> glyphs;
    const ImVector<ImDrawVert>& v = window->DrawList->VtxBuffer;
    for (int i = 0; i + 3 < v.Size; ++i) {
        const auto it = byCorner.find({v[i].uv.x, v[i].uv.y});
        if (it == byCorner.end()) continue;
        const ImFontGlyph& g = *it->second;
        // A glyph quad: top-left, top-right, bottom-right, bottom-left corners of the glyph's texture.
        if (v[i + 1].uv.x != g.U1 || v[i + 1].uv.y != g.V0 || v[i + 2].uv.x != g.U1 || v[i + 2].uv.y != g.V1) continue;
        glyphs.push_back({v[i].pos.y - g.Y0, v[i].pos.x - g.X0, static_cast<char>(g.Codepoint)});
        i += 3;
    }
    std::stable_sort(glyphs.begin(), glyphs.end(), [](const Glyph& a, const Glyph& b) {
        return a.top != b.top ? a.top < b.top : a.left < b.left;
    });
    float top = -1e30f;
    for (const Glyph& g : glyphs) {
        if (lines.empty() || g.top > top + 0.5f) {
            lines.emplace_back();
            top = g.top;
        }
        lines.back() += g.c;
    }
    return lines;
}

// The window whose name starts with `prefix` (child windows are named "Parent/child_ID").
inline ImGuiWindow* WindowNamed(const std::string& prefix) {
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string(w->Name).rfind(prefix, 0) == 0) return w;
    return nullptr;
}

// All drawn lines of `window`, joined by newlines.
inline std::string DrawnText(const ImGuiWindow* window) {
    std::string out;
    for (const std::string& l : DrawnLines(window)) out += l + "\n";
    return out;
}

}  // namespace veltrim::test
