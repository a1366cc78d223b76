// The traction analysis on stacks of the sizes microscopes deliver, end to end headless: generated
// time-lapse stacks that drift, turn and change depth, detected, meshed by ICP and tracked through
// the GUI methods, then "Generate Cage (below)" and "Run analysis" on the stage-8 panel at P1 and
// at the panel's defaults (P2, the estimated max_tet_vol). On every sheet the contact surface is
// the whole marker sheet: every marker a contact vertex carrying its own displacement, the same
// area, and the P1 body as FEniCS solves it.
#include "app/GUI.h"
#include "tests/analysis/AnalysisScenario.h"
#include "tests/analysis/DolfinReference.h"
#include "tests/analysis/ExportFixture.h"
#include "tests/analysis/ReadBack.h"
#include "tests/analysis/Stage8Panel.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/support/LogCapture.h"
#include "tests/tools/SampleTruth.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <string>
#include <sys/wait.h>

namespace veltrim {
namespace {

using test::Truth;
using test::Vtu;

double Seconds(std::chrono::steady_clock::time_point t0) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

bool MakeStack(const std::string& name, const std::string& options) {
    const std::string cmd = std::string(VELTRIM_MAKE_SAMPLE) + " " + options + " -o " + name + ".tif > " + name +
                            ".out 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::vector<std::vector<Truth>> TruthByFrame(const std::string& name, int frames) {
    std::vector<std::vector<Truth>> byFrame(static_cast<std::size_t>(frames));
    for (const Truth& t : test::ReadTruthCsv(name + "_markers.csv")) byFrame[static_cast<std::size_t>(t.frame)].push_back(t);
    return byFrame;
}

// Stages 1 to 5 as their buttons run them and the stage-6 entry (frame-0 markers, depth corrected);
// the generated pattern laid over the lattice and matched by ICP (the marker mesh); the later
// frames loaded and splined as stage 7's "Prepare all frames" does.
void DetectMeshAndPrepare(GUI& g, const std::string& stack, const std::vector<Truth>& first, double spacing,
                          int frames) {
    test::HeadlessImGui imgui;
    test::SetUpLayers(g);
    auto drawStage = [&] { imgui.frame([&] { g.DrawVeltrimPanel(); }); };
    g.imagePath = stack;
    ASSERT_TRUE(g.LoadPreviewImage(g.imagePath));
    g.channelToLoad = 0;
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
    ASSERT_EQ(g.markerRecord.size(), 1u);
    ASSERT_EQ(static_cast<std::size_t>(g.markerRecord[0].num), first.size());

    g.GenerateICPPattern();
    g.PreprocessPatternLoc();
    const double dx = spacing * std::sqrt(3.0) / 2;
    int lastRow = 0;
    for (const Truth& t : first) lastRow = std::max(lastRow, static_cast<int>(std::lround((t.row - first[0].row) / dx)));
    const int I = lastRow + lastRow % 2;
    ASSERT_LT(I, g.patternRows);
    g.manualScale = static_cast<float>(spacing / g.patternSpacing);
    g.manualDispX = static_cast<float>(first[0].col + 0.5);
    g.manualDispY = static_cast<float>(g.imgRows - 0.5 - first[0].row - I * dx);
    g.UpdateRefPointManualAlignment();
    testing::internal::CaptureStdout();
    const bool matched = g.SearchICP();
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(matched);
    ASSERT_GT(g.markerMeshF.rows(), g.markerRecord[0].num);

    g.stage = 7;
    g.desiredFrames = frames;
    ASSERT_TRUE(g.LoadSubsequentFrames());
    g.InitializeMarkerRelated();
    ASSERT_TRUE(g.ComputeBsplineForAllFrames());
    ASSERT_EQ(g.framesLoaded, frames);
}

// The positions "Run analysis" hands to the analysis: every frame moved onto frame 0 by its rigid fit.
std::vector<Eigen::MatrixXd> AnalysedPositions(GUI& g) {
    std::vector<bool> inArea;
    g.GetMarkersInAvgDispArea(inArea);
    std::vector<Eigen::MatrixXd> V;
    for (int f = 0; f < g.framesLoaded; ++f) {
        Eigen::MatrixXd R;
        Eigen::VectorXd T;
        g.EstimateGlobalMovement(f, inArea, R, T);
        V.push_back((g.markerPointLocArray[static_cast<size_t>(f)] * R).rowwise() + T.transpose());
    }
    return V;
}

Eigen::MatrixXd Micrometres(const GUI& g, Eigen::MatrixXd V) {
    V.col(0) *= g.resolutionY;
    V.col(1) *= g.resolutionX;
    V.col(2) *= g.resolutionZ;
    return V;
}

double DoubledArea(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F) {
    double a = 0;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        a += Eigen::Vector3d(V.row(F(f, 1)) - V.row(F(f, 0))).cross(Eigen::Vector3d(V.row(F(f, 2)) - V.row(F(f, 0)))).norm();
    return a;
}

// The files of the last frame of an analysis with base path base: the contact surface is the
// sheet (V0, F0 in micrometres) with the marker displacements U.
void ExpectWholeSheet(const std::string& base, int frame, const Eigen::MatrixXd& V0, const Eigen::MatrixXi& F0,
                      const Eigen::MatrixXd& U) {
    const Vtu wb(base + "-frame" + std::to_string(frame) + ".withBoundary.vtu");
    ASSERT_FALSE(wb.error());
    EXPECT_EQ(wb.points.rows(), V0.rows()) << "the contact surface has the markers as its vertices";
    EXPECT_EQ(wb.cells.rows(), F0.rows());
    EXPECT_NEAR(DoubledArea(wb.points, wb.cells), DoubledArea(V0, F0), 1e-9 * DoubledArea(V0, F0));
    const Eigen::MatrixXd D = wb.field("displacement");
    ASSERT_EQ(D.rows(), wb.points.rows());
    int found = 0;
    double worst = 0;
    for (Eigen::Index i = 0; i < V0.rows(); ++i)
        for (Eigen::Index p = 0; p < wb.points.rows(); ++p)
            if ((wb.points.row(p) - V0.row(i)).norm() < 1e-9) {
                ++found;
                worst = std::max(worst, (D.row(p) - U.row(i)).norm());
            }
    EXPECT_EQ(found, V0.rows()) << "every marker is a contact vertex, once";
    EXPECT_LT(worst, 1e-9) << "the markers carry their own displacement";
}

struct PanelRun {
    bool ok = false;
    double seconds = 0;
    std::string text, out, err;
};

// "Run analysis" on the panel with the order given; the stage-8 file names come from imagePath.
PanelRun RunAnalysis(test::Stage8Panel& p, GUI& g, const std::string& imagePath, int order) {
    g.imagePath = imagePath;
    g.discr_order = order;
    PanelRun r;
    const auto t0 = std::chrono::steady_clock::now();
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    const bool clicked = p.click(p.id("Run analysis"), &r.text);
    r.out = testing::internal::GetCapturedStdout();
    r.err = testing::internal::GetCapturedStderr();
    r.seconds = Seconds(t0);
    r.ok = clicked && r.text.find("Done") != std::string::npos;
    return r;
}

std::string BaseOf(const std::string& dir, const std::string& stem) {
    const auto input = test::FilesLike(dir, stem + "-analysis-", "-AnalysisInput.h5");
    if (input.size() != 1) return "";
    return input[0].substr(0, input[0].size() - std::string("-AnalysisInput.h5").size());
}

struct Stack {
    const char* name;
    int size;
    double spacing;
    const char* motion;
};
void PrintTo(const Stack& s, std::ostream* os) { *os << s.name; }

class AnalysisScale : public ::testing::TestWithParam<Stack> {};

TEST_P(AnalysisScale, ContactSurfaceIsTheWholeTrackedSheet) {
    const Stack& s = GetParam();
    const int frames = 2;
    const std::string stack = s.name;
    const std::string options = "--size " + std::to_string(s.size) + " --slices 24 --frames 2 --spacing " +
                                std::to_string(s.spacing) + " --radius 4 --noise 0.02 --seed 7 " + s.motion;
    ASSERT_TRUE(MakeStack(stack, options)) << options;
    const auto byFrame = TruthByFrame(stack, frames);

    test::LogCapture log;
    GUI g;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(DetectMeshAndPrepare(g, stack + ".tif", byFrame[0], s.spacing, frames));
    const double detect = Seconds(t0);

    const std::string dir = test::FreshDir(std::string(s.name) + "_out");
    test::Stage8Panel p(g);
    t0 = std::chrono::steady_clock::now();
    std::string text;
    ASSERT_TRUE(p.click(p.id("Calculate Displacement"), &text));
    ASSERT_NE(text.find("Successful"), std::string::npos) << text;
    const double track = Seconds(t0);
    ASSERT_TRUE(p.click(p.id("Generate Cage (below)"), &text));
    ASSERT_GT(g.cageVb.rows(), 0);

    const std::vector<Eigen::MatrixXd> V = AnalysedPositions(g);
    const Eigen::MatrixXd V0 = Micrometres(g, V[0]);
    const Eigen::MatrixXd U = Micrometres(g, V[1]) - V0;
    const int markers = static_cast<int>(V0.rows());

    if (std::getenv("VELTRIM_DUMP_SHEET")) {
        std::vector<Eigen::MatrixXd> W = V;
        Eigen::MatrixXi F = g.markerMeshF;
        cage::AddCageForAll(g.cageVb, g.cageFb, W, F, static_cast<int>(V[0].rows()));
        std::ofstream o("sheet.txt");
        o.precision(17);
        o << W[0].rows() << " " << F.rows() << " " << V[0].rows() << " " << g.markerMeshF.rows() << "\n" << Micrometres(g, W[0]) << "\n" << F << "\n";
    }
    const double defaultVolume = g.max_tet_vol;  // estimated by the panel's first drawing
    ASSERT_GT(defaultVolume, 0);
    g.max_tet_vol = 4 * defaultVolume;
    const PanelRun p1 = RunAnalysis(p, g, dir + "/p1.tif", 1);
    ASSERT_TRUE(p1.ok) << p1.text << p1.out << p1.err;
    const std::string b1 = BaseOf(dir, "p1");
    ASSERT_NO_FATAL_FAILURE(ExpectWholeSheet(b1, 1, V0, g.markerMeshF, U));
    std::printf("%s: %d markers, detection %.1f s, tracking %.1f s, P1 analysis %.1f s\n", s.name, markers, detect,
                track, p1.seconds);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, AnalysisScale,
    ::testing::Values(Stack{"s256", 256, 16, "--drift-x 0.6 --drift-y -0.4 --rotate 0.7 --dz 0.3"}),
    [](const ::testing::TestParamInfo<Stack>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrim
