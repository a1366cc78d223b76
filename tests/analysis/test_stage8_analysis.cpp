// "Run analysis" of the stage-8 panel end to end, through real Dear ImGui frames: in the window's
// mode with the global movement removed and only the below cage, then the stored analysis input
// file reopened in analysis mode and run twice on the same inputs, and a frame that cannot be
// solved ("Fatal error").
#include "app/GUI.h"
#include "app/DisplayCoordinates.h"
#include "tests/analysis/ExportFixture.h"
#include "tests/analysis/MarkerSheet.h"
#include "tests/analysis/ReadBack.h"
#include "tests/analysis/Stage8Panel.h"
#include "tests/detect/DetectFixture.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace veltrim {
namespace {

using test::LogCapture;
using test::Stage8Panel;

bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// The point fields of two VTU files agree within tol (same names, same values).
void ExpectSameFields(const std::string& a, const std::string& b, double tol) {
    const auto ja = test::ReadVtu(a), jb = test::ReadVtu(b);
    ASSERT_FALSE(ja["error"].get<bool>()) << a;
    ASSERT_FALSE(jb["error"].get<bool>()) << b;
    ASSERT_EQ(ja["point_data"].size(), jb["point_data"].size());
    ASSERT_GT(ja["point_data"].size(), 0u);
    for (size_t k = 0; k < ja["point_data"].size(); ++k) {
        const auto& x = ja["point_data"][k];
        const auto& y = jb["point_data"][k];
        EXPECT_EQ(x["name"], y["name"]);
        ASSERT_EQ(x["values"].size(), y["values"].size()) << x["name"];
        for (size_t i = 0; i < x["values"].size(); ++i) {
            if (x["values"][i].is_null() || y["values"][i].is_null()) {
                EXPECT_EQ(x["values"][i].is_null(), y["values"][i].is_null()) << x["name"] << " " << i;
                continue;
            }
            EXPECT_NEAR(x["values"][i].get<double>(), y["values"][i].get<double>(), tol) << x["name"] << " " << i;
        }
    }
}

TEST(Stage8Analysis, WindowRunRemovesGlobalMovementAndAnalysisModeRepeatsIt) {
    const std::string dir = test::FreshDir("stage8_analysis");
    LogCapture log;
    // 4 x 4 markers (display coordinates) moved by a gentle wave and, rigidly, by f * (2, -1.5, 0.5).
    const test::MarkerSheet sheet = test::MakeMarkerSheet(4, 4, 9.0, 20.0, 0.0, 0.0, 1.0);
    const Eigen::RowVector3d drift(2.0, -1.5, 0.5);
    const int frames = 3;
    std::string traction1;
    {
        GUI g;
        g.imgRows = g.imgCols = 64;
        g.layerPerImg = 40;
        g.layerBegin = 3;  // shifts the stage-8 exports only
        g.upsample = 0;
        g.discr_order = 1;
        Eigen::MatrixXd image(16, 3);
        for (int i = 0; i < 16; ++i)
            image.row(i) = DisplayToImage(sheet.V(i, 0), sheet.V(i, 1), sheet.V(i, 2), g.imgRows);
        test::SetTrackedMarkers(g, image, frames, [&](int f, const Eigen::RowVector3d& p) {
            const Eigen::RowVector3d d = ImageToDisplay(p(0), p(1), p(2), g.imgRows);
            const Eigen::RowVector3d moved =
                d + f * Eigen::RowVector3d(0.05 * std::sin(0.2 * d(1)), 0.03 * std::cos(0.15 * d(0)), 0.1) + f * drift;
            return Eigen::RowVector3d(DisplayToImage(moved(0), moved(1), moved(2), g.imgRows));
        }, sheet.F);
        for (int i = 0; i < 16; ++i) g.markerRCMap[i] = {i / 4, i % 4};
        g.imagePath = dir + "/gm.tif";
        Stage8Panel p(g);

        std::string text;
        ASSERT_TRUE(p.click(p.id("Generate Cage (below)"), &text));
        ASSERT_EQ(g.cageVb.rows(), 32);
        EXPECT_EQ(g.cageVa.rows(), 0);
        testing::internal::CaptureStdout();
        ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_TRUE(Has(text, "Done")) << text << out;
        const auto lines = log.lines();
        int movementLines = 0;
        for (const auto& l : lines) movementLines += l.text.rfind("frame ", 0) == 0 && Has(l.text, " global R=[");
        EXPECT_EQ(movementLines, frames);

        const auto input = test::FilesLike(dir, "gm-analysis-", "-AnalysisInput.h5");
        ASSERT_EQ(input.size(), 1u);
        const std::string base = input[0].substr(0, input[0].size() - std::string("-AnalysisInput.h5").size());
        for (int f = 1; f < frames; ++f)
            for (const char* s : {".withBoundary.vtu", ".vtu", ".all.vtu", ".surf.vtu"})
                EXPECT_TRUE(std::filesystem::exists(base + "-frame" + std::to_string(f) + s)) << f << s;
        traction1 = base + "-frame2.vtu";
        // Only the below cage: the analysis ran with above false, so the fields carry "_below".
        const auto names = test::ReadVtu(traction1)["point_data"];
        ASSERT_FALSE(test::FindArray(names, "traction_forces_below").is_null());
        EXPECT_TRUE(test::FindArray(names, "traction_forces_avg").is_null());

        // The stored positions: every frame moved onto frame 0 by its rigid fit, so the drift is gone
        // and only the wave is left; no cage rows are stored.
        bool ok = false;
        const std::string json = test::RunPython(
            "import h5py, json, sys\nf = h5py.File(sys.argv[1], 'r')\nprint(json.dumps(f['V'][()].tolist()))\n",
            "'" + input[0] + "'", ok, "read_h5");
        ASSERT_TRUE(ok) << json;
        const auto V = nlohmann::json::parse(json);
        ASSERT_EQ(V.size(), static_cast<size_t>(16 * frames));
        for (int f = 0; f < frames; ++f) {
            Eigen::RowVector3d mean = Eigen::RowVector3d::Zero();
            for (int i = 0; i < 16; ++i)
                for (int k = 0; k < 3; ++k) {
                    const double stored = V[f * 16 + i][k].get<double>();
                    mean(k) += (stored - g.markerPointLocArray[0](i, k)) / 16;
                }
            // The rigid fit matches the centroids: the raw mean f * (drift + wave) becomes 0.
            EXPECT_LT(mean.norm(), 1e-9) << "frame " << f << ": " << mean;
        }

        // z = 0: slice 0 of the stack in the stored positions (pixels) and the traction files
        // (micrometres), the first slice of the depth crop in the stage-8 exports: the sheet at
        // slice 20 lies at 8 um there and at 8 - 3 x 0.4 = 6.8 um in the exports.
        ASSERT_EQ(g.resolutionZ, 0.4);
        auto top = [](const nlohmann::json& points) {
            double z = -1e300;
            for (const auto& q : points) z = std::max(z, q[2].get<double>());
            return z;
        };
        EXPECT_NEAR(top(nlohmann::json(std::vector<nlohmann::json>(V.begin(), V.begin() + 16))), 20.0, 1e-9);
        const auto contact = test::ReadVtu(base + "-frame1.withBoundary.vtu");
        EXPECT_NEAR(top(contact["points"]), 8.0, 1e-9);
        ASSERT_TRUE(g.SaveMeshToVTU_point(true, true, false, false, false));
        const auto exported = test::FilesLike(dir, "gm-FixedMesh-point-", "-frame0.vtu");
        ASSERT_EQ(exported.size(), 1u);
        const auto fixed = test::ReadVtu(exported[0]);
        EXPECT_NEAR(top(fixed["points"]), 6.8, 1e-9);
    }

    // Reopened as an analysis input file: the same traction files from the same stored inputs, twice.
    {
        GUI g;
        const auto input = test::FilesLike(dir, "gm-analysis-", "-AnalysisInput.h5");
        ASSERT_TRUE(g.LoadAnalysisInputFile(input[0]));
        g.UpdateAnalysisPointLocArray();
        ASSERT_EQ(g.framesLoaded, frames);
        Stage8Panel p(g);
        std::string text;
        ASSERT_TRUE(p.click(p.id("Generate Cage (below)"), &text));
        for (int run = 0; run < 2; ++run) {
            testing::internal::CaptureStdout();
            ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
            testing::internal::GetCapturedStdout();
            EXPECT_TRUE(Has(text, "Done")) << text;
            EXPECT_EQ(g.analysisV.size(), static_cast<size_t>(frames));
            EXPECT_EQ(g.analysisV[0].rows(), 16);  // no cage rows were added to the stored positions
            EXPECT_EQ(g.analysisF.rows(), sheet.F.rows());
            const std::string result = input[0] + "-frame2.vtu";
            ASSERT_TRUE(std::filesystem::exists(result));
            ExpectSameFields(traction1, result, 1e-9);
            if (run == 0) std::filesystem::copy_file(result, dir + "/first-run.vtu");
        }
        EXPECT_EQ(test::ReadFile(dir + "/first-run.vtu"), test::ReadFile(input[0] + "-frame2.vtu"));

        // A frame that cannot be solved throws out of the analysis: "Fatal error", the window goes on.
        g.is_linear = false;
        g.analysisV[2].col(2).array() -= 200.0;
        log.lines();
        testing::internal::CaptureStdout();
        testing::internal::CaptureStderr();
        ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
        testing::internal::GetCapturedStdout();
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_TRUE(Has(text, "Fatal error")) << text;
        EXPECT_TRUE(Has(err, "   <button> [Run analysis] Fatal error encountered.\n")) << err;
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::err, "   <button> [Run analysis] Fatal error encountered."),
                  1);
        EXPECT_TRUE(Has(p.frame(), "Run analysis"));
    }
}

// Three markers moving by f * (0.3, -0.25, 0.3) voxels (row, column, slice) in three frames whose
// splines are fitted: "Calculate Displacement" follows them by the depth correction alone (no flow),
// and "Export TIFF (and VTU)" with the VTU options on writes their displacements.
TEST(Stage8Analysis, CalculateDisplacementTracksAndTheExportsFollow) {
    const std::string dir = test::FreshDir("stage8_track");
    LogCapture log;
    GUI g;
    const std::vector<Eigen::RowVector3d> start = {{16.2, 15.7, 8.0}, {17.1, 40.4, 8.2}, {42.3, 27.6, 7.9}};
    const Eigen::RowVector3d step(0.3, -0.25, 0.3);
    for (int f = 0; f < 3; ++f) {
        std::vector<test::TrueMarker> m;
        for (const auto& p : start) m.push_back({p(0) + f * step(0), p(1) + f * step(1), p(2) + f * step(2), 4.0});
        g.imgData.resize(3);
        g.imgData[f] = test::MarkerVolume(60, 56, 22, m);
    }
    g.imgRows = 60;
    g.imgCols = 56;
    g.layerPerImg = 22;
    g.layerBegin = 2;
    g.layerEnd = 19;
    g.desiredFrames = g.framesLoaded = 3;
    g.bsplv.resize(3);
    g.dcStatus.resize(3);
    g.bsplv[0] = test::FittedSpline(g.imgData[0]);
    g.bsplineSolverTol = 1e-9;
    ASSERT_TRUE(g.ComputeBsplineForAllFrames());
    markerRecord_t rec;
    rec.num = 3;
    rec.loc.resize(3, 4);
    for (int i = 0; i < 3; ++i) rec.loc.row(i) << start[i], 4.0;
    rec.energy = Eigen::VectorXd::Constant(3, -0.5);
    rec.size = Eigen::VectorXi::Constant(3, 4);
    g.markerRecord = {rec};
    g.InitializeMarkerRelated();
    g.markerMeshF.resize(1, 3);
    g.markerMeshF << 0, 1, 2;
    g.imagePath = dir + "/moving.tif";
    Stage8Panel p(g);

    std::string text;
    ASSERT_TRUE(p.click(p.id("Calculate Displacement"), &text));
    EXPECT_TRUE(Has(text, "Successful")) << text;
    for (int f = 0; f < 3; ++f)
        for (int i = 0; i < 3; ++i) {
            const Eigen::RowVector3d want = start[i] + f * step;
            const auto got = g.markerRecord[f].loc.row(i);
            EXPECT_NEAR(got(0), want(0), 0.15) << f << " " << i;
            EXPECT_NEAR(got(1), want(1), 0.15) << f << " " << i;
            EXPECT_NEAR(got(2), want(2), 0.25) << f << " " << i;
        }

    const ImGuiID node = p.id("Advanced export");
    ASSERT_TRUE(p.click(node));
    ASSERT_TRUE(p.click(Stage8Panel::id(node, "Save mesh as VTU")));
    ASSERT_TRUE(p.click(Stage8Panel::id(node, "Save jacobian")));
    ASSERT_TRUE(p.click(node));
    ASSERT_TRUE(p.click(p.id("Export TIFF (and VTU)"), &text));
    EXPECT_TRUE(Has(text, "Data saved")) << text;
    const auto point = test::FilesLike(dir, "moving-FixedMesh-point-", ".vtu");
    const auto cell = test::FilesLike(dir, "moving-FixedMesh-cell-", ".vtu");
    const auto tif = test::FilesLike(dir, "moving-marker_channel-", ".tif");
    ASSERT_EQ(point.size(), 3u);
    EXPECT_EQ(cell.size(), 3u);
    EXPECT_EQ(tif.size(), 3u);
    // Frame 2 moved by 2 * step: display (x, y, z) = (column, -row, slice) * (0.325, 0.325, 0.4) um.
    const auto j = test::ReadVtu(point[2]);
    const auto acc = test::FindArray(j["point_data"], "accumulative displacement (absolute)");
    ASSERT_FALSE(acc.is_null());
    const Eigen::RowVector3d um(2 * step(1) * 0.325, -2 * step(0) * 0.325, 2 * step(2) * 0.4);
    for (int i = 0; i < 3; ++i) {
        EXPECT_NEAR(acc["values"][3 * i].get<double>(), um(0), 0.15 * 0.325) << i;
        EXPECT_NEAR(acc["values"][3 * i + 1].get<double>(), um(1), 0.15 * 0.325) << i;
        EXPECT_NEAR(acc["values"][3 * i + 2].get<double>(), um(2), 0.25 * 0.4) << i;
    }
}

}  // namespace
}  // namespace veltrim
