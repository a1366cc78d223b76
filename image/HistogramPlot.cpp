/*
 * Draws the bars through ImGui's own histogram widget, then lays the threshold line over them,
 * using cursor positions read before and after the widget.
 */
#include "image/HistogramPlot.h"

#include <imgui.h>

namespace veltrim {

void PlotHistogramWithThreshold(const hist_t& h, double t) {
    const float W = ImGui::GetWindowWidth();
    const float w = 0.75f * W - 2.0f;
    ImGui::PushItemWidth(w + 2.0f);
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const int n = static_cast<int>(h.hist.size());
    // An empty histogram has no largest coefficient to ask for.
    const float maxCount = n > 0 ? h.hist.maxCoeff() : 0.0f;
    ImGui::PushID(&h);
    ImGui::PlotHistogram("##histogram", h.hist.data(), n, 0, nullptr, 0.0f, maxCount, ImVec2(0, 80), sizeof(float));
    ImGui::PopID();
    const ImVec2 p1 = ImGui::GetCursorScreenPos();
    // The cursor has moved past the plot and the item spacing; subtracting the spacing gives the
    // plot's bottom edge.
    const float y1 = p1.y - ImGui::GetStyle().ItemSpacing.y;

    const float x = p0.x + w * ThresholdFraction(h, t);

    ImDrawList* draw = ImGui::GetWindowDrawList();
    draw->PushClipRectFullScreen();
    draw->AddLine(ImVec2(x, p0.y), ImVec2(x, y1), IM_COL32(50, 205, 50, 255), 2.0f);
    draw->PopClipRect();
    ImGui::PopItemWidth();
}

}  // namespace veltrim
