#include "app/GUI.h"
#include "app/Logger.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/LogCapture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <chrono>
#include <functional>
#include <thread>

namespace veltrim {
namespace {

// Waits until the logger has written text into the stream (under the sink's lock).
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

TEST(LogWindow, TakesTheLoggedTextOnlyWhileItIsOpen) {
    test::HeadlessImGui imgui;
    {
        GUI g;
        test::SetUpLayers(g);
        Logger::init(g.logStream);
        logger().info("first line");
        ASSERT_TRUE(WaitForStream(g, "first line"));

        g.showLogWindow = false;  // hidden: the text piles up in the stream
        imgui.frame([&] { g.draw_menu(); });
        logger().info("second line");
        ASSERT_TRUE(WaitForStream(g, "second line"));
        {
            std::lock_guard<std::mutex> lock(Logger::streamSink_->mutex());
            EXPECT_NE(g.logStream.str().find("first line"), std::string::npos);
        }

        g.showLogWindow = true;
        imgui.frame([&] { g.draw_menu(); });
        {
            std::lock_guard<std::mutex> lock(Logger::streamSink_->mutex());
            EXPECT_EQ(g.logStream.str(), "");
        }
        EXPECT_NE(ImGui::FindWindowByName("Log"), nullptr);
        test::DetachLogger();  // before the stream goes
    }
}

pointRecord_t Candidates(int num, int rows, bool fitted) {
    pointRecord_t p;
    p.numOptim = num;
    p.optimInput = Eigen::MatrixXd::Ones(rows, 5);
    p.optimOutput = Eigen::MatrixXd::Constant(fitted ? rows : 0, 6, fitted ? 2.0 : 0.0);
    p.cylKeep.assign(static_cast<size_t>(rows), true);
    return p;
}

clusterRecord_t Clusters(int num, int keep, int loc, int energy, int size) {
    clusterRecord_t c;
    c.numCluster = num;
    c.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(keep, true);
    c.clusterLoc = Eigen::Matrix<double, -1, 4>::Ones(loc, 4);
    c.clusterEnergy = Eigen::VectorXd::Ones(energy);
    c.clusterSize = Eigen::VectorXi::Ones(size);
    return c;
}

markerRecord_t Markers(int num, int rows) {
    markerRecord_t m;
    m.num = num;
    m.loc = Eigen::MatrixXd::Ones(rows, 4);
    m.energy = Eigen::VectorXd::Ones(rows);
    m.size = Eigen::VectorXi::Ones(rows);
    return m;
}

ImGuiWindow* ChildOf(const char* parent) {
    const std::string prefix = std::string(parent) + "/scrolling";
    for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
        if (std::string(w->Name).rfind(prefix, 0) == 0) return w;
    return nullptr;
}

// Height of the Property Editor's list with every row opened: rows and their fields drawn.
float EditorListHeight(GUI& g, int rowsToOpen) {
    test::HeadlessImGui imgui;
    test::SetUpLayers(g);
    g.showPropertyEditor = true;
    g.showLogWindow = g.show3DImageViewer = false;
    for (int k = 0; k < 3; ++k) {
        imgui.frame([&] { g.draw_menu(); });
        if (ImGuiWindow* list = ChildOf("Property Editor"))
            for (int uid = 0; uid < rowsToOpen; ++uid) {
                const ImGuiID row = ImHashData(&uid, sizeof(uid), list->ID);
                list->StateStorage.SetInt(ImHashStr("Object", 0, row), 1);
            }
    }
    ImGuiWindow* list = ChildOf("Property Editor");
    return list ? list->ContentSize.y : -1.f;
}

TEST(PropertyEditor, ListsDrawOnlyTheRowsEveryFieldOfTheirRecordHolds) {
    struct Case {
        const char* what;
        std::function<void(GUI&)> inconsistent, consistent;
    };
    const Case cases[] = {
        {"candidates", [](GUI& g) { g.pointRecord = Candidates(50, 3, true); },
         [](GUI& g) { g.pointRecord = Candidates(3, 3, true); }},
        {"candidates before the fits", [](GUI& g) { g.pointRecord = Candidates(9, 2, false); },
         [](GUI& g) { g.pointRecord = Candidates(2, 2, false); }},
        {"clusters", [](GUI& g) { g.propertyListType = 1, g.clusterRecord = Clusters(7, 2, 3, 3, 1); },
         [](GUI& g) { g.propertyListType = 1, g.clusterRecord = Clusters(1, 1, 1, 1, 1); }},
        {"markers", [](GUI& g) { g.propertyListType = 2, g.markerRecord = {Markers(9, 2)}; },
         [](GUI& g) { g.propertyListType = 2, g.markerRecord = {Markers(2, 2)}; }},
        {"markers of a frame without a record",
         [](GUI& g) { g.propertyListType = 2, g.markerRecord = {Markers(2, 2)}, g.frameToShow = 1; },
         [](GUI& g) { g.propertyListType = 2, g.markerRecord = {Markers(0, 0)}; }},
    };
    for (const Case& c : cases) {
        GUI a, b;
        c.inconsistent(a);
        c.consistent(b);
        EXPECT_FLOAT_EQ(EditorListHeight(a, 60), EditorListHeight(b, 60)) << c.what;
    }
}

TEST(PropertyEditor, ShowsAtMostAThousandRowsAndSaysSo) {
    const auto height = [](int n) {
        GUI g;
        g.propertyListType = 2;
        g.markerRecord = {Markers(n, n)};
        return EditorListHeight(g, 0);
    };
    const float h999 = height(999), h1000 = height(1000), h1001 = height(1001), h1500 = height(1500);
    const float row = height(2) - height(1);
    EXPECT_GT(row, 0.f);
    EXPECT_GT(h1000 - h999, row);  // one more row and the notice line
    EXPECT_FLOAT_EQ(h1000, h1001);
    EXPECT_FLOAT_EQ(h1000, h1500);
}

void OpenNode(const char* window, const char* label) {
    if (ImGuiWindow* w = ImGui::FindWindowByName(window)) w->StateStorage.SetInt(ImHashStr(label, 0, w->ID), 1);
}

TEST(ImageViewerWindow, FramesBeyondTheHeldDataAreNotReadOrWritten) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.imgData = {test::MakeFrame(2, 3, 2, [](int, int, int z) { return z * 1.0; })};
    g.framesLoaded = 3;  // more frames than held, as in analysis mode
    g.markerPointStatus = Eigen::Matrix<bool, -1, 1>::Constant(2, false);
    g.frameToShow = 7;
    g.sliceToShow = 9;
    g.imgViewerType = 1;
    for (int stage : {1, 6}) {
        g.stage = stage;
        for (int k = 0; k < 3; ++k) {
            imgui.frame([&] { g.draw_menu(); });
            for (const char* node : {"Advanced multi-frame marker visualization", "Advanced optical flow visualization",
                                     "Advanced viewer"})
                OpenNode("3D Image Viewer", node);
        }
    }
    EXPECT_EQ(g.frameToShow, 7);  // the sliders change nothing by themselves
    EXPECT_EQ(g.markerPointStatus.size(), 2);
}

}  // namespace
}  // namespace veltrim
