// The stage-7 panel, headless with a mouse: prepared frames adopted once, "Prepare all frames" after a
// flow run, a stack that cannot be read, the flow's failure path, and the marker overlay.
#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/detect/DetectFixture.h"
#include "tests/support/LogCapture.h"
#include "tests/track/Stage7Fixture.h"
#include "tests/tools/SampleTruth.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cstdlib>
#include <random>
#include <string>
#include <sys/wait.h>

namespace veltrim {
namespace {

using test::HeadlessMouse;
using test::LogCapture;
using test::Markers;

// Adds up the comparison results as 0 or 1. The text must match in full, so the leading spaces of
// the button messages matter and a longer message holding the same words does not count.
int Count(const std::vector<test::CaptureSink::Line>& lines, spdlog::level::level_enum level, const std::string& text) {
    int n = 0;
    for (const auto& l : lines) n += l.level == level && l.text == text;
    return n;
}

using Panel = test::Stage7Panel;

// Three frames are held and marked as prepared, but framesLoaded and markerRecord still stand at
// one. The first drawing has to bring them level: three records, three point arrays, and a flow
// entry for each step between neighbouring frames, so 3 - 1 = 2.
TEST(Stage7Panel, AdoptsFramesPreparedInStageTwoOnce) {
    Panel p;
    GUI& g = p.g;
    Eigen::MatrixXd loc(2, 4);
    loc << 5, 6, 2, 4, 8, 9, 3, 4;
    g.imgData = {test::RandomFrame(12, 12, 5, 1), test::RandomFrame(12, 12, 5, 2), test::RandomFrame(12, 12, 5, 3)};
    g.markerRecord = {Markers(loc)};
    g.framesPrepared = true;
    g.preparedFrames = g.desiredFrames = 3;
    g.framesLoaded = 1;
    p.mouse.frame();
    EXPECT_EQ(g.framesLoaded, 3);
    EXPECT_EQ(g.markerRecord.size(), 3u);
    EXPECT_EQ(g.opticalFlowCorrection.size(), 2u);
    EXPECT_EQ(g.markerPointLocArray.size(), 3u);
    // Later redraws only show the text.
    g.markerRecord.resize(1);
    // Puts the two values back to what they were before the first drawing. If adoption ran again
    // on a redraw, they would return to 3, so staying at 1 over two frames shows it happens once.
    g.framesLoaded = 1;
    p.mouse.frame();
    p.mouse.frame();
    EXPECT_EQ(g.framesLoaded, 1);
    EXPECT_EQ(g.markerRecord.size(), 1u);
    EXPECT_FALSE(p.click("Prepare all frames"));  // the loading block is not shown
}

// A small three-frame stack from the sample tool, named after the running test (tests may run at
// once in the same folder), whose markers (from its truth) are frame 0's.
struct SmallStack {
    // GoogleTest knows the current test only while one is running, so build a SmallStack inside a
    // test body, not as a global.
    std::string base = ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::vector<test::Truth> frame0;
    SmallStack() {
        const int status = std::system((std::string(VELTRIM_MAKE_SAMPLE) +
                                        " --size 56 --slices 12 --frames 3 --spacing 16 --radius 3.5 --seed 7"
                                        " --drift-x 0.6 --dz 0.2 -o " + base + ".tif > " + base + ".out 2>&1")
                                           .c_str());
        // EXPECT and not ASSERT, because ASSERT returns from the function, which GoogleTest does
        // not support in a constructor. After a failed run the body goes on to read the truth
        // file.
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        for (const test::Truth& t : test::ReadTruthCsv(base + "_markers.csv"))
            if (t.frame == 0) frame0.push_back(t);
    }
    // Takes the place of stages 2 to 5: after the preview and stage 1, the truth positions become
    // frame 0's record. The fourth column is the radius, 3.5 as passed to the tool. Frames 1 and 2
    // are left for the panel's button, which desiredFrames = 3 asks for.
    void load(GUI& g) const {
        g.imagePath = base + ".tif";
        ASSERT_TRUE(g.LoadPreviewImage(g.imagePath));
        ASSERT_TRUE(g.ApplyStage1());
        Eigen::MatrixXd loc(static_cast<Eigen::Index>(frame0.size()), 4);
        for (std::size_t i = 0; i < frame0.size(); ++i)
            loc.row(static_cast<Eigen::Index>(i)) << frame0[i].row, frame0[i].col, frame0[i].slice, 3.5;
        g.markerRecord = {Markers(loc)};
        g.desiredFrames = 3;
    }
};

TEST(Stage7Panel, PrepareAllFramesAfterAFlowRunResetsTheFlowAndKeepsTrackedRecords) {
    const SmallStack stack;
    ASSERT_GE(stack.frame0.size(), 2u);
    LogCapture log;
    Panel p;
    GUI& g = p.g;
    stack.load(g);
    ASSERT_TRUE(p.click("Prepare all frames"));
    ASSERT_EQ(g.framesLoaded, 3);
    ASSERT_EQ(g.markerRecord.size(), 3u);
    // Starts at 1 because the frames after the first are the ones the button adds.
    for (int k = 1; k < 3; ++k) EXPECT_TRUE(g.bsplv[static_cast<std::size_t>(k)].IsFitted());

    ASSERT_TRUE(p.click("Start Optical Flow"));
    ASSERT_EQ(g.opticalFlowCorrection.size(), 2u);
    EXPECT_GT(g.opticalFlowCorrection[0].cwiseAbs().maxCoeff(), 0.05);
    // Column 0 is the displacement along the rows. The sample drifts in the positive direction, so
    // the mean over the markers must be positive, while a single marker's flow may vary.
    EXPECT_GT(g.opticalFlowCorrection[0].col(0).mean(), 0.0);  // the drift along the rows
    // The shift makes frame 2's record differ from anything a fresh preparation would write. The
    // copy taken next can therefore equal the record after the second click only if that record
    // was kept.
    g.markerRecord[2].loc(0, 0) += 0.7;  // a tracked position
    const Eigen::MatrixXd tracked = g.markerRecord[2].loc;

    ASSERT_TRUE(p.click("Prepare all frames"));
    ASSERT_EQ(g.opticalFlowCorrection.size(), 2u);
    // A tolerance of 0 accepts exact zeros only, so a leftover of the earlier flow, however small,
    // fails here.
    for (const auto& f : g.opticalFlowCorrection) EXPECT_TRUE(f.isZero(0.0));
    EXPECT_EQ(g.markerRecord[2].loc, tracked);
    const auto lines = log.lines();
    EXPECT_EQ(Count(lines, spdlog::level::debug, "   <button> Prepare all frames"), 2);
    EXPECT_EQ(Count(lines, spdlog::level::debug, "   <button> Start Optical Flow"), 1);
    EXPECT_EQ(Count(lines, spdlog::level::info, "Optical Flow computed"), 1);
}

// A stack that cannot be read stops the loading with an error; what was held stays usable.
TEST(Stage7Panel, FailedReadKeepsWhatWasLoaded) {
    const SmallStack stack;
    LogCapture log;
    Panel p;
    GUI& g = p.g;
    stack.load(g);
    ASSERT_TRUE(p.click("Prepare all frames"));
    ASSERT_TRUE(p.click("Start Optical Flow"));
    // A copy, compared after the failed load. A successful preparation would have set the flow to
    // zero, so equality shows that the failure came before the reset.
    const auto flow = g.opticalFlowCorrection;
    g.imagePath = "missing.tif";
    g.desiredFrames = 2;
    // Reading the log also empties it. Dropping the lines so far means that the errors counted
    // below come from the failed read alone.
    log.lines();
    // A true result says only that the button was pressed, not that the loading worked.
    ASSERT_TRUE(p.click("Prepare all frames"));
    EXPECT_EQ(g.framesLoaded, 3);
    EXPECT_EQ(g.imgData.size(), 3u);
    EXPECT_EQ(g.markerRecord.size(), 3u);
    ASSERT_EQ(g.opticalFlowCorrection.size(), 2u);
    EXPECT_EQ(g.opticalFlowCorrection[1], flow[1]);
    int errors = 0;
    for (const auto& l : log.lines()) errors += l.level == spdlog::level::err;
    EXPECT_GE(errors, 1);
    // desiredFrames is still 2 here, yet three statuses are expected: tracking covers the frames
    // held, not the number asked for.
    g.OptimizeAllFrames(false);  // tracks on the frames held
    EXPECT_EQ(g.markerRecord.size(), 3u);
    EXPECT_EQ(g.dcStatus.size(), 3u);
}

TEST(Stage7Panel, FlowFailureIsReportedOnTheLogAndStandardError) {
    LogCapture log;
    Panel p;
    GUI& g = p.g;
    Eigen::MatrixXd loc(1, 4);
    loc << 3, 3, 1, 3;
    // 10 x 10 against 10 x 11: one extra column is enough to make the flow fail.
    g.imgData = {test::RandomFrame(10, 10, 4, 4), test::RandomFrame(10, 11, 4, 5)};  // frames of different sizes
    g.framesLoaded = g.desiredFrames = 2;
    g.markerRecord = {Markers(loc)};
    g.InitializeMarkerRelated();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(p.click("Start Optical Flow"));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("   <button> [Optical Flow] Fatal error encountered.\n"), std::string::npos) << err;
    auto lines = log.lines();
    EXPECT_EQ(Count(lines, spdlog::level::err, "   <button> [Optical Flow] Fatal error encountered."), 1);
    EXPECT_EQ(Count(lines, spdlog::level::debug, "   <button> Start Optical Flow"), 1);
    EXPECT_EQ(Count(lines, spdlog::level::info, "Optical Flow computed"), 0);

    // alpha = 0 is refused before the flow runs, with its own message.
    g.imgData[1] = test::RandomFrame(10, 10, 4, 6);
    // The second frame has the right size again, so alpha is the only reason left for a refusal.
    g.opticalFlowAlpha = 0.0;
    testing::internal::CaptureStderr();
    ASSERT_TRUE(p.click("Start Optical Flow"));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("alpha must be a finite number other than 0"),
              std::string::npos);
    lines = log.lines();
    // One and not two, since the earlier read of the log already took the first click's line.
    EXPECT_EQ(Count(lines, spdlog::level::debug, "   <button> Start Optical Flow"), 1);
    EXPECT_EQ(Count(lines, spdlog::level::info, "Optical Flow computed"), 0);
}

TEST(Stage7Panel, DrawsTheShownFrameOrEveryTickedFrame) {
    Panel p;
    GUI& g = p.g;
    g.imgRows = g.imgCols = 20;
    Eigen::MatrixXd loc(3, 4);
    loc << 5, 6, 2, 4, 8, 9, 3, 4, 12, 3, 2, 4;
    g.imgData = {test::RandomFrame(20, 20, 5, 1), test::RandomFrame(20, 20, 5, 2), test::RandomFrame(20, 20, 5, 3)};
    g.framesLoaded = g.desiredFrames = 3;
    g.markerRecord = {Markers(loc)};
    g.InitializeMarkerRelated();
    // Moves a marker in frame 2 alone, then rebuilds the point arrays, which the drawn points are
    // compared with below.
    g.markerRecord[2].loc(0, 0) = 6.0;
    g.UpdateMarkerPointLocArray();
    struct Case {
        bool override;
        int frameToShow;
        std::vector<bool> ticked;
        int points;
    };
    // Without the override only frameToShow counts and the ticks are ignored: frame 2 gives 3
    // points, and frame 5, beyond the three loaded, gives none. With it the ticks decide and
    // frameToShow is ignored: two ticked frames of 3 markers give 6 points, no ticks give 0.
    for (const Case& c : {Case{false, 2, {true, true, true}, 3}, Case{true, 0, {true, false, true}, 6},
                          Case{true, 0, {false, false, false}, 0}, Case{false, 5, {true, true, true}, 0}}) {
        g.markerManualOverride = c.override;
        g.frameToShow = c.frameToShow;
        for (int f = 0; f < 3; ++f) g.markerPointStatus(f) = c.ticked[static_cast<std::size_t>(f)];
        // The points are cleared inside the frame, just before drawing, so the count holds this
        // case's points and none from the case before.
        p.imgui.frame([&] {
            g.viewer.data().clear_points();
            g.DrawVeltrimPanel();
        });
        const Eigen::MatrixXd& P = g.viewer.data().points;
        EXPECT_EQ(P.rows(), c.points) << c.override << " " << c.frameToShow;
        EXPECT_EQ(g.viewer.data().point_size, 7.f);
        if (!c.override && c.points == 3) {
            EXPECT_EQ(P(0, 1), g.markerPointLocArray[2](0, 1));
        }
    }
}

// The marker-drag block acts on the shown later frame; its hover point is drawn on the main layer.
TEST(Stage7Panel, MarkerDragBlockRefitsTheShownFrame) {
    Panel p;
    GUI& g = p.g;
    g.imgData = {test::MarkerVolume(48, 48, 22, {{20.3, 19.6, 8.0, 4.0}}),
                 test::MarkerVolume(48, 48, 22, {{21.0, 19.0, 8.0, 4.0}})};
    g.bsplv = {test::FittedSpline(g.imgData[0]), test::FittedSpline(g.imgData[1])};
    g.imgRows = g.imgCols = 48;
    g.layerPerImg = 22;
    g.layerEnd = 21;
    g.framesLoaded = g.desiredFrames = 2;
    Eigen::MatrixXd loc(1, 4);
    loc << 20.3, 19.6, 8.0, 4.0;
    g.markerRecord = {Markers(loc)};
    g.InitializeMarkerRelated();
    // Set after InitializeMarkerRelated, which creates the record for frame 1. The start is 0.6
    // and 0.5 away from the true centre (21.0, 19.0), well outside the 0.15 allowed at the end, so
    // the test passes only if the refit moves it.
    g.markerRecord[1].loc.row(0) << 21.6, 18.5, 8.0, 4.0;  // put down next to the marker
    g.frameToShow = 1;

    g.moveMarkers = true;
    g.markerHovered = true;
    g.markerDragHitIndex = 0;
    g.UpdateMarkerPointLocArray();
    p.imgui.frame([&] {
        g.viewer.data().clear_points();
        g.DrawVeltrimPanel();
    });
    const Eigen::MatrixXd& P = g.viewer.data().points;
    int hover = 0;
    // Columns 3 to 5 hold the point's colour. Cyan (0, 1, 1) marks the hovered marker, and exactly
    // one is expected.
    for (Eigen::Index i = 0; i < P.rows(); ++i) hover += P(i, 3) == 0 && P(i, 4) == 1 && P(i, 5) == 1;
    EXPECT_EQ(hover, 1);

    // ImGui keeps a header's open state in its window's storage, under an id seeded with the
    // window's. Writing 1 there opens the block without a click. The window must have been drawn
    // once before, or it is not found by name.
    const ImGuiID window = HeadlessMouse::WindowId("Veltrim Config");
    if (ImGuiWindow* w = ImGui::FindWindowByName("Veltrim Config"))
        w->StateStorage.SetInt(ImHashStr("Manually move markers", 0, window), 1);
    // The button sits inside the header, so its id is hashed from the header's id and not straight
    // from the window's.
    ASSERT_TRUE(p.mouse.clickIn("Veltrim Config",
                                HeadlessMouse::Id(HeadlessMouse::Id(window, "Manually move markers"), "Optimize this frame"),
                                36.f));
    EXPECT_FALSE(g.moveMarkers);
    EXPECT_NEAR(g.markerRecord[1].loc(0, 0), 21.0, 0.15);
    EXPECT_NEAR(g.markerRecord[1].loc(0, 1), 19.0, 0.15);
    // Exact equality: refitting the shown frame must leave frame 0 untouched.
    EXPECT_EQ(g.markerRecord[0].loc, loc);
}

}  // namespace
}  // namespace veltrim
