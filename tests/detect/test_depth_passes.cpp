// The two passes of the depth correction with a trial count other than the default, the range
// status at the last trial, and the stage-5 "Depth search" button: its arguments and the warning
// when the search fails.
#include "app/GUI.h"
#include "detect/DepthCorrection.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/detect/DetectFixture.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/StartWorkerThreads.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <sstream>

namespace veltrim {
namespace {

using test::HeadlessMouse;
using test::LogCapture;

// One marker off its depth in the one-marker volume.
void OneMarkerOffDepth(GUI& g) {
    g.imgData[0] = test::OneMarkerVolume();
    g.bsplv[0] = test::OneMarkerSpline();
    g.imgRows = g.imgCols = 48;
    g.layerPerImg = 14;
    g.layerEnd = 13;
    markerRecord_t m;
    m.num = 1;
    m.loc = (Eigen::MatrixXd(1, 4) << 20.2, 19.7, 4.33, 4.0).finished();
    m.energy = Eigen::VectorXd::Constant(1, -0.2);
    m.size = Eigen::VectorXi::Constant(1, 20);
    g.markerRecord = {m};
}

// Column counts of the energy tables printed by the passes, in order.
std::vector<int> TableWidths(const std::string& out) {
    std::vector<int> widths;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        if (line != " >>>>>>> depth correction energy_cache >>>>>>>") continue;
        std::getline(in, line);  // "Frame = 0"
        std::getline(in, line);  // empty
        std::getline(in, line);  // the marker's trials
        std::istringstream row(line);
        int n = 0;
        for (double v; row >> v;) ++n;
        widths.push_back(n);
    }
    return widths;
}

// Frame 0's marker after a first pass of K trials per side at `gap` and, when asked, a second pass
// of 20 trials at gap / 20, each run on its own.
markerRecord_t PassByPass(int K, double gap, bool second) {
    GUI g;
    OneMarkerOffDepth(g);
    testing::internal::CaptureStderr();  // the notes of the first pass
    g.MarkerDepthCorrection(0, K, gap, false, false);
    if (second) g.MarkerDepthCorrection(0, 20, gap / 20, false, false);
    testing::internal::GetCapturedStderr();
    return g.markerRecord[0];
}

TEST(DepthPasses, SecondPassSearchesTwentyTrialsAtAGapOfAGapOverTwenty) {
    const double gap = 0.2f;
    const markerRecord_t first = PassByPass(5, gap, false), both = PassByPass(5, gap, true);
    ASSERT_NE(first.loc(0, 2), 4.33) << "the first pass moves the marker";
    ASSERT_NE(both.loc(0, 2), first.loc(0, 2)) << "the second pass refines it";

    LogCapture log;
    GUI g;
    OneMarkerOffDepth(g);
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool ok = g.MarkerRecursiveDepthCorrection(0, 5, gap, true, true, false);
    testing::internal::GetCapturedStderr();
    const std::string out = testing::internal::GetCapturedStdout();
    // The first pass's smoothed minimum lies at its last trial (range exceeded); the forced second
    // pass runs all the same.
    EXPECT_FALSE(ok);
    EXPECT_EQ(TableWidths(out), (std::vector<int>{11, 41}));
    EXPECT_EQ(g.markerRecord[0].loc, both.loc);
    EXPECT_EQ(g.markerRecord[0].energy, both.energy);
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::info, "========== Second Round Depth Correction: frame 0 =========="),
              1);
}

struct Stage5 {
    test::HeadlessImGui imgui;
    GUI g;
    HeadlessMouse mouse{imgui, g};
    Stage5() {
        test::SetUpLayers(g);
        OneMarkerOffDepth(g);
        g.stage = 5;
        g.showLogWindow = g.show3DImageViewer = false;
        mouse.frame();
        const ImGuiID window = HeadlessMouse::WindowId("Veltrim Config");
        ImGui::FindWindowByName("Veltrim Config")->StateStorage.SetInt(ImHashStr("Advanced post-cluster", 0, window), 1);
    }
    bool depthSearch() {
        const ImGuiID node = HeadlessMouse::Id(HeadlessMouse::WindowId("Veltrim Config"), "Advanced post-cluster");
        return mouse.clickIn("Veltrim Config", HeadlessMouse::Id(node, "Depth search"), 36.f);
    }
};

TEST(DepthPasses, DepthSearchButtonRunsBothPassesWithThePanelsTrialsAndGap) {
    LogCapture log;
    Stage5 s;
    s.g.dcTrialNum = 2;  // a range too short to reach the marker's depth: the result depends on it
    s.g.dcGap = 0.15f;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(s.depthSearch());
    testing::internal::GetCapturedStderr();
    const markerRecord_t want = PassByPass(2, 0.15f, true);
    ASSERT_NE(want.loc, PassByPass(20, 0.15f, true).loc);
    EXPECT_EQ(s.g.markerRecord[0].loc, want.loc);
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug, "   <button> Depth search"), 1);
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::warn, "  <button> Depth search: Fatal error. Ignore operation."), 0);
}

// A search too large for memory fails inside the correction: the button warns, the panel goes on and
// the marker stays where it was.
TEST(DepthPasses, DepthSearchThatFailsIsWarnedAndIgnored) {
    VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS();
    LogCapture log;
    Stage5 s;
    const Eigen::MatrixXd before = s.g.markerRecord[0].loc;
    s.g.dcTrialNum = 40'000'000;  // 80 million trials of 8 bytes per table
    {
        test::StartWorkerThreads();
        test::AddressSpaceLimit limit(256.0 * 1024 * 1024);
        if (!limit.active()) GTEST_SKIP() << "cannot lower the address-space limit";
        testing::internal::CaptureStderr();
        ASSERT_TRUE(s.depthSearch());
        testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(s.g.markerRecord[0].loc, before);
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::warn, "  <button> Depth search: Fatal error. Ignore operation."), 1);
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug, "   <button> Depth search"), 0);
    s.mouse.frame();  // the panel still draws
}

TEST(DepthPasses, SmoothedMinimumAtTheLastTrialExceedsTheRange) {
    LogCapture log;
    const Eigen::RowVector4d loc(10.0, 20.0, 5.0, 4.0);
    const int K = 3;
    DepthTrials tr;
    tr.x = Eigen::MatrixXd::Constant(1, 2 * K + 1, loc(0));
    tr.y = Eigen::MatrixXd::Constant(1, 2 * K + 1, loc(1));
    tr.r = Eigen::MatrixXd::Constant(1, 2 * K + 1, loc(3));
    tr.z.resize(1, 2 * K + 1);
    tr.energy.resize(1, 2 * K + 1);
    for (int j = 0; j <= 2 * K; ++j) {
        tr.z(0, j) = loc(2) + (j - K) * 0.2;
        tr.energy(0, j) = 0.01 - 0.01 * j;  // a gentle ramp down to the last trial
    }
    DepthPassSettings st;
    st.frame = 2;
    st.trialNum = K;
    st.gap = 0.2;
    const DepthPassResult r = ChooseDepths(tr, loc, Eigen::VectorXd::Constant(1, -0.05), st);
    EXPECT_EQ(r.status[0], kDepthRangeExceeded);
    EXPECT_TRUE(r.valid[0]);
    EXPECT_FALSE(r.ok);
    EXPECT_NEAR(r.loc(0, 2), 5.0 + 3 * 0.2, 1e-12);
    EXPECT_EQ(r.energy(0), 0.01 - 0.06);
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::warn,
                                "> [warning] Exceed search range limit: Frame 2, Marker index 0 at [10.00, 20.00, 5.00]."),
              1);
}

}  // namespace
}  // namespace veltrim
