// Stage 6 in the real window under Xvfb: the default sample taken through stages 1 to 5, stage 6
// entered from stage 5, the lattice generated, aligned by hand and matched by Run ICP. The frames
// read back show the pattern points, the marker mesh and, once a slider moved the pattern, the
// correspondence lines from the markers to their pattern points.
#include "app/GUI.h"
#include "tests/app/ViewerShot.h"
#include "tests/support/LogCapture.h"
#include "tests/track/Stage6Fixture.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstdlib>
#include <set>
#include <sys/wait.h>

namespace veltrim {
namespace {

using test::ReadBackBuffer;

// Window pixel (x right, y down) of a display-coordinate point.
Eigen::Vector2i OnScreen(GUI& g, const Eigen::RowVector3d& p, int height) {
    const Eigen::Vector3f s = g.viewer.core().project(p.transpose().cast<float>());
    return {static_cast<int>(s.x()), height - 1 - static_cast<int>(s.y())};
}

bool Visible(const Eigen::Vector2i& p, const test::Shot& s, int menu) {
    return p.x() > 310 && p.x() < s.width - 5 && p.y() > menu + 5 && p.y() < s.height - 5;
}

// Share of the visible points of P drawn in colour (r, g, b) at their pixel or, with reach 1, at one
// of its eight neighbours (a 1-pixel line may fall on either side of the point).
double ShareInColour(GUI& g, const test::Shot& s, int menu, const std::vector<Eigen::RowVector3d>& P, int r, int gr,
                     int b, int tol, int* visible = nullptr, int reach = 0) {
    int seen = 0, hit = 0;
    for (const Eigen::RowVector3d& p : P) {
        const Eigen::Vector2i q = OnScreen(g, p, s.height);
        if (!Visible(q, s, menu)) continue;
        ++seen;
        bool found = false;
        for (int dy = -reach; dy <= reach; ++dy)
            for (int dx = -reach; dx <= reach; ++dx) found = found || s.is(q.x() + dx, q.y() + dy, r, gr, b, tol);
        hit += found;
    }
    if (visible) *visible = seen;
    return seen ? static_cast<double>(hit) / seen : 0.0;
}

TEST(Stage6Window, PatternMeshAndCorrespondenceLinesAfterRunIcp) {
    const int status = std::system((std::string(VELTRIM_MAKE_SAMPLE) + " -o window6.tif > tool.out 2>&1").c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    test::LogCapture log;
    GUI g;
    g.showLogWindow = false;
    g.show3DImageViewer = false;
    int frame = 0;
    bool ran = false;
    test::Shot afterIcp, afterSlider;
    int menu = 0;
    g.viewer.callback_post_draw = [&](viewer::Viewer& v) {
        if (frame == 0) ImGui::GetIO().IniFilename = nullptr;
        ++frame;
        bool ok = true;
        switch (frame) {
            case 2:  // stages 1 and 2
                ok = g.ApplyStage1() && g.NextStage() && g.ComputeFirstFrameBspline(0.7, 0.7, 0.7);
                g.stage2Done = ok;
                ok = ok && g.NextStage();
                break;
            case 4:  // stage 3 prepared by its first drawing
                ok = g.GridSearch();
                g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
                g.UpdatePromisingPointLoc();
                g.stage3Done = ok;
                ok = ok && g.NextStage();
                break;
            case 6:
                g.Optimization();
                g.UpdateOptimPointLoc();
                g.stage4Done = true;
                ok = g.NextStage();
                break;
            case 8:
                g.Cluster();
                g.ClusterFilter();
                g.UpdateClusterPointLoc();
                ok = g.NextStage() && g.stage == 6 && g.stage6Entered;
                break;
            case 10:  // stage 6 prepared itself: "Generate triangular pattern", the sliders, "Run ICP"
                ok = !g.stage6Entered && !g.markerPointLocArray.empty() && g.markerPointLocArray[0].rows() > 20;
                if (!ok) break;
                g.GenerateICPPattern();
                g.PreprocessPatternLoc();
                test::AlignByHand(g, 1 / 1.07);
                testing::internal::CaptureStdout();
                ran = g.SearchICP();
                testing::internal::GetCapturedStdout();
                g.UpdateRefPointLoc();
                g.showICPCorrespondence = g.showMarkerMesh = true;
                break;
            case 12:
                afterIcp = ReadBackBuffer(v);
                menu = static_cast<int>(g.mainMenuHeight);
                // "Y displacement" moved by 3 pixels (the shift is scaled like the pattern), across
                // every mesh edge.
                g.manualDispY += 3.0f / g.manualScale;
                g.UpdateRefPointManualAlignment();
                g.UpdateRefPointLoc();
                break;
            case 14:
                afterSlider = ReadBackBuffer(v);
                break;
            default:
                break;
        }
        EXPECT_TRUE(ok) << "frame " << frame;
        if (!ok || frame >= 14) glfwSetWindowShouldClose(v.window, GLFW_TRUE);
        return false;
    };
    ASSERT_TRUE(g.init("window6.tif", "", "", 0, false));
    ASSERT_TRUE(ran);
    ASSERT_GT(afterSlider.width, 0);
    EXPECT_TRUE(afterIcp.writePng("stage6_icp.png"));
    EXPECT_TRUE(afterSlider.writePng("stage6_slider.png"));
    EXPECT_EQ(g.stage, 6);

    const Eigen::MatrixXd& M = g.markerPointLocArray[0];
    const Eigen::Index n = M.rows();
    ASSERT_EQ(g.icpMatchIdx.size(), n);
    ASSERT_GT(g.markerMeshF.rows(), n);

    // After Run ICP: the pattern points that no marker took, blue (0, 0.447, 0.741), around the markers.
    std::set<int> taken(g.icpMatchIdx.data(), g.icpMatchIdx.data() + n);
    const Eigen::Vector3d shift(0.0, 3.0, 0.0);
    std::vector<Eigen::RowVector3d> freePattern, meshMiddles, cellMiddles, lineMiddles, markers;
    for (Eigen::Index p = 0; p < g.refPointLoc.rows(); ++p)
        if (!taken.count(static_cast<int>(p))) freePattern.push_back(g.refPointLoc.row(p) - shift.transpose());
    // The mesh: black wireframe at the middle of every edge, 0.3 below the markers; the middle of a
    // triangle stays the image's.
    for (Eigen::Index t = 0; t < g.markerMeshF.rows(); ++t) {
        Eigen::RowVector3d c = Eigen::RowVector3d::Zero();
        for (int k = 0; k < 3; ++k) {
            const Eigen::RowVector3d a = M.row(g.markerMeshF(t, k)), b = M.row(g.markerMeshF(t, (k + 1) % 3));
            meshMiddles.push_back((a + b) / 2 - Eigen::RowVector3d(0, 0, 0.3));
            c += a / 3;
        }
        cellMiddles.push_back(c);
    }
    int visible = 0;
    EXPECT_GT(ShareInColour(g, afterIcp, menu, freePattern, 0, 114, 189, 25, &visible), 0.9);
    EXPECT_GT(visible, 10);
    EXPECT_GT(ShareInColour(g, afterIcp, menu, meshMiddles, 0, 0, 0, 40, &visible), 0.9);
    EXPECT_GT(visible, 50);
    EXPECT_LT(ShareInColour(g, afterIcp, menu, cellMiddles, 0, 0, 0, 40), 0.1);

    // After the slider: every marker (orange, seen beside the line that starts at its centre) has a
    // line (0.77, 0.28, 0.24) to its pattern point 3 pixels up.
    for (Eigen::Index j = 0; j < n; ++j) {
        markers.push_back(M.row(j) + Eigen::RowVector3d(0, -0.4, 0));
        lineMiddles.push_back(M.row(j) + Eigen::RowVector3d(0, 1.5, 0));
    }
    EXPECT_GT(ShareInColour(g, afterSlider, menu, markers, 237, 82, 38, 25, &visible), 0.9);
    EXPECT_GT(visible, 20);
    EXPECT_GT(ShareInColour(g, afterSlider, menu, lineMiddles, 196, 71, 61, 30, nullptr, 1), 0.9);
    EXPECT_LT(ShareInColour(g, afterIcp, menu, lineMiddles, 196, 71, 61, 30, nullptr, 1), 0.1)
        << "no long lines right after Run ICP";
}

}  // namespace
}  // namespace veltrim
