#include "detect/PanelWidgets.h"

#include "detect/DetectionHistograms.h"

#include <imgui.h>

namespace veltrim {

void PanelTooltip(bool show, const char* text) {
    if (show && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

void PlotHistogramWithThreshold(const hist_t& h, double t) {
    const float w = 0.75f * ImGui::GetWindowWidth() - 2.0f;
    ImGui::PushItemWidth(w + 2.0f);
    const ImVec2 p0 = ImGui::GetCursorScreenPos();
    const int bins = static_cast<int>(h.hist.size());
    const float top = bins > 0 ? h.hist.maxCoeff() : 0.0f;
    ImGui::PushID(&h);
    ImGui::PlotHistogram("##histogram", bins > 0 ? h.hist.data() : nullptr, bins, 0, nullptr, 0.0f, top, ImVec2(0.0f, 80.0f),
                         sizeof(float));
    const ImVec2 p1 = ImGui::GetCursorScreenPos();
    const float y1 = p1.y - ImGui::GetStyle().ItemSpacing.y;
    const float x = p0.x + w * ThresholdFraction(h, t);
    ImDrawList* list = ImGui::GetWindowDrawList();
    list->PushClipRectFullScreen();
    list->AddLine(ImVec2(x, p0.y), ImVec2(x, y1), IM_COL32(50, 205, 50, 255), 2.0f);
    list->PopClipRect();
    ImGui::PopID();
    ImGui::PopItemWidth();
}

}  // namespace veltrim
