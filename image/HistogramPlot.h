#pragma once
// The histogram plot of stages 2 to 5: the counts of a hist_t as an ImGui histogram with a
// lime-green vertical line at a threshold on the histogram's value axis.

#include "image/hist_t.h"

namespace veltrim {

// Draws into the current ImGui window: the plot is 0.75 x the window width wide and 80 pixels high,
// scaled from 0 to the largest count. threshold is in the units of h.minValue..h.maxValue; the line
// is clamped into the plot. label is the ImGui label ("" for none; "##name" keeps several plots of
// one window apart). Returns the screen x of the line.
float PlotHistogramWithThreshold(const char* label, const hist_t& h, double threshold);

}  // namespace veltrim
