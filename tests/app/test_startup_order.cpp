// Start-up without a window: the preview comes before the crop preset, the mask path is kept with an
// image; the one-time camera fit of analysis mode; the Log window keeping every line across hide
// and show.
#include "app/GUI.h"
#include "app/Logger.h"
#include "tests/app/DrawnText.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/TiffFixture.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <thread>

namespace veltrim {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

TEST(StartUp, CropPresetComesAfterThePreviewAndTheMaskPathIsKept) {
    test::WriteWindowSample("startup.tif");  // 10 slices of 200 x 300
    GUI preview;
    preview.layerBegin = 2;  // the preview keeps the first slice and sets the last
    ASSERT_TRUE(preview.LoadPreviewImage("startup.tif"));
    ASSERT_EQ(preview.layerPerImg, 10);

    struct Case {
        int preset, layerBegin, layerEnd, r0, c0, r1, c1;
    };
    // -1 sets layerEnd to 40 whatever the slice count; 3 keeps the range the preview set.
    const Case cases[] = {
        {-1, 24, 40, 419, 516, 469, 556},
        {3, preview.layerBegin, preview.layerEnd, 80, 53, 126, 110},
        {0, preview.layerBegin, preview.layerEnd, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        GUI g;
        g.layerBegin = 2;
        g.layerEnd = 3;
        g.showLogWindow = g.show3DImageViewer = false;
        g.showPropertyEditor = true;
        CaptureStderr();
        EXPECT_FALSE(g.init("startup.tif", "startup_mask.tif", "", c.preset, true)) << "no analysis file to run";
        GetCapturedStderr();
        EXPECT_EQ(g.imagePath, "startup.tif");
        EXPECT_EQ(g.maskPath, "startup_mask.tif");
        EXPECT_EQ(g.layerPerImg, 10);
        EXPECT_EQ(g.framesLoaded, 1);
        EXPECT_EQ(g.layerBegin, c.layerBegin) << "preset " << c.preset;
        EXPECT_EQ(g.layerEnd, c.layerEnd) << "preset " << c.preset;
        EXPECT_EQ(g.cropArea[0].r0, c.r0) << "preset " << c.preset;
        EXPECT_EQ(g.cropArea[0].c0, c.c0) << "preset " << c.preset;
        EXPECT_EQ(g.cropArea[0].r1, c.r1) << "preset " << c.preset;
        EXPECT_EQ(g.cropArea[0].c1, c.c1) << "preset " << c.preset;
        EXPECT_TRUE(g.showLogWindow);
        EXPECT_TRUE(g.show3DImageViewer);
        EXPECT_FALSE(g.showPropertyEditor);
    }
}

struct Camera {
    float zoom;
    Eigen::Vector3f shift;
    float scale;
    explicit Camera(const viewer::ViewerCore& c)
        : zoom(c.camera_base_zoom), shift(c.camera_base_translation), scale(c.object_scale) {}
    bool operator==(const Camera& o) const { return zoom == o.zoom && shift == o.shift && scale == o.scale; }
};

void SetCamera(viewer::ViewerCore& c, float zoom, const Eigen::Vector3f& shift, float scale) {
    c.camera_base_zoom = zoom;
    c.camera_base_translation = shift;
    c.object_scale = scale;
}

TEST(AnalysisModeCamera, TheFirstDrawnMarkerMeshFitsTheCameraOnceOnly) {
    GUI g;
    test::SetUpLayers(g);
    const Eigen::MatrixXd p0 = (Eigen::MatrixXd(3, 3) << 10, 10, 4, 50, 10, 4, 30, 40, 5).finished();
    const Eigen::MatrixXd p1 = (Eigen::MatrixXd(3, 3) << 200, 300, 9, 260, 310, 9, 230, 380, 12).finished();
    g.analysisV = {p0, p1};
    g.analysisF = (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished();
    g.UpdateAnalysisPointLocArray();
    g.stage = 8;
    viewer::ViewerCore& core = g.viewer.core();

    // Outside analysis mode the mesh leaves the camera alone.
    SetCamera(core, 0.25f, Eigen::Vector3f(1, 2, 3), 7.f);
    const Camera untouched(core);
    g.DrawMarkerMesh();
    ASSERT_EQ(g.viewer.data(g.markerMeshDataId).F.rows(), 1);
    EXPECT_TRUE(Camera(core) == untouched);

    // The first drawing in analysis mode centres it on frame 0's mesh, 0.3 below the markers.
    g.analysisInputPath = "stored-AnalysisInput.h5";
    g.DrawMarkerMesh();
    Eigen::MatrixXd shown = p0;
    shown.col(2).array() -= 0.3;
    float zoom = 0.f;
    Eigen::Vector3f shift;
    core.get_scale_and_shift_to_fit_mesh(shown, g.analysisF, zoom, shift);
    EXPECT_EQ(core.camera_base_zoom, zoom);
    EXPECT_EQ(core.camera_base_translation, shift);
    EXPECT_FLOAT_EQ(core.object_scale, static_cast<float>((shown.colwise().maxCoeff() - shown.colwise().minCoeff()).norm()));

    // Later drawings and another frame do not move it again.
    SetCamera(core, 0.5f, Eigen::Vector3f(4, 5, 6), 9.f);
    const Camera moved(core);
    g.frameToShow = 1;
    g.DrawMarkerMesh();
    EXPECT_EQ(g.viewer.data(g.markerMeshDataId).V(0, 0), 200.0);
    EXPECT_TRUE(Camera(core) == moved);
    g.frameToShow = 0;
    g.DrawMarkerMesh();
    EXPECT_TRUE(Camera(core) == moved);
}

bool WaitForStream(GUI& g, const std::string& needle) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            std::lock_guard<std::mutex> lock(Logger::streamSink_->mutex());
            if (g.logStream.str().find(needle) != std::string::npos) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

// The numbers of the "loglineNN" lines the Log window shows, top to bottom.
std::vector<int> ShownLogLines() {
    std::vector<int> out;
    const std::regex line("logline(\\d+)");
    for (const std::string& l : test::DrawnLines(test::WindowNamed("Log/scrolling"))) {
        std::smatch m;
        if (std::regex_search(l, m, line)) out.push_back(std::stoi(m[1]));
    }
    return out;
}

TEST(LogWindow, KeepsEveryLineInOrderAcrossHideAndShow) {
    test::HeadlessImGui imgui;
    {
        GUI g;
        test::SetUpLayers(g);
        g.logWindowHeight = 700;  // room for every line without scrolling
        g.show3DImageViewer = false;
        Logger::init(g.logStream);
        auto log = [&](int from, int to) {
            for (int i = from; i <= to; ++i) logger().info("logline{:02d}", i);
            ASSERT_TRUE(WaitForStream(g, fmt::format("logline{:02d}", to)));
        };
        log(1, 3);
        imgui.frame([&] { g.draw_menu(); });
        EXPECT_EQ(ShownLogLines(), (std::vector<int>{1, 2, 3}));

        g.showLogWindow = false;
        log(4, 6);
        imgui.frame([&] { g.draw_menu(); });
        log(7, 8);
        imgui.frame([&] { g.draw_menu(); });

        g.showLogWindow = true;
        imgui.frame([&] { g.draw_menu(); });
        EXPECT_EQ(ShownLogLines(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8}));
        log(9, 10);
        imgui.frame([&] { g.draw_menu(); });
        imgui.frame([&] { g.draw_menu(); });
        EXPECT_EQ(ShownLogLines(), (std::vector<int>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10}));
        test::DetachLogger();  // before the stream goes
    }
}

}  // namespace
}  // namespace veltrim
