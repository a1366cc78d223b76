// compute_analysis on small marker sheets: its steps, the files of each frame, the refusals.
#include "analysis/strell_analysis.h"
#include "app/AnalysisInputFile.h"
#include "platform/geometry/boundary_loop.h"
#include "tests/analysis/AnalysisScenario.h"
#include "tests/support/LogCapture.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <set>

namespace veltrim {
namespace {

namespace fs = std::filesystem;
using test::AnalysisScenario;
using test::MakeMarkerSheet;
using test::Vtu;


// A gentle displacement that grows with the frame number (voxels).
Eigen::MatrixXd Wave(int f, const Eigen::MatrixXd& V) {
    // Every component is scaled by f, so frame 0 gets no displacement and serves as the reference
    // shape. Frame 2, for example, is lifted by a uniform 0.2 in z, with in-plane ripples of at
    // most 0.1 in x and 0.06 in y.
    Eigen::MatrixXd U(V.rows(), 3);
    for (Eigen::Index i = 0; i < V.rows(); ++i)
        U.row(i) << 0.05 * f * std::sin(0.2 * V(i, 1)), 0.03 * f * std::cos(0.15 * V(i, 0)), 0.1 * f;
    return U;
}

// An empty folder in the test's working directory.
fs::path Folder(const std::string& name) {
    const fs::path dir = fs::absolute(name);
    // Leftovers of an earlier run have to go, because the tests compare the complete list of files
    // in the folder. A folder that does not exist yet is no error here.
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

std::set<std::string> Files(const fs::path& dir) {
    // The directory iterator gives no guaranteed order, so the names go into a sorted set that can
    // be compared directly with an expected set. Subfolders are not entered.
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST(AnalysisSteps, CoordinatesSwitchesAreaAndIds) {
    Eigen::MatrixXd V(1, 3);
    V << 10.5, 20.5, 3;
    // The first two factors are crossed over: x is scaled by the second argument and y by the
    // first. Here x = 10.5 * 0.25 = 2.625, y = 20.5 * 0.5 = 10.25 and z = 3 * 0.4 = 1.2.
    ASSERT_TRUE(strell::to_analysis_coordinates(V, 0.5, 0.25, 0.4));
    EXPECT_NEAR(V(0, 0), 2.625, 1e-15);
    EXPECT_NEAR(V(0, 1), 10.25, 1e-15);
    EXPECT_NEAR(V(0, 2), 1.2, 1e-15);
    // One factor that is zero or negative, in whichever position, is enough for a false result,
    // and the coordinates must then be left exactly as they were, not partly scaled.
    for (const auto& r : std::vector<std::array<double, 3>>{{0, 0.25, 0.4}, {0.5, -1, 0.4}, {0.5, 0.25, 0}}) {
        Eigen::MatrixXd W(1, 3);
        W << 10.5, 20.5, 3;
        EXPECT_FALSE(strell::to_analysis_coordinates(W, r[0], r[1], r[2]));
        EXPECT_EQ(W, (Eigen::MatrixXd(1, 3) << 10.5, 20.5, 3).finished());
    }

    // The volume limit is written in fixed notation with 100 decimals, never with an exponent, so
    // a very small limit still reaches TetGen as a plain decimal number.
    EXPECT_EQ(strell::tetgen_switches(500), "Qpq1.414a500." + std::string(100, '0'));
    EXPECT_EQ(strell::tetgen_switches(0.125).substr(0, 15), "Qpq1.414a0.1250");

    // The tolerance is absolute: a difference of 1e-10 passes and 2e-10 does not. It does not grow
    // with the size of the areas.
    EXPECT_FALSE(strell::contact_area_matches(0.0, 2e-10));
    EXPECT_TRUE(strell::contact_area_matches(0.0, 1e-10));
    EXPECT_TRUE(strell::contact_area_matches(7.5, 7.5));

    Eigen::MatrixXd CB(3, 3);
    // Three contact-face centres, all well away from the two cap planes at z = 1 and z = 9, so a
    // point in the table can match a centre or a plane but not both.
    CB << 0, 0, 5, 4, 1, 5, 8, 2, 5.5;
    const double zLow = 1.0, zHigh = 9.0;
    const strell::BoundaryIds ids(CB, zLow, zHigh);
    struct Case {
        Eigen::RowVector3d p;
        bool boundary;
        int id;
    };
    // Closeness to a contact-face centre gives id 2 even when the point is not flagged as
    // boundary: 4.09 is 0.09 from the centre at 4, and 0.0081 is below the squared limit 0.01. The
    // cap planes give id 1 only to flagged points, at either end of the height range. Whatever is
    // left gets 0.
    const Case cases[] = {
        {{4.09, 1.0, 5.0}, false, 2},            // near a contact-face centre, not flagged
        {{4.0, 1.0, 5.0999}, true, 2},           // squared distance just below 0.01
        {{4.0, 1.1, 5.0}, true, 0},              // squared distance 0.01 is not below it
        {{8.0, 2.0, 5.5}, true, 2},              // exactly a centre
        {{20, 20, zLow + 0.009}, true, 1},       // cap plane at zLow
        {{20, 20, zLow + 0.02}, true, 0},        // beside it
        {{20, 20, zLow + 0.009}, false, 0},      // not on the boundary: free at any height
        {{20, 20, zHigh - 0.0099}, true, 1},     // cap plane at zHigh
        {{20, 20, zHigh + 0.02}, true, 0},
        {{-3, 0, zLow}, false, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(ids(c.p, c.boundary), c.id) << c.p << " " << c.boundary;
    // An empty list of centres is valid input: nothing can get id 2, and this flagged point at z =
    // 5 is far from both caps, so it stays free.
    const strell::BoundaryIds none(Eigen::MatrixXd(0, 3), zLow, zHigh);
    EXPECT_EQ(none({0, 0, 5}, true), 0);
}

TEST(AnalysisSteps, FaceToVertexAveragingWeighsByArea) {
    // Vertices 1 and 2 are shared by both faces, vertex 0 belongs only to the first, vertex 3 only
    // to the second, and vertex 4 to none, which covers each way a vertex can collect its average.
    Eigen::MatrixXd P(5, 3);
    P << 0, 0, 0, 2, 0, 0, 0, 2, 0, 2, 2, 0, 9, 9, 9;
    Eigen::MatrixXi G(2, 3);
    G << 0, 1, 2, 1, 3, 2;
    Eigen::MatrixXd T(2, 3), S(2, 9), M(2, 1);
    T << 1, 2, 3, 5, 6, 7;
    S.row(0).setConstant(1);
    S.row(1).setConstant(4);
    M << 2, 8;
    // Make the second face twice as large.
    P.row(3) << 4, 4, 0;
    Eigen::MatrixXd Th, Sh, Mh;
    strell::face_to_vertex(P, G, T, S, M, Th, Sh, Mh);
    // The weights are cross products. The first face has legs of length 2, giving 2 * 2 = 4. The
    // second, once vertex 3 is at (4, 4), has edges (2, 4) and (-2, 2) from vertex 1, giving 2 * 2
    // + 4 * 2 = 12. The value at vertex 1 is then (4 * 2 + 12 * 8) / 16 = 6.5, where an unweighted
    // mean would give 5.
    const double a0 = 4, a1 = 12;  // doubled areas
    EXPECT_NEAR(Mh(1, 0), (a0 * 2 + a1 * 8) / (a0 + a1), 1e-14);
    EXPECT_NEAR(Mh(0, 0), 2, 1e-14);
    EXPECT_NEAR(Mh(3, 0), 8, 1e-14);
    EXPECT_NEAR(Th(2, 1), (a0 * 2 + a1 * 6) / (a0 + a1), 1e-14);
    EXPECT_NEAR(Sh(2, 4), (a0 * 1 + a1 * 4) / (a0 + a1), 1e-14);
    // The NaN is intended output, not an error: the fields test below expects it at vertices that
    // no written triangle uses.
    EXPECT_TRUE(std::isnan(Mh(4, 0))) << "a vertex in no face is 0/0";
    EXPECT_TRUE(std::isnan(Th(4, 2)));
}

TEST(ComputeAnalysis, WithoutCageNothingRunsOrIsWritten) {
    const fs::path dir = Folder("nocage");
    AnalysisScenario sc(MakeMarkerSheet(4, 4, 9.0, 20.0), false, false, 2, Wave);
    // The last argument asks for the analysis input file, so the empty folder shows that the
    // missing cage is noticed before even that file is written.
    EXPECT_FALSE(sc.Run((dir / "x").string(), -1, -1, true));
    EXPECT_TRUE(Files(dir).empty());
}

// Inputs that do not fit together are refused before anything is written (also the input file).
TEST(ComputeAnalysis, InputsThatDoNotFitAreRefusedBeforeAnyFile) {
    const fs::path dir = Folder("refused");
    const std::string base = (dir / "r").string();
    struct Case {
        const char* what;
        std::function<void(AnalysisScenario&, int&, int&)> edit;
        const char* message;
    };
    // Three frames are numbered 0 to 2, so a range ending at 3 is one too far. The two index cases
    // differ: the first points a face one past the last row of the frame, while the second points
    // a marker triangle at row Nverts, which exists in the frame but belongs to the cage.
    const Case cases[] = {
        {"range past the last frame", [](AnalysisScenario&, int& b, int& e) { b = 1, e = 3; }, "frame range 1..3"},
        {"negative start", [](AnalysisScenario&, int& b, int& e) { b = -2, e = 1; }, "frame range -2..1"},
        {"frame of other size",
         [](AnalysisScenario& s, int&, int&) { s.positions[1].conservativeResize(s.positions[1].rows() - 1, 3); },
         "frame 1 has"},
        {"Nverts too large", [](AnalysisScenario& s, int&, int&) { s.Nverts = int(s.positions[0].rows()) + 1; },
         "Nverts"},
        {"Nverts zero", [](AnalysisScenario& s, int&, int&) { s.Nverts = 0; }, "Nverts"},
        {"nF too large", [](AnalysisScenario& s, int&, int&) { s.nF = int(s.faces.rows()) + 1; }, "nF"},
        {"nF zero", [](AnalysisScenario& s, int&, int&) { s.nF = 0; }, "nF"},
        {"face outside the frame", [](AnalysisScenario& s, int&, int&) { s.faces(3, 1) = int(s.positions[0].rows()); },
         "faces index rows"},
        {"marker triangle on a cage row",
         [](AnalysisScenario& s, int&, int&) { s.faces(0, 0) = s.Nverts; }, "marker triangles index"},
        {"no frame", [](AnalysisScenario& s, int&, int&) { s.positions.clear(); }, "no frame"},
    };
    for (const Case& c : cases) {
        // Each case needs its own scenario, since the edit damages it. The value -1 for both ends
        // asks for the default range and stays in force unless the edit sets another one.
        AnalysisScenario sc(MakeMarkerSheet(4, 4, 9.0, 20.0), false, true, 3, Wave);
        int b = -1, e = -1;
        c.edit(sc, b, e);
        // Capturing must be ended by GetCapturedStderr before it can start again, so each pass of
        // the loop opens and closes its own capture.
        testing::internal::CaptureStderr();
        EXPECT_FALSE(sc.Run(base, b, e, true)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find(c.message), std::string::npos) << c.what << ": " << err;
        // The folder is shared by all cases, so a file written by one of them would also make the
        // following ones fail.
        EXPECT_TRUE(Files(dir).empty()) << c.what;
    }
}

// Values the analysis input file's reader refuses are refused before anything is written, with the
// value and why; with saveInput off (a stored analysis run again) as well.
TEST(ComputeAnalysis, ParametersTheReaderRefusesWriteNoFileAndSayWhich) {
    const fs::path dir = Folder("parameters");
    const std::string base = (dir / "p").string();
    struct Case {
        std::function<void(AnalysisScenario&)> edit;
        const char* message;
    };
    // Both ends of the range of Poisson's ratio are excluded, because the elastic constants divide
    // by 1 + nu and 1 - 2 nu, which vanish at -1 and 0.5. NaN needs its own finiteness check,
    // since a comparison with it is false. An infinite resolution is refused here, whereas a
    // resolutionZ of 0 is accepted and means voxel units, as the frame range test shows.
    const Case cases[] = {
        {[](AnalysisScenario& s) { s.nu = 0.5; }, "\"nu\" is 0.5: Poisson's ratio must lie between -1 and 0.5"},
        {[](AnalysisScenario& s) { s.nu = -1.0; }, "\"nu\" is -1: Poisson's ratio"},
        {[](AnalysisScenario& s) { s.E = 0.0; }, "\"E\" is 0: Young's modulus must be positive"},
        {[](AnalysisScenario& s) { s.E = std::nan(""); }, "\"E\" is nan: not a finite number"},
        {[](AnalysisScenario& s) { s.discr_order = 3; }, "\"discr_order\" is 3: the order must be 1 or 2"},
        {[](AnalysisScenario& s) { s.n_refs = -1; }, "\"n_refs\" is -1"},
        {[](AnalysisScenario& s) { s.max_tet_vol = 0.0; }, "\"max_tet_vol\" is 0"},
        {[](AnalysisScenario& s) { s.resolutionZ = HUGE_VAL; }, "\"resolutionZ\" is inf"},
    };
    for (const Case& c : cases)
        for (bool saveInput : {true, false}) {
            AnalysisScenario sc(MakeMarkerSheet(4, 4, 9.0, 20.0), false, true, 2, Wave);
            c.edit(sc);
            // The log capture must exist before the run, as the refusal is expected in two places:
            // on stderr and as an error in the log.
            test::LogCapture log;
            testing::internal::CaptureStderr();
            EXPECT_FALSE(sc.Run(base, -1, -1, saveInput)) << c.message;
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_NE(err.find(c.message), std::string::npos) << err;
            EXPECT_NE(err.find("nothing was written"), std::string::npos) << err;
            // A line counts only if it is an error, begins with the prefix (rfind at position 0
            // matches nothing but the start) and holds the message. Exactly one is required, so a
            // refusal that is logged twice fails too.
            int logged = 0;
            for (const auto& l : log.lines())
                logged += l.level == spdlog::level::err && l.text.rfind("Run analysis: not run: ", 0) == 0 &&
                          l.text.find(c.message) != std::string::npos;
            EXPECT_EQ(logged, 1) << c.message;
            EXPECT_TRUE(Files(dir).empty()) << c.message;
        }
}

// The values of a run come back unchanged from its analysis input file through the program's
// reader (the helper process that -a uses).
TEST(ComputeAnalysis, TheInputFileReadsBackTheValuesOfTheRun) {
    const fs::path dir = Folder("roundtrip");
    AnalysisScenario sc(MakeMarkerSheet(4, 4, 9.0, 20.0), false, true, 2, Wave);
    // Several of these values, such as 0.3, 0.35 and 0.45, have no exact binary form. The exact
    // comparisons below therefore hold only if the file keeps full double precision.
    sc.E = 1234.5, sc.nu = -0.25, sc.max_tet_vol = 17.5, sc.discr_order = 2, sc.n_refs = 0, sc.is_linear = false;
    sc.resolutionX = 0.3, sc.resolutionY = 0.35, sc.resolutionZ = 0.45;
    testing::internal::CaptureStdout();
    // Only frame 1 is analysed, yet the file must hold both frames, because it stores the input of
    // the run and not the selected range.
    const bool ok = sc.Run((dir / "rt").string(), 1, 1, true);
    testing::internal::GetCapturedStdout();
    ASSERT_TRUE(ok);
    const AnalysisInput in = ReadAnalysisInputInHelper((dir / "rt-AnalysisInput.h5").string());
    EXPECT_EQ(in.E, 1234.5);
    EXPECT_EQ(in.nu, -0.25);
    EXPECT_EQ(in.max_tet_vol, 17.5);
    EXPECT_EQ(in.discr_order, 2);
    EXPECT_FALSE(in.is_linear);
    EXPECT_EQ(in.n_refs, 0);
    EXPECT_EQ(in.vismesh_rel_area, 1e-5);
    EXPECT_EQ(in.upsample, 2);
    EXPECT_EQ(in.imgRows, 64);
    EXPECT_EQ(in.imgCols, 64);
    EXPECT_EQ(in.layerPerImg, 40);
    EXPECT_EQ(in.resolutionX, 0.3);
    EXPECT_EQ(in.resolutionY, 0.35);
    EXPECT_EQ(in.resolutionZ, 0.45);
    // The row counts are asserted first because the block reads below index by them.
    ASSERT_EQ(in.frames, 2);
    ASSERT_EQ(in.Nverts, sc.Nverts);
    // The frames are stacked one below the other with Nverts rows each. With 16 markers, frame 0
    // fills rows 0 to 15 and frame 1 rows 16 to 31.
    for (int f = 0; f < 2; ++f)
        EXPECT_EQ(Eigen::MatrixXd(in.V.middleRows(f * sc.Nverts, sc.Nverts)),
                  Eigen::MatrixXd(sc.positions[size_t(f)].topRows(sc.Nverts)))
            << "frame " << f << ": the markers in voxels, without the cage rows";
    // The marker triangles come first in the scenario's faces, so the leading nF rows are the
    // sheet and the cage faces after them must not be stored.
    EXPECT_EQ(in.F, Eigen::MatrixXi(sc.faces.topRows(sc.nF)));
    ASSERT_EQ(in.rcMap.rows(), sc.Nverts);
    // Each row holds the marker's own index followed by its pair from rc, so the map survives as a
    // plain integer table.
    for (int i = 0; i < sc.Nverts; ++i)
        EXPECT_EQ(in.rcMap.row(i), Eigen::RowVector3i(i, sc.rc.at(i)[0], sc.rc.at(i)[1]));
}

TEST(ComputeAnalysis, FrameRangesAndFileNames) {
    const auto sheet = MakeMarkerSheet(4, 4, 9.0, 20.0, 0.0, 0.0, 1.0);
    {
        const fs::path dir = Folder("range3");
        AnalysisScenario sc(sheet, false, true, 5, Wave);
        testing::internal::CaptureStdout();
        // Start and end are inclusive, so 3..3 is one frame. Without the fourth argument no
        // analysis input file is written, which is why exactly four names are expected.
        ASSERT_TRUE(sc.Run((dir / "b").string(), 3, 3));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(Files(dir), (std::set<std::string>{"b-frame3.withBoundary.vtu", "b-frame3.vtu", "b-frame3.all.vtu",
                                                     "b-frame3.surf.vtu"}));
        EXPECT_NE(out.find((dir / "b").string() + "-frame3  analysis and export done!\n"), std::string::npos) << out;
        // The pixel unit message must be absent because this scenario has usable resolutions; the
        // next block sets one to 0 and expects the message.
        EXPECT_EQ(out.find("Analysis using pixel unit"), std::string::npos);
    }
    {
        const fs::path dir = Folder("rangeall");
        AnalysisScenario sc(sheet, false, true, 5, Wave);
        sc.resolutionZ = 0;  // voxels
        AnalysisReport report;
        test::LogCapture log;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sc.Run((dir / "b").string(), -1, -1, false, &report));
        const std::string out = testing::internal::GetCapturedStdout();
        // The default range runs from frame 1 to the last one. Frame 0 is left out because
        // displacements are measured from it, so five frames give four analyses.
        EXPECT_EQ(report.frames, (std::vector<int>{1, 2, 3, 4}));
        // Progress in the log, one line per analysed frame.
        std::vector<std::string> progress;
        for (const auto& l : log.lines())
            if (l.text.rfind("Traction analysis: frame", 0) == 0) progress.push_back(l.text);
        EXPECT_EQ(progress, (std::vector<std::string>{"Traction analysis: frame 1 (1 of 4)",
                                                      "Traction analysis: frame 2 (2 of 4)",
                                                      "Traction analysis: frame 3 (3 of 4)",
                                                      "Traction analysis: frame 4 (4 of 4)"}));
        std::set<std::string> expected;
        for (int f = 1; f <= 4; ++f)
            for (const char* s : {".withBoundary.vtu", ".vtu", ".all.vtu", ".surf.vtu"})
                expected.insert("b-frame" + std::to_string(f) + s);
        EXPECT_EQ(Files(dir), expected);
        // The message must be the very first output, hence the match at position 0.
        EXPECT_EQ(out.rfind("Analysis using pixel unit\n", 0), 0u) << out;
        // The two diagnostic lines.
        const std::string v = "bm_v.size = 16 result_v.size = " + std::to_string(report.contactVertices) + "\n";
        const std::string f = "bm_f.size = 18 result_f.size = " + std::to_string(report.contactFaces) +
                              " | invert.size = " + std::to_string(report.inverted) + "\n";
        EXPECT_NE(out.find(v + f), std::string::npos) << out;
        EXPECT_EQ(report.inverted, 0);
        // In voxels the sheet is the frame-0 markers as given.
        const Vtu w((dir / "b-frame1.withBoundary.vtu").string());
        // Wave lifts frame 1 by 0.1, but the lowest point is still at 20: the files hold the
        // undeformed positions and carry the motion only in the displacement field.
        EXPECT_NEAR(w.points.col(2).minCoeff(), 20.0, 1e-12);
        EXPECT_NEAR(w.points.col(0).minCoeff(), sheet.V.col(0).minCoeff(), 1e-12);
    }
    {
        // A start after the end analyses nothing; the mesh is still checked.
        const fs::path dir = Folder("rangenone");
        // With a single frame the default range is 1..0, which is empty. That counts as success,
        // not as a refusal.
        AnalysisScenario sc(sheet, false, true, 1, Wave);
        testing::internal::CaptureStdout();
        EXPECT_TRUE(sc.Run((dir / "b").string()));
        testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Files(dir).empty());
    }
}

// Field names and order per cage choice, and NaN exactly where a vertex belongs to no written triangle.
TEST(ComputeAnalysis, OutputFieldsPerCageChoice) {
    const auto sheet = MakeMarkerSheet(5, 4, 9.0, 20.0, 0.02, 0.01, 1.5);
    struct Case {
        bool above, below;
        const char* suffix;
    };
    // With both cages there is one set of fields with the suffix _avg instead of separate sets for
    // the two sides.
    for (const Case& c : {Case{false, true, "_below"}, Case{true, false, "_above"}, Case{true, true, "_avg"}}) {
        SCOPED_TRACE(c.suffix);
        const fs::path dir = Folder(std::string("fields") + c.suffix);
        AnalysisScenario sc(sheet, c.above, c.below, 2, Wave);
        AnalysisReport report;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sc.Run((dir / "b").string(), -1, -1, false, &report));
        testing::internal::GetCapturedStdout();
        // With a single cage no contact face is counted as inverted; with both, every one is. The
        // winding check further down must hold in either case.
        if (c.above && c.below) EXPECT_EQ(report.inverted, report.contactFaces);
        else EXPECT_EQ(report.inverted, 0);

        // The order matters, since the lists are compared element by element: displacement,
        // traction, the nine stress components row by row from _00 to _22, then von Mises, 12
        // names in all.
        std::vector<std::string> names{"displacement", std::string("traction_forces") + c.suffix};
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) names.push_back("stress" + std::string(c.suffix) + "_" + std::to_string(i) + std::to_string(j));
        names.push_back(std::string("von_mises") + c.suffix);

        const Vtu wb((dir / "b-frame1.withBoundary.vtu").string());
        const Vtu in((dir / "b-frame1.vtu").string());
        // The types are VTK cell types: 5 is a triangle, and 10, used for the body further down,
        // is a tetrahedron.
        for (const Vtu* v : {&wb, &in}) {
            EXPECT_FALSE(v->error());
            EXPECT_EQ(v->pointFieldNames, names);
            EXPECT_EQ(v->points, wb.points) << "both files hold every contact vertex";
            for (int t : v->types) EXPECT_EQ(t, 5);
        }
        ASSERT_EQ(wb.points.rows(), report.contactVertices);
        ASSERT_EQ(wb.cells.rows(), report.contactFaces);
        // Every contact face turns counter-clockwise seen from +z.
        for (Eigen::Index f = 0; f < wb.cells.rows(); ++f) {
            const Eigen::RowVector3d a = wb.points.row(wb.cells(f, 0)), b = wb.points.row(wb.cells(f, 1)),
                                     cc = wb.points.row(wb.cells(f, 2));
            // The z component of the cross product is positive only for a counter-clockwise turn
            // seen from above. Consistent winding keeps the direction of the face normals the same
            // for all cage choices.
            EXPECT_GT((b - a).cross(cc - a).z(), 0) << f;
        }
        // Inner faces: no corner on the outer loop.
        Eigen::VectorXi loop;
        geometry::boundary_loop(wb.cells, loop);
        std::set<int> onLoop(loop.data(), loop.data() + loop.size());
        std::set<int> used;
        int innerFaces = 0;
        for (Eigen::Index f = 0; f < wb.cells.rows(); ++f) {
            bool touches = false;
            // One corner on the outer loop is enough to drop a face from the file without
            // boundary. The test works this out from the other file's cells, independently of the
            // program's own selection.
            for (int k = 0; k < 3; ++k) touches |= onLoop.count(wb.cells(f, k)) > 0;
            if (touches) continue;
            ++innerFaces;
            for (int k = 0; k < 3; ++k) used.insert(wb.cells(f, k));
        }
        EXPECT_EQ(in.cells.rows(), innerFaces);
        // Without this the NaN check below could pass with nothing to inspect. The 5 x 4 sheet has
        // 3 x 2 inner markers, which span 2 squares or 4 triangles away from the edge even before
        // points are added.
        ASSERT_GT(innerFaces, 0);
        EXPECT_FALSE(wb.field("displacement").hasNaN());
        EXPECT_FALSE(in.field("displacement").hasNaN()) << "defined at every vertex";
        EXPECT_EQ(in.field("displacement"), wb.field("displacement"));
        // The loop starts at 1 to skip the displacement, which is known at every vertex. The other
        // fields are averaged from faces, so in the inner file a vertex has a value exactly when
        // one of the kept faces uses it.
        for (size_t k = 1; k < names.size(); ++k) {
            EXPECT_FALSE(wb.field(names[k]).hasNaN()) << names[k];
            const Eigen::MatrixXd m = in.field(names[k]);
            for (Eigen::Index v = 0; v < m.rows(); ++v)
                EXPECT_EQ(m.row(v).hasNaN(), used.count(int(v)) == 0) << names[k] << " vertex " << v;
        }
        // The kit's files: the body and its surface.
        const Vtu all((dir / "b-frame1.all.vtu").string());
        EXPECT_FALSE(all.error());
        EXPECT_EQ(all.cells.rows(), report.tetrahedra);
        for (int t : all.types) EXPECT_EQ(t, 10);
        EXPECT_EQ(all.points.rows(), report.meshVertices);
        EXPECT_EQ(all.pointFieldNames, (std::vector<std::string>{"displacement"}));
        // In the body file stress and von Mises belong to the cells and carry no cage suffix,
        // unlike the vertex fields on the contact sheet.
        EXPECT_EQ(all.cellFieldNames, (std::vector<std::string>{"stress", "von_mises"}));
        const Vtu surf((dir / "b-frame1.surf.vtu").string());
        EXPECT_FALSE(surf.error());
        for (int t : surf.types) EXPECT_EQ(t, 5);
        EXPECT_EQ(surf.pointFieldNames, (std::vector<std::string>{"displacement"}));
        const Eigen::MatrixXd ids = surf.field("boundary_id", true);
        ASSERT_EQ(ids.rows(), surf.cells.rows());
        EXPECT_EQ(ids.minCoeff(), 0);  // free side walls
        // The ids are those of BoundaryIds: 2 for the contact sheet, 1 for a cap, 0 for the rest.
        // With two cages there is body on both sides of the sheet, so no surface face lies on it
        // and the highest id is 1.
        EXPECT_EQ(ids.maxCoeff(), c.above && c.below ? 1 : 2) << "with both cages the sheet is inside the body";
    }
}

// The wrong side: the faces found lie on the other side of the sheet, so the area check fails.
TEST(ComputeAnalysis, AreaCheckFailsWhenTheContactSurfaceIsMissing) {
    const fs::path dir = Folder("area");
    AnalysisScenario sc(MakeMarkerSheet(4, 4, 9.0, 20.0), false, true, 2, Wave);
    // The flags are changed after construction, so the positions and faces still contain the below
    // cage and only the claim about the side is wrong.
    sc.above = true;  // claims an above cage, but only the below one is there
    sc.below = false;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    EXPECT_FALSE(sc.Run((dir / "w").string(), -1, -1, true));
    const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
    EXPECT_NE(out.find("result_f.size = 0 | invert.size = "), std::string::npos) << out;
    EXPECT_NE(err.find("[WARNING] bm_area = "), std::string::npos) << err;
    EXPECT_NE(err.find(" result_area = 0\n"), std::string::npos) << err;
    // The input fits together and the parameters are valid, so the input file is already written
    // when the area check stops the run. No frame file may follow it.
    EXPECT_EQ(Files(dir), std::set<std::string>{"w-AnalysisInput.h5"}) << "only the input file, written first";
}

TEST(ComputeAnalysis, ANearlyFlatSheetKeepsItsWholeSurfaceWithPointsAddedOnIt) {
    // Tracked markers never lie in one plane: neighbouring triangles meet at angles within a fraction
    // of a degree of flat. The points TetGen adds on them must stay on them, or the contact surface
    // loses part of the sheet and the area check refuses the analysis.
    auto sheet = MakeMarkerSheet(5, 5, 9.0, 20.0, 0.0, 0.0, 0.7);
    // The ripple is at most 0.02 high on a marker spacing of 9, so neighbouring triangles are
    // almost, but not exactly, in one plane.
    for (int i = 0; i < sheet.V.rows(); ++i)
        sheet.V(i, 2) += 0.02 * std::sin(0.5 * sheet.V(i, 0)) * std::cos(0.4 * sheet.V(i, 1));
    // The smaller volume limit forces a finer mesh and so puts more added points on the sheet.
    // Both limits must keep the whole area.
    for (const double vol : {20.0, 2.0}) {
        const fs::path dir = Folder("bumpy" + std::to_string(int(vol)));
        AnalysisScenario sc(sheet, false, true, 2, Wave);
        sc.max_tet_vol = vol;
        AnalysisReport report;
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        // The result is kept and checked only after both captures are closed, so that the error
        // text can be shown if the run fails.
        const bool ok = sc.Run((dir / "b").string(), -1, -1, false, &report);
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(ok) << vol << err;
        // The 5 x 5 sheet has 32 triangles. More contact faces than that prove that triangles were
        // split, so the run really exercised added points.
        EXPECT_GT(report.contactFaces, sc.nF) << "points were added on the sheet at " << vol;
    }
}

TEST(ComputeAnalysis, TetGenFailureIsReportedBeforeTheAreaCheck) {
    struct Case {
        const char* what;
        std::function<void(AnalysisScenario&)> edit;
    };
    // Both edits change frame 0, the one the mesh is built from. In the first, marker 5 ends up 5
    // below the cap of the below cage, so its triangles cut through the cap.
    const Case cases[] = {
        {"a marker through the cap", [](AnalysisScenario& s) { s.positions[0](5, 2) = s.positions[0](s.Nverts, 2) - 5; }},
        {"a position that is not a number", [](AnalysisScenario& s) { s.positions[0](2, 0) = std::nan(""); }},
    };
    for (const Case& c : cases) {
        const fs::path dir = Folder("tetgen");
        AnalysisScenario sc(MakeMarkerSheet(4, 4, 9.0, 20.0), false, true, 2, Wave);
        c.edit(sc);
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        EXPECT_FALSE(sc.Run((dir / "t").string())) << c.what;
        const std::string out = testing::internal::GetCapturedStdout(), err = testing::internal::GetCapturedStderr();
        EXPECT_NE(err.find("[ERROR] TetGen could not mesh the region between the markers and the cage: "),
                  std::string::npos)
            << c.what << ": " << err;
        // Neither the area warning nor the count lines may appear: there is no mesh to compare,
        // and such a message would hide the real cause.
        EXPECT_EQ(err.find("bm_area"), std::string::npos) << c.what;
        EXPECT_EQ(out.find("bm_v.size"), std::string::npos) << c.what;
        EXPECT_TRUE(Files(dir).empty()) << c.what;
    }
}

// A frame that cannot be solved (the sheet pushed through the held cap inverts every neo-Hookean
// element on the way) ends the call with an exception that names it; earlier frames stay written.
TEST(ComputeAnalysis, SolveFailureNamesTheFrame) {
    const fs::path dir = Folder("solvefail");
    auto move = [](int f, const Eigen::MatrixXd& V) {
        Eigen::MatrixXd U = Eigen::MatrixXd::Zero(V.rows(), 3);
        // Frame 1 moves down by only 0.05 and can be solved, while frame 2 moves by 200, far past
        // the cap. This makes the failure come after a frame that succeeded.
        U.col(2).setConstant(f == 2 ? -200.0 : -0.05 * f);
        return U;
    };
    AnalysisScenario sc(MakeMarkerSheet(4, 4, 9.0, 20.0), false, true, 3, move);
    // The nonlinear material is needed for the failure, because a linear solve has a solution for
    // a displacement of any size.
    sc.is_linear = false;
    testing::internal::CaptureStdout();
    try {
        sc.Run((dir / "s").string());
        // Both ways out must end the capture before anything is asserted, or it would stay open
        // for the following tests. FAIL returns from the test by default instead of throwing, so
        // the catch block does not swallow it.
        testing::internal::GetCapturedStdout();
        FAIL() << "frame 2 cannot be solved";
    } catch (const std::exception& e) {
        testing::internal::GetCapturedStdout();
        EXPECT_NE(std::string(e.what()).find("compute_analysis: frame 2: "), std::string::npos) << e.what();
    }
    const auto files = Files(dir);
    // The finished frame must survive the exception, and the failed one must not leave a result
    // file that could be taken for a valid one.
    EXPECT_EQ(files.count("s-frame1.all.vtu"), 1u);
    EXPECT_EQ(files.count("s-frame2.vtu"), 0u);
}

}  // namespace
}  // namespace veltrim
