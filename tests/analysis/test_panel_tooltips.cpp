// The tooltips of the stage-6, 7 and 8 panels: the mouse hovers each widget in a headless frame
// and the tooltip window's drawn text is compared with the widget's text (blanks do not draw).
#include "app/GUI.h"
#include "tests/app/DrawnText.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <sstream>

namespace veltrim {
namespace {

using test::HeadlessMouse;

// One row of the table: a widget, where to find it and what its tooltip must say. The label, and
// the node name where there is one, are hashed into ImGui ids by HoverWidget, so they must match
// the panel's strings exactly.
struct Tip {
    int stage;
    const char* node;  // tree node holding the widget, or nullptr
    const char* label;
    const char* text;
};

// A "\n" inside a text separates two drawn lines and is compared as such, while the blanks, even
// the trailing one of the last entry, are dropped by DrawnForm before the comparison.
const Tip kTips[] = {
    {6, nullptr, "Pattern rows",
     "Generate a standard triangular mesh pattern with specified rows.\nThe reference pattern should be larger than "
     "the detected markers."},
    {6, nullptr, "Pattern cols",
     "Generate a standard triangular mesh pattern with specified columns.\nThe reference pattern should be larger "
     "than the detected markers."},
    {6, nullptr, "Generate triangular pattern",
     "Generate a standard triangular mesh pattern with specified size.\nThe reference pattern should be larger than "
     "the detected markers."},
    {6, "Advanced ICP", "Reset ICP trans",
     "Reset ICP transformation matrix. This resets the state right before Run ICP\nNote: This does not reset manual "
     "transformation matrix."},
    {6, nullptr, "Run ICP",
     "Align the reference pattern with the detected markers.\nAutomatically create a mesh with the markers."},
    {7, nullptr, "Prepare all frames",
     "Load desired number of frames and prepare them for optimization. This may take some time."},
    {7, nullptr, "alpha",
     "Weighting factor in Horn Schunck optical flow. The square of this value will be used in the energy "
     "function.\nLarger weighting factor will make the flow field smoother."},
    {7, nullptr, "iteration",
     "The number of iterations used when solving optical flow.\nA large number will make optical flow correction "
     "more accurate.\nA small number will make the computation faster."},
    {7, nullptr, "Start Optical Flow",
     "Run optical flow. This may take some time.\nNote optical flow is **optional**. It makes the pipeline more "
     "stable, but it is OK to proceed without optical flow if the displacement is small."},
    {8, "Advanced depth correction", "DC gap", "Depth search gap in pixels"},
    {8, "Advanced depth correction", "DC trial numbers",
     "Depth search trial numbers. A vertical interval of length [2*num+1]x[gap] pixels will be searched to determine "
     "whether the depth should be modified."},
    {8, nullptr, "Calculate Displacement", "Calculate displacement for all loaded frames"},
    {8, nullptr, "[Mouse] global disp area",
     "Crop an area that will be used to estimate the global displacement.\nGlobal displacement will be removed in "
     "analysis. By default use the entire image."},
    {8, nullptr, "Run analysis", "Run simulation and save result to analysis VTU file"},
    {8, nullptr, "Export TIFF (and VTU)",
     "Export the cropped area as new TIFF images. (Optional) Save the raw displacements and the moving mesh. "},
};

// The lines of `text` without their blanks, as the font draws them.
std::vector<std::string> DrawnForm(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline splits at the line breaks, so an empty line inside the text stays as an empty
    // string, and an empty text gives no lines at all.
    for (std::string line; std::getline(in, line);) {
        std::string kept;
        // Only the space character is dropped: "Depth search gap in pixels" becomes
        // "Depthsearchgapinpixels".
        for (char c : line)
            if (c != ' ') kept += c;
        lines.push_back(kept);
    }
    return lines;
}

// The tooltip drawn in the last frame, or nothing.
std::vector<std::string> ShownTooltip() {
    // ImGui gives its first tooltip window this name and keeps the window after the tooltip
    // closes, so finding it is not enough: Active tells whether it was submitted in the last
    // frame.
    ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
    if (!tip || !tip->Active) return {};
    return test::DrawnLines(tip);
}

// Hovers the widget of `t` on its stage's panel; returns whether it was found.
bool HoverWidget(HeadlessMouse& mouse, const Tip& t) {
    // The panel must have been drawn once, because its window is looked up and dereferenced below.
    mouse.frame();
    const ImGuiID window = HeadlessMouse::WindowId("Veltrim Config");
    ImGuiID parent = window;
    if (t.node) {
        // ImGui keeps a tree node's open state in the window's storage under the node's id.
        // Writing 1 there opens the node for the next frame without a click. The widgets inside
        // are then looked up with the node's id as their parent instead of the window's.
        ImGui::FindWindowByName("Veltrim Config")->StateStorage.SetInt(ImHashStr(t.node, 0, window), 1);
        parent = HeadlessMouse::Id(window, t.node);
    }
    const ImGuiID id = HeadlessMouse::Id(parent, t.label);
    ImGuiWindow* w = ImGui::FindWindowByName("Veltrim Config");
    // Widgets inside an open tree node are indented, so the mouse has to be further right to meet
    // them.
    const float x = t.node ? 36.f : 14.f;
    // The search starts at the window's top edge with a step of 2 pixels down and half the height
    // as the count: a window 600 pixels high gives 300 steps, which span all of it.
    if (!mouse.hover(id, ImVec2(w->Pos.x + x, w->Pos.y), ImVec2(0, 2), static_cast<int>(w->Size.y / 2))) return false;
    mouse.frame();  // the mouse stays on the widget
    // Checked again after the extra frame, so that a widget which lost the hover is not taken as
    // found.
    return GImGui->HoveredId == id;
}

// Each widget is hovered with tooltips on and off. The hover is asserted in both cases, so an
// empty tooltip in the second one cannot come from a mouse that missed the widget.
TEST(PanelTooltips, ShowTheWidgetsTextWhileHoveredAndOnlyWithTooltipsOn) {
    for (const Tip& t : kTips) {
        for (bool on : {true, false}) {
            // The ImGui fixture and the GUI are built anew for each case, so a case sets up its
            // own stage, flags and mouse.
            test::HeadlessImGui imgui;
            GUI g;
            test::SetUpLayers(g);
            g.stage = t.stage;
            g.showLogWindow = g.show3DImageViewer = false;
            g.showTooltip = on;
            HeadlessMouse mouse(imgui, g);
            ASSERT_TRUE(HoverWidget(mouse, t)) << "stage " << t.stage << ": " << t.label;
            if (on)
                EXPECT_EQ(ShownTooltip(), DrawnForm(t.text)) << "stage " << t.stage << ": " << t.label;
            else
                EXPECT_TRUE(ShownTooltip().empty()) << "stage " << t.stage << ": " << t.label;
        }
    }
}

}  // namespace
}  // namespace veltrim
