// `-a FILE` with a file from the program's own writer: the window opens at stage 8 on the stored
// markers (the image hidden), under Xvfb.
#include "app/GUI.h"
#include "tests/analysis/StoredAnalysis.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <filesystem>

namespace veltrim {
namespace {

TEST(AnalysisWindow, StoredAnalysisOpensAtStageEight) {
    const std::string path = std::filesystem::absolute("window-AnalysisInput.h5").string();
    std::filesystem::remove(path);
    test::StoredAnalysis stored;
    stored.Write(path);

    GUI gui;
    int frames = 0, stageSeen = 0;
    size_t framesShown = 0;
    gui.viewer.callback_post_draw = [&](viewer::Viewer& v) {
        if (++frames == 3) {
            stageSeen = gui.stage;
            framesShown = gui.markerPointLocArray.size();
            glfwSetWindowShouldClose(v.window, GLFW_TRUE);
        }
        return false;
    };
    ASSERT_TRUE(gui.init("", "", path, 0, false));
    EXPECT_GE(frames, 3);
    EXPECT_EQ(stageSeen, 8);
    EXPECT_EQ(framesShown, 3u);
    EXPECT_EQ(gui.analysisInputPath, path);
    EXPECT_FALSE(gui.showBackgroundImage);
    ASSERT_EQ(gui.analysisV.size(), 3u);
    for (size_t f = 0; f < 3; ++f) EXPECT_EQ(gui.analysisV[f], stored.frames[f]) << "markers only, in voxels";
    EXPECT_EQ(gui.analysisF, stored.sheet.F);
}

}  // namespace
}  // namespace veltrim
