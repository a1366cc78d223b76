// The traction analysis on stacks of the sizes microscopes deliver, end to end headless: generated
// time-lapse stacks that drift, turn and change depth, detected, meshed by ICP and tracked through
// the GUI methods, then "Generate Cage (below)" and "Run analysis" on the stage-8 panel at P1 and
// at the panel's defaults (P2, the estimated max_tet_vol). On every sheet the contact surface is
// the whole marker sheet: every marker a contact vertex carrying its own displacement, the same
// area, and the P1 body as FEniCS solves it.
#include "app/GUI.h"
#include "platform/fem/AvailableMemory.h"
#include "tests/analysis/AnalysisScenario.h"
#include "tests/analysis/DolfinReference.h"
#include "tests/analysis/ExportFixture.h"
#include "tests/analysis/ReadBack.h"
#include "tests/analysis/Stage8Panel.h"
#include "tests/app/DetectFrameZero.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/support/LogCapture.h"
#include "tests/tools/SampleTruth.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <algorithm>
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
    ASSERT_NO_FATAL_FAILURE(test::DetectFrameZero(g, imgui, stack, 0));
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

// Triangles of the generator's lattice: every triple of markers pairwise closer than 1.3 spacings
// (image coordinates, N x >= 2), turning counter-clockwise in display coordinates, as the marker
// mesh does.
Eigen::MatrixXi LatticeTriangles(const Eigen::MatrixXd& loc, double spacing) {
    const Eigen::Index n = loc.rows();
    std::vector<std::vector<int>> near(static_cast<size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i)
        for (Eigen::Index j = i + 1; j < n; ++j)
            if (std::hypot(loc(i, 0) - loc(j, 0), loc(i, 1) - loc(j, 1)) < 1.3 * spacing)
                near[size_t(i)].push_back(int(j));
    std::vector<Eigen::RowVector3i> tri;
    for (Eigen::Index i = 0; i < n; ++i)
        for (int j : near[size_t(i)])
            for (int k : near[size_t(i)])
                if (k > j && std::find(near[size_t(j)].begin(), near[size_t(j)].end(), k) != near[size_t(j)].end()) {
                    // Display x = column, y = -row: counter-clockwise there.
                    const double ax = loc(j, 1) - loc(i, 1), ay = -(loc(j, 0) - loc(i, 0));
                    const double bx = loc(k, 1) - loc(i, 1), by = -(loc(k, 0) - loc(i, 0));
                    if (ax * by - ay * bx > 0) tri.emplace_back(int(i), j, k);
                    else tri.emplace_back(int(i), k, j);
                }
    Eigen::MatrixXi F(Eigen::Index(tri.size()), 3);
    for (size_t t = 0; t < tri.size(); ++t) F.row(Eigen::Index(t)) = tri[t];
    return F;
}

// Stage 8 from a tracked GUI g: "Generate Cage (below)", then "Run analysis" at P1 (the panel's
// estimated max_tet_vol) and at the panel's defaults (P2, the same estimate); each time the contact
// surface is the whole sheet. With fenics the P1 body is compared with FEniCS on the same mesh.
struct Stack {
    const char* name;
    int size;
    const char* motion;
    bool p2;               // also at the panel's defaults (P2); else they are refused where they cannot fit
    bool fenics;           // the P1 body against FEniCS
    double p1VolumeScale;  // P1 at the panel's estimate times this
};
void PrintTo(const Stack& s, std::ostream* os) { *os << s.name; }

void AnalyseOnThePanel(GUI& g, const Stack& s) {
    const std::string name = s.name;
    const std::string dir = test::FreshDir(name + "_out");
    test::Stage8Panel p(g);
    std::string text;
    ASSERT_TRUE(p.click(p.id("Generate Cage (below)"), &text));
    ASSERT_GT(g.cageVb.rows(), 0);
    const std::vector<Eigen::MatrixXd> V = AnalysedPositions(g);
    const Eigen::MatrixXd V0 = Micrometres(g, V[0]);
    const Eigen::MatrixXd U = Micrometres(g, V[1]) - V0;
    ASSERT_EQ(g.upsample, 2);
    const double estimate = g.max_tet_vol;  // by the panel's first drawing
    ASSERT_GT(estimate, 0);

    for (const int order : {1, 2}) {
        SCOPED_TRACE("P" + std::to_string(order));
        const std::string stem = "p" + std::to_string(order);
        g.max_tet_vol = order == 1 ? s.p1VolumeScale * estimate : estimate;
        if (order == 2 && !s.p2) {
            // Too large for the suite: where the estimate does not fit it is refused at once.
            Eigen::MatrixXi F = g.markerMeshF;
            std::vector<Eigen::MatrixXd> frames = {V[0]};
            cage::AddCageForAll(g.cageVb, g.cageFb, frames, F, static_cast<int>(V[0].rows()));
            const strell::SizeEstimate e = strell::estimate_size(
                strell::enclosed_volume(Micrometres(g, frames[0]), g.markerMeshF, static_cast<int>(V[0].rows())),
                F.rows(), estimate, 2, 0);
            const std::string why = strell::size_problem(e, fem::available_memory_bytes(), estimate, 2, 0);
            if (why.empty()) {
                std::printf("%s P2: about %.3g tetrahedra fit here, not run (too long for the suite)\n", name.c_str(),
                            e.tetrahedra);
                continue;
            }
            const PanelRun r = RunAnalysis(p, g, dir + "/" + stem + ".tif", order);
            EXPECT_NE(r.text.find("Failed"), std::string::npos) << r.text;
            EXPECT_NE(r.err.find("[ERROR] compute_analysis: the mesh would hold about "), std::string::npos) << r.err;
            EXPECT_EQ(r.out.find("bm_v.size"), std::string::npos) << "refused before meshing";
            EXPECT_LT(r.seconds, 30.0);
            std::printf("%s P2: refused in %.1f s: %s\n", name.c_str(), r.seconds, why.c_str());
            continue;
        }
        const PanelRun r = RunAnalysis(p, g, dir + "/" + stem + ".tif", order);
        ASSERT_TRUE(r.ok) << r.text << r.out << r.err;
        const std::string base = BaseOf(dir, stem);
        ASSERT_FALSE(base.empty());
        ASSERT_NO_FATAL_FAILURE(ExpectWholeSheet(base, 1, V0, g.markerMeshF, U));
        std::printf("%s P%d: %d markers, max_tet_vol %.3f, analysis %.1f s\n", name.c_str(), order,
                    static_cast<int>(V0.rows()), g.max_tet_vol, r.seconds);
        if (order != 1 || !s.fenics) continue;
        const std::string markers = dir + "/markers.txt";
        test::WriteMarkers(markers, V0, U);
        const test::DolfinResult d =
            test::Dolfin(base + "-frame1.all.vtu", base + "-frame1.withBoundary.vtu", 1, g.E / 1e6, g.nu, markers);
        ASSERT_TRUE(d.ok) << d.text;
        const auto& j = d.json;
        EXPECT_GT(j["compared_free_dofs"].get<int>(), 0) << j.dump();
        EXPECT_GT(j["sheet_faces"].get<int>(), 0) << j.dump();
        EXPECT_GT(j["max_abs"].get<double>(), 0.01) << j.dump();
        std::printf("%s FEniCS P1: %s\n", name.c_str(), j.dump().c_str());
        EXPECT_LT(j["max_diff"].get<double>(), 1e-6 * j["max_abs"].get<double>()) << j.dump();
    }
}

constexpr double kSpacing = 16;

// The whole road: detection, ICP mesh, "Calculate Displacement" (the depth-corrected tracking).
class AnalysisScale : public ::testing::TestWithParam<Stack> {};

TEST_P(AnalysisScale, ContactSurfaceIsTheWholeTrackedSheet) {
    const Stack& s = GetParam();
    const int frames = 2;
    const std::string options = "--size " + std::to_string(s.size) + " --slices 24 --frames 2 --spacing 16 --radius 4 "
                                "--noise 0.02 --seed 7 " + s.motion;
    ASSERT_TRUE(MakeStack(s.name, options)) << options;
    const auto byFrame = TruthByFrame(s.name, frames);

    test::LogCapture log;
    GUI g;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_NO_FATAL_FAILURE(DetectMeshAndPrepare(g, std::string(s.name) + ".tif", byFrame[0], kSpacing, frames));
    {
        test::Stage8Panel p(g);
        std::string text;
        ASSERT_TRUE(p.click(p.id("Calculate Displacement"), &text));
        ASSERT_NE(text.find("Successful"), std::string::npos) << text;
    }
    std::printf("%s: %d markers, detection and tracking %.1f s\n", s.name, g.markerRecord[0].num, Seconds(t0));
    AnalyseOnThePanel(g, s);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, AnalysisScale,
    ::testing::Values(Stack{"s256", 256, "--drift-x 0.6 --drift-y -0.4 --rotate 0.7 --dz 0.3", true, true, 1.0},
                      Stack{"s512", 512, "--drift-x -0.5 --drift-y 0.3 --rotate -0.5 --dz -0.25", true, false, 1.0}),
    [](const ::testing::TestParamInfo<Stack>& info) { return std::string(info.param.name); });

// The generator's true positions as the tracked markers (no detection): frame 0 exactly coplanar,
// or with the depth scatter of a tracked sheet (a few hundredths of a slice), frame 1 where the
// generator moved them.
class AnalysisScaleFromTruth : public ::testing::TestWithParam<Stack> {};

TEST_P(AnalysisScaleFromTruth, ContactSurfaceIsTheWholeSheet) {
    const Stack& s = GetParam();
    const bool coplanar = std::string(s.name).find("coplanar") != std::string::npos;
    const std::string options = "--size " + std::to_string(s.size) + " --slices 12 --frames 2 --spacing 16 --radius 4 "
                                "--noise 0 --seed 11 " + s.motion;
    ASSERT_TRUE(MakeStack(s.name, options)) << options;
    const auto byFrame = TruthByFrame(s.name, 2);
    const Eigen::Index n = static_cast<Eigen::Index>(byFrame[0].size());
    ASSERT_GT(n, 100);
    Eigen::MatrixXd p0(n, 3), p1(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        const Truth &a = byFrame[0][size_t(i)], &b = byFrame[1][size_t(i)];
        // Deterministic depth scatter like the depth correction's (in steps of its 0.1 gap).
        const double dz = coplanar ? 0.0 : 0.1 * std::round(1.5 * std::sin(12.9898 * double(i) + 78.233));
        p0.row(i) << a.row, a.col, a.slice + dz;
        p1.row(i) << b.row, b.col, b.slice + dz;
    }
    if (coplanar) {
        ASSERT_EQ(p0.col(2).maxCoeff(), p0.col(2).minCoeff());
    }
    test::LogCapture log;
    GUI g;
    g.imgRows = g.imgCols = s.size;
    g.layerPerImg = 12;
    test::SetTrackedMarkers(g, p0, 2, [&](int, const Eigen::RowVector3d& p) {
        for (Eigen::Index i = 0; i < n; ++i)
            if (p0.row(i) == p) return Eigen::RowVector3d(p1.row(i));
        return p;
    }, LatticeTriangles(p0, kSpacing));
    for (Eigen::Index i = 0; i < n; ++i) g.markerRCMap[int(i)] = {int(i), 0};
    g.imagePath = std::string(s.name) + ".tif";
    AnalyseOnThePanel(g, s);
}

INSTANTIATE_TEST_SUITE_P(
    Stacks, AnalysisScaleFromTruth,
    ::testing::Values(Stack{"coplanar256", 256, "--drift-x 0.6 --drift-y -0.4 --rotate 0.7 --dz 0.3", true, true, 1.0},
                      // P1 at upsample 1's estimate (8 times the volume): the default's 2.3 M
                      // tetrahedra take a minute.
                      Stack{"t1024", 1024, "--drift-x 0.8 --drift-y 0.5 --rotate 0.3 --dz 0.2", false, false, 8.0}),
    [](const ::testing::TestParamInfo<Stack>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrim
