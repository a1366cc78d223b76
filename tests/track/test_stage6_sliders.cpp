// The stage-6 manual sliders moved with the mouse: the distortions regenerate the lattice at a
// spacing estimated anew from the frame-0 markers, then align it; rotation and stretch only align
// the lattice that is there.
#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/track/Stage6Fixture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>

namespace veltrim {
namespace {

using test::HeadlessMouse;

// rows x cols lattice of the given spacing and distortions, both axes starting at 0 (z = 1).
Eigen::MatrixXd Lattice(int rows, int cols, double sp, double dX, double dY) {
    Eigen::MatrixXd V(rows * cols, 3);
    for (int i = 0; i < rows; ++i)
        for (int k = 0; k < cols; ++k)
            V.row(i * cols + k) << (sp - dX * sp * k) * k + (i % 2 ? 0.5 * sp : 0.0),
                (sp - dY * sp * i) * std::sqrt(3.0) / 2.0 * i, 1.0;
    V.col(0).array() -= V.col(0).minCoeff();
    V.col(1).array() -= V.col(1).minCoeff();
    return V;
}

// Scale, then stretch, turn (clockwise for a positive angle) and shift in the plane; z carries the scale.
Eigen::MatrixXd Aligned(const GUI& g, const Eigen::MatrixXd& V) {
    const double c = std::cos(g.manualRotation), s = std::sin(g.manualRotation);
    Eigen::MatrixXd A(V.rows(), 3);
    for (Eigen::Index p = 0; p < V.rows(); ++p) {
        const double X = g.manualScale * V(p, 0) * (1.0 + g.manualStretchX);
        const double Y = g.manualScale * V(p, 1) * (1.0 + g.manualStretchY);
        const double Z = g.manualScale * V(p, 2);
        A.row(p) << c * X + s * Y + g.manualDispX * Z, -s * X + c * Y + g.manualDispY * Z, Z;
    }
    return A;
}

struct Stage6 {
    test::HeadlessImGui imgui;
    GUI g;
    HeadlessMouse mouse{imgui, g};
    ImGuiID node = 0;
    Stage6() {
        test::SetUpLayers(g);
        g.stage = 6;
        g.imgRows = g.imgCols = 120;
        g.showLogWindow = g.show3DImageViewer = false;
        // A 4 x 4 lattice of spacing 10, generated before any marker exists.
        g.patternRows = g.patternCols = 4;
        g.patternSpacing = 10.0;
        g.GenerateICPPattern();
        g.PreprocessPatternLoc();
        g.UpdateRefPointLoc();
        // Frame-0 markers on a square grid of pitch 12: the nearest neighbour of each is 12 away.
        Eigen::MatrixXd P(9, 3);
        for (int i = 0; i < 9; ++i) P.row(i) << 30 + 12 * (i % 3), 30 + 12 * (i / 3), 5;
        test::SetFrameZeroMarkers(g, P);
        mouse.frame();
        const ImGuiID window = HeadlessMouse::WindowId("Veltrim Config");
        if (ImGuiWindow* w = ImGui::FindWindowByName("Veltrim Config"))
            w->StateStorage.SetInt(ImHashStr("Advanced ICP", 0, window), 1);
        node = HeadlessMouse::Id(window, "Advanced ICP");
    }
    // Presses near the slider's left end, which moves its value towards the minimum.
    bool press(const char* slider) { return mouse.clickIn("Veltrim Config", HeadlessMouse::Id(node, slider), 36.f); }
};

TEST(Stage6Sliders, DistortionsRegenerateTheLatticeAtTheSpacingOfTheMarkersThenAlign) {
    for (const char* slider : {"X distort", "Y distort"}) {
        Stage6 s;
        GUI& g = s.g;
        g.manualScale = 1.1f;
        g.manualDispX = 3.0f;
        ASSERT_TRUE(s.press(slider)) << slider;
        const double dX = g.manualDistortX, dY = g.manualDistortY;
        EXPECT_LT(std::string(slider) == "X distort" ? dX : dY, -0.05) << slider;
        EXPECT_DOUBLE_EQ(g.patternSpacing, 1.07 * 12.0) << slider;
        ASSERT_EQ(g.refV.rows(), 16);
        EXPECT_LT((g.refV - Lattice(4, 4, 1.07 * 12.0, dX, dY)).cwiseAbs().maxCoeff(), 1e-9) << slider;
        EXPECT_LT((g.refValigned - Aligned(g, g.refV)).cwiseAbs().maxCoeff(), 1e-9) << slider;
        EXPECT_EQ(g.refPointLoc, g.refValigned) << slider;
    }
}

TEST(Stage6Sliders, RotationAndStretchAlignTheLatticeThatIsThere) {
    for (const char* slider : {"Rotation", "X stretch", "Y stretch"}) {
        Stage6 s;
        GUI& g = s.g;
        const Eigen::MatrixXd lattice = g.refV;
        ASSERT_TRUE(s.press(slider)) << slider;
        const std::string name = slider;
        const double moved = name == "Rotation" ? g.manualRotation : name == "X stretch" ? g.manualStretchX : g.manualStretchY;
        EXPECT_LT(moved, -0.2) << slider;
        EXPECT_EQ(g.patternSpacing, 10.0) << slider;
        EXPECT_EQ(g.refV, lattice) << slider;
        EXPECT_LT((g.refValigned - Aligned(g, lattice)).cwiseAbs().maxCoeff(), 1e-9) << slider;
        EXPECT_GT((g.refValigned - lattice).cwiseAbs().maxCoeff(), 1.0) << slider;
        EXPECT_EQ(g.refPointLoc, g.refValigned) << slider;
    }
}

}  // namespace
}  // namespace veltrim
