#pragma once
// The histogram plot of stages 2 to 5: the counts of a hist_t as an ImGui histogram with a
// lime-green vertical line at a threshold on the histogram's value axis.

#include "image/hist_t.h"

namespace veltrim {

// Draws into the current ImGui window: no visible label, 0.75 x the window width wide and 80 pixels
// high, scaled from 0 to the largest count. threshold t is in the units of h.minValue..h.maxValue;
// the line is clamped into the plot. Several plots may share one window (their ids come from &h).
void PlotHistogramWithThreshold(const hist_t& h, double t);

}  // namespace veltrim
