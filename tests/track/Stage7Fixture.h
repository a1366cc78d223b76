#pragma once
// Small inputs of the stage-7 tests: a marker record from a location matrix, a frame of uniform
// random values, and the stage-7 panel drawn headless with a mouse that clicks its widgets.

#include "detect/markerRecord_t.h"
#include "image/image_t.h"
#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"

#include <Eigen/Core>

#include <random>

namespace veltrim::test {

// loc: N x 4 (x, y, z, r), image coordinates; every marker with energy -0.4 and size 5.
inline markerRecord_t Markers(const Eigen::MatrixXd& loc) {
    markerRecord_t rec;
    rec.num = static_cast<int>(loc.rows());
    rec.loc = loc;
    rec.energy = Eigen::VectorXd::Constant(rec.num, -0.4);
    rec.size = Eigen::VectorXi::Constant(rec.num, 5);
    return rec;
}

// rows x cols x slices values drawn uniformly from [0, 1) with the given seed.
inline image_t RandomFrame(int rows, int cols, int slices, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    return MakeFrame(rows, cols, slices, [&](int, int, int) { return u(rng); });
}

// A GUI at stage 7 with only the panel window shown, drawn once.
struct Stage7Panel {
    HeadlessImGui imgui;
    GUI g;
    HeadlessMouse mouse{imgui, g};
    Stage7Panel() {
        SetUpLayers(g);
        g.stage = 7;
        g.showLogWindow = g.show3DImageViewer = false;
        mouse.frame();
    }
    // Clicks the panel's widget with this label; false when it is not drawn.
    bool click(const char* label) {
        return mouse.clickIn("Veltrim Config", HeadlessMouse::Id(HeadlessMouse::WindowId("Veltrim Config"), label));
    }
};

}  // namespace veltrim::test
