#pragma once
// Stages 1 to 5 on one channel of a stack at default settings, as their buttons run them, then the
// stage-6 entry, whose first drawing finalises the frame-0 markers and corrects their depth. A fatal
// failure returns early: callers wrap the call in ASSERT_NO_FATAL_FAILURE.

#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"

#include <gtest/gtest.h>

#include <string>

namespace veltrim::test {

inline void DetectFrameZero(GUI& g, HeadlessImGui& imgui, const std::string& stack, int channel) {
    auto drawStage = [&] { imgui.frame([&] { g.DrawVeltrimPanel(); }); };
    g.imagePath = stack;
    ASSERT_TRUE(g.LoadPreviewImage(g.imagePath));
    g.channelToLoad = channel;
    ASSERT_TRUE(g.ApplyStage1());
    ASSERT_TRUE(g.NextStage());
    ASSERT_TRUE(g.ComputeFirstFrameBspline(0.7, 0.7, 0.7));
    ASSERT_TRUE(g.NextStage());
    drawStage();
    ASSERT_TRUE(g.GridSearch());
    g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
    g.stage3Done = true;
    ASSERT_TRUE(g.NextStage());
    drawStage();
    g.Optimization();
    g.stage4Done = true;
    ASSERT_TRUE(g.NextStage());
    drawStage();
    g.Cluster();
    g.ClusterFilter();
    ASSERT_TRUE(g.NextStage());
    drawStage();
}

}  // namespace veltrim::test
