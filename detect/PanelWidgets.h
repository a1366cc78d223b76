#pragma once
// Widgets shared by the panels of stages 3 to 5 (Dear ImGui; call inside a window).

#include "image/HistogramPlot.h"

namespace veltrim {

// The tooltip of the widget drawn just before, while show is on and the widget is hovered.
void PanelTooltip(bool show, const char* text);

}  // namespace veltrim
