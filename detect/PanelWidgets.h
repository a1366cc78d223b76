#pragma once
// Widgets shared by the panels of stages 3 to 5 (Dear ImGui; call inside a window).

#include "image/hist_t.h"

namespace veltrim {

// The tooltip of the widget drawn just before, while show is on and the widget is hovered.
void PanelTooltip(bool show, const char* text);

// The histogram of h (empty label, 0.75 x window width by 80 pixels, scale 0 to the largest count)
// with a lime-green line at threshold t on its value axis, clamped into the plot.
void PlotHistogramWithThreshold(const hist_t& h, double t);

}  // namespace veltrim
