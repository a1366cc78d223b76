// The stage-8 exports and the global movement on a GUI holding tracked markers: file names, units,
// fields, the jacobian, the text table, the refusals, and every file read back by its real reader.
#include "app/GUI.h"
#include "tests/analysis/ExportFixture.h"
#include "tests/analysis/ReadBack.h"
#include "tests/app/TiffFixture.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <regex>

namespace veltrim {
namespace {

using test::FilesLike;
using test::LogCapture;
using test::ReadFile;
using test::ReadVtu;

const std::string kStamp = R"(\d\d_\d\dT\d\d_\d\d)";

// Expected exported positions of frame f: display coordinates of the record, scaled to micrometres
// when all resolutions are positive, z lowered by layerBegin slices.
Eigen::MatrixXd ExpectedPoints(const GUI& g, int f) {
    const bool um = g.resolutionX > 0 && g.resolutionY > 0 && g.resolutionZ > 0;
    const Eigen::MatrixXd& loc = g.markerRecord[static_cast<size_t>(f)].loc;
    Eigen::MatrixXd P(loc.rows(), 3);
    for (Eigen::Index i = 0; i < loc.rows(); ++i) {
        const double x = loc(i, 1) + 0.5, y = g.imgRows - 0.5 - loc(i, 0), z = loc(i, 2);
        P.row(i) << (um ? x * g.resolutionY : x), (um ? y * g.resolutionX : y),
            (um ? (z - g.layerBegin) * g.resolutionZ : z - g.layerBegin);
    }
    return P;
}

Eigen::MatrixXd JsonPoints(const nlohmann::json& pts) {
    Eigen::MatrixXd P(static_cast<Eigen::Index>(pts.size()), 3);
    for (size_t i = 0; i < pts.size(); ++i)
        for (int k = 0; k < 3; ++k) P(static_cast<Eigen::Index>(i), k) = pts[i][k].get<double>();
    return P;
}

Eigen::MatrixXd JsonArray(const nlohmann::json& a) {
    const int nc = a["components"].get<int>();
    const auto& v = a["values"];
    Eigen::MatrixXd M(static_cast<Eigen::Index>(v.size() / nc), nc);
    for (size_t i = 0; i < v.size(); ++i)
        M(static_cast<Eigen::Index>(i) / nc, static_cast<Eigen::Index>(i) % nc) =
            v[i].is_null() ? std::nan("") : v[i].get<double>();
    return M;
}

// Three markers; marker 0 at display (10.5, 20.5, 3) in an image of 40 rows.
void ThreeMarkers(GUI& g, int frames = 1, const test::MarkerMotion& motion = nullptr) {
    g.imgRows = 40;
    g.imgCols = 50;
    Eigen::MatrixXd p0(3, 3);
    p0 << 19, 10, 3, 19, 14, 3, 25, 10, 3;
    Eigen::MatrixXi F(1, 3);
    F << 0, 1, 2;
    test::SetTrackedMarkers(g, p0, frames, motion, F);
}

TEST(Exports, PhysicalUnitsScaleDisplayAxesByTheirResolutionAndLowerZByTheDepthCrop) {
    struct Case {
        double rx, ry, rz;
        int layerBegin;
        Eigen::RowVector3d first;  // exported position of marker 0
        std::string logLine;
    };
    const std::vector<Case> table = {
        {0.325, 0.325, 0.4, 0, {3.4125, 6.6625, 1.2},
         "Using physical unit. Row dist = 0.325, col dist = 0.325, depth dist = 0.4"},
        // x runs along the columns (resolutionY), y along the rows (resolutionX); z by 2 slices of 0.4.
        {0.5, 0.25, 0.4, 2, {2.625, 10.25, 0.4}, "Using physical unit. Row dist = 0.5, col dist = 0.25, depth dist = 0.4"},
        {0.0, 0.325, 0.4, 2, {10.5, 20.5, 1}, "Physical resolution invalid. Using pixel as unit."},
        {0.325, -1.0, 0.4, 0, {10.5, 20.5, 3}, "Physical resolution invalid. Using pixel as unit."},
        {0.325, 0.325, 0.0, 1, {10.5, 20.5, 2}, "Physical resolution invalid. Using pixel as unit."},
    };
    const std::string dir = test::FreshDir("units");
    LogCapture log;
    for (const Case& c : table) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        GUI g;
        ThreeMarkers(g);
        g.resolutionX = c.rx;
        g.resolutionY = c.ry;
        g.resolutionZ = c.rz;
        g.layerBegin = c.layerBegin;
        g.imagePath = dir + "/run.tif";
        log.lines();

        // Each export logs the unit line once per call.
        ASSERT_TRUE(g.SaveMeshToVTU_point(false, true, true, true, true));
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::info, c.logLine), 1) << c.logLine;
        ASSERT_TRUE(g.SaveMeshToVTU_cell(false));
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::info, c.logLine), 1);
        g.SaveMeshToOBJ();
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::info, c.logLine), 1);
        g.SaveDisplacementToTXT();
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::info, c.logLine), 1);

        for (const char* tag : {"run-MovingMesh-point-", "run-MovingMesh-cell-"}) {
            const auto files = FilesLike(dir, tag, ".vtu");
            ASSERT_EQ(files.size(), 1u) << tag;
            const Eigen::MatrixXd P = JsonPoints(ReadVtu(files[0])["points"]);
            EXPECT_LT((P.row(0) - c.first).norm(), 1e-12) << tag << " " << P.row(0);
        }
        const auto obj = FilesLike(dir, "run-marker-", ".obj");
        ASSERT_EQ(obj.size(), 1u);
        bool ok = false;
        const std::string out = test::RunPython(
            "import meshio, sys\nm = meshio.read(sys.argv[1])\nprint(' '.join(repr(float(v)) for v in m.points[0]))\n",
            "'" + obj[0] + "'", ok);
        ASSERT_TRUE(ok) << out;
        std::istringstream in(out);
        Eigen::RowVector3d p;
        in >> p(0) >> p(1) >> p(2);
        EXPECT_LT((p - c.first).norm(), 1e-12) << p;
    }
}

TEST(Exports, FileNamesCarryTagStampAndFrameAndCutAtTheLastDot) {
    const std::string dir = test::FreshDir("names");
    std::filesystem::create_directories(dir + "/set.v2");
    LogCapture log;
    GUI g;
    ThreeMarkers(g, 3, [](int f, const Eigen::RowVector3d& p) { return Eigen::RowVector3d(p + Eigen::RowVector3d(f, 0, 0)); });
    g.imagePath = dir + "/run1.ome.tif";
    ASSERT_TRUE(g.SaveMeshToVTU_point(true, true, false, false, false));
    const auto files = FilesLike(dir, "run1.ome-FixedMesh-point-", ".vtu");
    ASSERT_EQ(files.size(), 3u);
    for (int f = 0; f < 3; ++f)
        EXPECT_TRUE(std::regex_match(std::filesystem::path(files[f]).filename().string(),
                                     std::regex("run1\\.ome-FixedMesh-point-" + kStamp + "-frame" + std::to_string(f) +
                                                "\\.vtu")))
            << files[f];

    // A dot in the directory and none in the file name: the name is cut at the directory's dot.
    g.imagePath = dir + "/set.v2/stack";
    g.SaveDisplacementToTXT();
    const auto txt = FilesLike(dir, "set-displacement-", ".txt");
    ASSERT_EQ(txt.size(), 1u);
    EXPECT_TRUE(std::regex_match(std::filesystem::path(txt[0]).filename().string(),
                                 std::regex("set-displacement-" + kStamp + "-frame0\\.txt")));
    EXPECT_TRUE(std::filesystem::is_empty(dir + "/set.v2"));

    // The stamp is the local time of the call.
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%m_%d", &local);
    EXPECT_NE(txt[0].find(std::string("-displacement-") + stamp + "T"), std::string::npos);
}

// 4 x 5 lattice, 3 frames: frame f moves every marker by f * (0.5, -1, 0.25) plus a per-marker
// swirl, so absolute and relative fields differ.
Eigen::RowVector3d Swirl(int f, const Eigen::RowVector3d& p) {
    return p + f * Eigen::RowVector3d(0.5 + 0.01 * p(1), -1.0 + 0.02 * p(0), 0.25);
}

TEST(Exports, PointFieldsHoldAccumulatedIncrementalAndAreaRelativeDisplacements) {
    const std::string dir = test::FreshDir("fields");
    LogCapture log;
    GUI g;
    g.imgRows = 60;
    g.imgCols = 70;
    g.resolutionX = 0.5;
    g.resolutionY = 0.25;
    g.resolutionZ = 2.0;
    g.layerBegin = 1;
    test::SetTrackedMarkers(g, test::Lattice(4, 5, 10, 10, 10, 4), 3, Swirl, test::LatticeMesh(4, 5));
    // Area rows 15..45 (exclusive), columns 5..35: lattice rows 20, 30, 40 and columns 10, 20, 30.
    g.cropArea[1].r0 = 15;
    g.cropArea[1].r1 = 45;
    g.cropArea[1].c0 = 5;
    g.cropArea[1].c1 = 35;
    std::vector<bool> inArea(20, false);
    for (int i = 1; i < 4; ++i)
        for (int j = 0; j < 3; ++j) inArea[i * 5 + j] = true;

    for (bool onlyFirst : {true, false}) {
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        g.imagePath = dir + "/cells.tif";
        log.lines();
        ASSERT_TRUE(g.SaveMeshToVTU_point(onlyFirst, true, true, true, true));
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::info, "#markerInAvgDispArea = 9"), 1);
        const auto files = FilesLike(dir, onlyFirst ? "cells-FixedMesh-point-" : "cells-MovingMesh-point-", ".vtu");
        ASSERT_EQ(files.size(), 3u);
        for (int f = 0; f < 3; ++f) {
            const auto j = ReadVtu(files[f]);
            ASSERT_FALSE(j["error"].get<bool>());
            EXPECT_LT((JsonPoints(j["points"]) - ExpectedPoints(g, onlyFirst ? 0 : f)).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_EQ(j["cells"].size(), 24u);
            const Eigen::MatrixXd A = ExpectedPoints(g, f) - ExpectedPoints(g, 0);
            const Eigen::MatrixXd I = f == 0 ? Eigen::MatrixXd(A) : Eigen::MatrixXd(ExpectedPoints(g, f) - ExpectedPoints(g, f - 1));
            auto relative = [&](const Eigen::MatrixXd& D) {
                Eigen::RowVector3d m = Eigen::RowVector3d::Zero();
                for (int i = 0; i < 20; ++i)
                    if (inArea[i]) m += D.row(i) / 9.0;
                return Eigen::MatrixXd(D.rowwise() - m);
            };
            const std::vector<std::pair<std::string, Eigen::MatrixXd>> want = {
                {"accumulative displacement (absolute)", A},
                {"incremental displacement (absolute)", I},
                {"accumulative displacement (relative)", relative(A)},
                {"incremental displacement (relative)", relative(I)}};
            ASSERT_EQ(j["point_data"].size(), 4u);
            for (size_t k = 0; k < want.size(); ++k) {
                EXPECT_EQ(j["point_data"][k]["name"], want[k].first);
                const Eigen::MatrixXd got = JsonArray(j["point_data"][k]);
                ASSERT_EQ(got.rows(), 20);
                EXPECT_LT((got - want[k].second).cwiseAbs().maxCoeff(), 1e-9) << want[k].first << " frame " << f;
                if (f == 0) {
                    EXPECT_EQ(got.cwiseAbs().maxCoeff(), 0.0) << want[k].first;
                }
            }
            EXPECT_EQ(j["active_point_vectors"], "incremental displacement (relative)");
        }
    }
}

TEST(Exports, WithoutMarkersInTheAreaRelativeFieldsSubtractNothingAndWarn) {
    const std::string dir = test::FreshDir("noarea");
    LogCapture log;
    GUI g;
    g.imgRows = 60;
    g.imgCols = 70;
    test::SetTrackedMarkers(g, test::Lattice(3, 3, 10, 10, 10, 4), 2, Swirl, test::LatticeMesh(3, 3));
    g.cropArea[1].r0 = 50;  // below every marker
    g.imagePath = dir + "/a.tif";
    log.lines();
    ASSERT_TRUE(g.SaveMeshToVTU_point(false, true, true, false, false));
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::info, "#markerInAvgDispArea = 0"), 1);
    EXPECT_EQ(LogCapture::count(
                  lines, spdlog::level::warn,
                  "No marker inside the global-displacement area: the relative displacement fields subtract nothing."),
              1);
    const auto files = FilesLike(dir, "a-MovingMesh-point-", ".vtu");
    ASSERT_EQ(files.size(), 2u);
    const auto j = ReadVtu(files[1]);
    const Eigen::MatrixXd abs = JsonArray(j["point_data"][0]), rel = JsonArray(j["point_data"][1]);
    EXPECT_FALSE(rel.array().isNaN().any());
    EXPECT_EQ(abs, rel);
    EXPECT_GT(abs.cwiseAbs().maxCoeff(), 0.1);
}

TEST(Exports, JacobianIsCellDataOfTheUniformStretchInCurrentPositions) {
    // Frame f stretches display x by (1 + a f) and y by (1 + b f) about the origin
    // corner of the display axes; the incremental displacement a x0 has the gradient a / (1 + a f)
    // w.r.t. the current position x0 (1 + a f), likewise for y, and 0 along z.
    const double a = 0.1, b = -0.05;
    const std::string dir = test::FreshDir("jacobian");
    LogCapture log;
    GUI g;
    g.imgRows = 80;
    g.imgCols = 80;
    g.resolutionX = 0.4;
    g.resolutionY = 0.3;
    g.resolutionZ = 1.5;
    const auto stretch = [&](int f, const Eigen::RowVector3d& p) {
        const double x = p(1) + 0.5, y = g.imgRows - 0.5 - p(0);  // display coordinates
        const double X = x * (1 + a * f), Y = y * (1 + b * f);
        return Eigen::RowVector3d(g.imgRows - 0.5 - Y, X - 0.5, p(2));
    };
    test::SetTrackedMarkers(g, test::Lattice(4, 4, 12, 8, 9, 5), 3, stretch, test::LatticeMesh(4, 4));
    g.imagePath = dir + "/s.tif";
    ASSERT_TRUE(g.SaveMeshToVTU_cell(true));
    const auto files = FilesLike(dir, "s-FixedMesh-cell-", ".vtu");
    ASSERT_EQ(files.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        const auto j = ReadVtu(files[f]);
        ASSERT_FALSE(j["error"].get<bool>());
        EXPECT_TRUE(j["point_data"].empty());
        EXPECT_EQ(j["active_cell_vectors"], "jacobian");
        const auto arr = test::FindArray(j["cell_data"], "jacobian");
        ASSERT_FALSE(arr.is_null());
        const Eigen::MatrixXd J = JsonArray(arr);
        ASSERT_EQ(J.rows(), 18);
        const Eigen::RowVector3d want =
            f == 0 ? Eigen::RowVector3d::Zero()
                   : Eigen::RowVector3d(1 - (1 + a * (f - 1)) / (1 + a * f), 1 - (1 + b * (f - 1)) / (1 + b * f), 0);
        for (Eigen::Index t = 0; t < J.rows(); ++t) EXPECT_LT((J.row(t) - want).norm(), 1e-9) << f << " " << J.row(t);
        // Fixed mesh: frame-0 points in every file.
        EXPECT_LT((JsonPoints(j["points"]) - ExpectedPoints(g, 0)).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(Exports, DisplacementTableOfOneFrameHoldsZerosAndOfSeveralTheRawDisplacements) {
    const std::string dir = test::FreshDir("table");
    LogCapture log;
    {
        GUI g;
        ThreeMarkers(g);
        g.imagePath = dir + "/one.tif";
        g.SaveDisplacementToTXT();
        const auto files = FilesLike(dir, "one-displacement-", "-frame0.txt");
        ASSERT_EQ(files.size(), 1u);
        const std::string header =
            "## Raw displacement with respective to the first frame, without subtracting mean global displacement\n"
            "## Frame 0\n";
        EXPECT_EQ(ReadFile(files[0]), header + "0.000000 0.000000 0.000000 \n0.000000 0.000000 0.000000 \n"
                                               "0.000000 0.000000 0.000000 \n\n");
    }
    GUI g;
    g.resolutionZ = 0;  // pixels
    ThreeMarkers(g, 3, [](int f, const Eigen::RowVector3d& p) {
        return Eigen::RowVector3d(p + f * Eigen::RowVector3d(1.25, -0.5, 0.125 * p(0)));
    });
    g.imagePath = dir + "/three.tif";
    g.SaveDisplacementToTXT();
    const auto files = FilesLike(dir, "three-displacement-", "-frame0.txt");
    ASSERT_EQ(files.size(), 1u);
    std::istringstream in(ReadFile(files[0]));
    std::string line;
    for (int f = 0; f < 3; ++f) {
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line.rfind("## Raw displacement", 0), 0u);
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line, "## Frame " + std::to_string(f));
        const Eigen::MatrixXd D = ExpectedPoints(g, f) - ExpectedPoints(g, 0);
        for (int i = 0; i < 3; ++i) {
            ASSERT_TRUE(std::getline(in, line));
            ASSERT_EQ(line.back(), ' ');
            std::istringstream row(line);
            for (int k = 0; k < 3; ++k) {
                double v = 0;
                ASSERT_TRUE(row >> v);
                EXPECT_NEAR(v, D(i, k), 5e-7) << line;
            }
        }
        ASSERT_TRUE(std::getline(in, line));
        EXPECT_EQ(line, "");
    }
    EXPECT_FALSE(std::getline(in, line));
}

TEST(Exports, WithoutAMarkerMeshTheMeshExportsWritePointClouds) {
    // Stage 6 never ran (no triangles, as 0 x 3 and as an empty matrix): every mesh export writes
    // the markers alone, with their displacement fields; the VTU files read back by VTK (meshio
    // 1.x cannot read a VTU file without cells), the OBJ by meshio.
    LogCapture log;
    for (const Eigen::MatrixXi& none : {Eigen::MatrixXi(0, 3), Eigen::MatrixXi()}) {
        const std::string dir = test::FreshDir("no_mesh");
        GUI g;
        ThreeMarkers(g, 2, [](int f, const Eigen::RowVector3d& p) {
            return Eigen::RowVector3d(p + f * Eigen::RowVector3d(0.75, -1.5, 0.25));
        });
        g.markerMeshF = none;
        g.resolutionX = 0.5;
        g.resolutionY = 0.25;
        g.resolutionZ = 0.4;
        g.layerBegin = 2;
        g.imagePath = dir + "/cloud.tif";
        log.lines();
        ASSERT_TRUE(g.SaveMeshToVTU_point(false, true, false, true, false));
        ASSERT_TRUE(g.SaveMeshToVTU_cell(false));
        g.SaveMeshToOBJ();
        for (const auto& l : log.lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.text;

        const auto point = FilesLike(dir, "cloud-MovingMesh-point-", ".vtu");
        const auto cell = FilesLike(dir, "cloud-MovingMesh-cell-", ".vtu");
        const auto obj = FilesLike(dir, "cloud-marker-", ".obj");
        ASSERT_EQ(point.size(), 2u);
        ASSERT_EQ(cell.size(), 2u);
        ASSERT_EQ(obj.size(), 2u);
        for (int f = 0; f < 2; ++f) {
            const Eigen::MatrixXd P = ExpectedPoints(g, f);
            const auto j = ReadVtu(point[f]);
            ASSERT_FALSE(j["error"].get<bool>());
            EXPECT_LT((JsonPoints(j["points"]) - P).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_TRUE(j["cells"].empty());
            ASSERT_EQ(j["point_data"].size(), 2u);
            const Eigen::MatrixXd A = JsonArray(test::FindArray(j["point_data"], "accumulative displacement (absolute)"));
            const Eigen::MatrixXd I = JsonArray(test::FindArray(j["point_data"], "incremental displacement (absolute)"));
            const Eigen::MatrixXd P0 = ExpectedPoints(g, 0);
            EXPECT_LT((A - (P - P0)).cwiseAbs().maxCoeff(), 1e-12) << f;
            EXPECT_LT((I - (P - P0)).cwiseAbs().maxCoeff(), 1e-12) << f;  // two frames: the same
            if (f == 1) EXPECT_GT(A.cwiseAbs().maxCoeff(), 0.3);

            const auto jc = ReadVtu(cell[f]);
            ASSERT_FALSE(jc["error"].get<bool>());
            EXPECT_LT((JsonPoints(jc["points"]) - P).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_TRUE(jc["cells"].empty());
            const auto jac = test::FindArray(jc["cell_data"], "jacobian");
            ASSERT_FALSE(jac.is_null());  // present, with one value per triangle: none
            EXPECT_TRUE(jac["values"].empty());

            bool ok = false;
            const std::string out = test::RunPython(
                "import meshio, sys\nm = meshio.read(sys.argv[1])\n"
                "print(len(m.points), sum(len(c.data) for c in m.cells))\n"
                "for p in m.points: print(' '.join(repr(float(v)) for v in p))\n",
                "'" + obj[f] + "'", ok);
            ASSERT_TRUE(ok) << out;
            std::istringstream in(out);
            int n = -1, cells = -1;
            in >> n >> cells;
            EXPECT_EQ(n, 3);
            EXPECT_EQ(cells, 0);
            Eigen::MatrixXd Q(3, 3);
            for (int i = 0; i < 3; ++i) in >> Q(i, 0) >> Q(i, 1) >> Q(i, 2);
            EXPECT_LT((Q - P).cwiseAbs().maxCoeff(), 1e-12);
            EXPECT_EQ(ReadFile(obj[f]).find("\nf "), std::string::npos);
        }
    }
}

TEST(Exports, MeshExportsRefuseBadTrianglesAndUnequalMarkerCounts) {
    const std::string dir = test::FreshDir("refuse");
    LogCapture log;
    GUI g;
    ThreeMarkers(g, 2, [](int, const Eigen::RowVector3d& p) { return p; });
    g.imagePath = dir + "/r.tif";

    struct Bad {
        Eigen::MatrixXi F;
        std::string why;
    };
    std::vector<Bad> bad = {{Eigen::MatrixXi(1, 3), "the marker mesh refers to markers outside the 3 markers"},
                            {Eigen::MatrixXi(1, 3), "the marker mesh refers to markers outside the 3 markers"},
                            {Eigen::MatrixXi(1, 4), "the marker mesh has 4 corners per triangle"}};
    bad[0].F << 0, 1, 3;  // a corner that is no marker
    bad[1].F << -1, 1, 2;
    bad[2].F << 0, 1, 2, 0;
    for (const Bad& b : bad) {
        g.markerMeshF = b.F;
        log.lines();
        EXPECT_FALSE(g.SaveMeshToVTU_point(false, true, true, true, true));
        EXPECT_FALSE(g.SaveMeshToVTU_cell(false));
        g.SaveMeshToOBJ();
        const auto lines = log.lines();
        for (const char* what : {"VTU export (point data)", "VTU export (cell data)", "OBJ export"})
            EXPECT_EQ(LogCapture::count(lines, spdlog::level::err, std::string(what) + ": nothing written: " + b.why + "."),
                      1)
                << what << " " << b.why;
    }
    EXPECT_TRUE(FilesLike(dir, "r-", "").empty());
    // The table needs no mesh.
    g.SaveDisplacementToTXT();
    EXPECT_EQ(FilesLike(dir, "r-", "").size(), 1u);

    g.markerMeshF.resize(1, 3);
    g.markerMeshF << 0, 1, 2;
    g.markerPointLocArray[1].conservativeResize(2, 3);  // frame 1 lost a marker
    log.lines();
    EXPECT_FALSE(g.SaveMeshToVTU_cell(false));
    g.SaveDisplacementToTXT();
    auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::err,
                                "Displacement table: nothing written: frame 1 holds 2 x 3 marker positions, frame 0 holds "
                                "3 x 3."),
              1);
    g.markerMeshF.resize(0, 3);  // also without a mesh
    EXPECT_FALSE(g.SaveMeshToVTU_point(false, true, true, true, true));
    g.markerPointLocArray.resize(1);  // fewer position frames than loaded frames
    EXPECT_FALSE(g.SaveMeshToVTU_point(false, true, true, true, true));
    EXPECT_EQ(FilesLike(dir, "r-", "").size(), 1u);

    // No frame loaded: nothing to write, and that is success.
    g.framesLoaded = 0;
    EXPECT_TRUE(g.SaveMeshToVTU_point(false, true, true, true, true));
    EXPECT_TRUE(g.SaveMeshToVTU_cell(false));
    EXPECT_TRUE(g.SaveImageToTIFF(true, true, 0));
}

// Markers found in one image, then File, Load of a stack of another size: the exports and the
// analysis refuse them; a stack of the same size is accepted (with the warning that they belong
// to the previous stack).
TEST(Exports, MarkersOfAnImageOfAnotherSizeAreRefused) {
    const std::string dir = test::FreshDir("other_size");
    test::WriteTiff8(dir + "/same.tif", test::MakePages(4, 40, 50, [](int, int, int) { return 90; }), "slices=4");
    test::WriteTiff8(dir + "/small.tif", test::MakePages(4, 30, 50, [](int, int, int) { return 90; }), "slices=4");
    LogCapture log;
    GUI g;
    ThreeMarkers(g, 2, [](int f, const Eigen::RowVector3d& p) { return Eigen::RowVector3d(p + f * Eigen::RowVector3d(0.5, 0, 0)); });
    g.layerPerImg = 4;
    g.layerEnd = 3;
    g.stage1Done = true;
    g.markerImageSize << 40, 50, 4;  // as stage 5 records it
    g.imagePath = dir + "/same.tif";
    ASSERT_TRUE(g.LoadStackFromMenu(dir + "/same.tif"));
    g.framesLoaded = 2;
    EXPECT_TRUE(g.SaveMeshToVTU_cell(false));
    EXPECT_EQ(FilesLike(dir, "same-", ".vtu").size(), 2u);

    ASSERT_TRUE(g.LoadStackFromMenu(dir + "/small.tif"));
    g.framesLoaded = 2;
    log.lines();
    EXPECT_FALSE(g.SaveMeshToVTU_point(false, true, true, true, true));
    EXPECT_FALSE(g.SaveMeshToVTU_cell(false));
    g.SaveMeshToOBJ();
    g.SaveDisplacementToTXT();
    const std::string why =
        "nothing written: the markers were found in an image of 40 x 50 pixels and 4 slices, the loaded image has "
        "30 x 50 pixels and 4 slices (run stages 1 to 5 on it first).";
    const auto lines = log.lines();
    for (const char* what : {"VTU export (point data)", "VTU export (cell data)", "OBJ export", "Displacement table"})
        EXPECT_EQ(LogCapture::count(lines, spdlog::level::err, std::string(what) + ": " + why), 1) << what;
    EXPECT_TRUE(FilesLike(dir, "small-", "").empty());
}

TEST(Exports, UnwritableFilesFailTheVtuExportsAndAreLoggedByTheOthers) {
    LogCapture log;
    GUI g;
    ThreeMarkers(g, 2, [](int, const Eigen::RowVector3d& p) { return p; });
    g.imagePath = "no-such-dir/x.tif";
    log.lines();
    EXPECT_FALSE(g.SaveMeshToVTU_point(false, true, false, false, false));
    EXPECT_FALSE(g.SaveMeshToVTU_cell(false));
    auto lines = log.lines();
    int vtuErrors = 0;
    for (const auto& l : lines) vtuErrors += l.level == spdlog::level::err && l.text.rfind("ERROR writing VTU ", 0) == 0;
    EXPECT_EQ(vtuErrors, 2);  // the first frame ends each export
    g.SaveMeshToOBJ();
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::warn, "Write to OBJ failed"), 2);  // goes on
    g.SaveDisplacementToTXT();
    lines = log.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().level, spdlog::level::err);
    EXPECT_EQ(lines.back().text.rfind("ERROR writing the displacement table no-such-dir/x-displacement-", 0), 0u);
}

// ---- global movement ----

TEST(GlobalMovement, AreaTestIsStrictWithImageEdgesForUnsetBounds) {
    struct Case {
        int r0, c0, r1, c1;
        std::vector<bool> want;
    };
    // Markers (row, column): on row 0, column 0, row imgRows, column imgCols, inside, on r0 = 10,
    // between 10 and the last row, near the top left.
    Eigen::MatrixXd p(8, 3);
    p << 0, 5, 1, 5, 0, 1, 30, 5, 1, 5, 40, 1, 15, 20, 1, 10, 20, 1, 29.5, 39.5, 1, 1, 1, 1;
    const std::vector<Case> table = {
        {-1, -1, -1, -1, {false, false, false, false, true, true, true, true}},
        {10, -1, -1, -1, {false, false, false, false, true, false, true, false}},
        {-1, -1, 20, 30, {false, false, false, false, true, true, false, true}},
        {5, 5, 20, 25, {false, false, false, false, true, true, false, false}},
        {14, 19, 16, 21, {false, false, false, false, true, false, false, false}},
    };
    LogCapture log;
    for (const Case& c : table) {
        GUI g;
        g.imgRows = 30;
        g.imgCols = 40;
        test::SetTrackedMarkers(g, p, 1, nullptr, Eigen::MatrixXi(0, 3));
        g.cropArea[1].r0 = c.r0;
        g.cropArea[1].c0 = c.c0;
        g.cropArea[1].r1 = c.r1;
        g.cropArea[1].c1 = c.c1;
        std::vector<bool> flags(3, true);
        log.lines();
        g.GetMarkersInAvgDispArea(flags);
        EXPECT_EQ(flags, c.want) << c.r0 << " " << c.c0 << " " << c.r1 << " " << c.c1;
        int n = 0;
        for (bool b : c.want) n += b;
        EXPECT_EQ(log.texts(), std::vector<std::string>{"#markerInAvgDispArea = " + std::to_string(n)});
    }
    GUI empty;
    std::vector<bool> flags(4, true);
    empty.GetMarkersInAvgDispArea(flags);
    EXPECT_TRUE(flags.empty());
}

// 12 markers spread in x, y and z, every frame moved rigidly: frame f rotated about z by f * 10
// degrees (and tilted about x by f * 2) around (20, 15, 4), then shifted by f * d.
void RigidlyMoved(GUI& g, int frames) {
    g.imgRows = 50;
    g.imgCols = 60;
    Eigen::MatrixXd p0(12, 3);
    for (int i = 0; i < 12; ++i) p0.row(i) << 5 + 3 * i, 8 + (i * 7) % 30, 2 + (i % 3);
    test::SetTrackedMarkers(g, p0, frames, [](int, const Eigen::RowVector3d& p) { return p; }, Eigen::MatrixXi(0, 3));
    const Eigen::RowVector3d c(20, 15, 4), d(1.5, -2.0, 0.75);
    for (int f = 1; f < frames; ++f) {
        const Eigen::Matrix3d Rf = (Eigen::AngleAxisd(f * 10 * M_PI / 180, Eigen::Vector3d::UnitZ()) *
                                    Eigen::AngleAxisd(f * 2 * M_PI / 180, Eigen::Vector3d::UnitX()))
                                       .toRotationMatrix();
        g.markerPointLocArray[f] = ((g.markerPointLocArray[0].rowwise() - c) * Rf.transpose()).rowwise() + (c + f * d);
    }
}

TEST(GlobalMovement, RigidFitMapsEveryFrameBackOntoFrameZero) {
    LogCapture log;
    GUI g;
    RigidlyMoved(g, 3);
    std::vector<bool> flags;
    g.GetMarkersInAvgDispArea(flags);
    ASSERT_EQ(std::count(flags.begin(), flags.end(), true), 12);
    for (int f = 0; f < 3; ++f) {
        Eigen::MatrixXd R;
        Eigen::VectorXd T;
        g.EstimateGlobalMovement(f, flags, R, T);
        ASSERT_EQ(R.rows(), 3);
        ASSERT_EQ(T.size(), 3);
        EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
        const Eigen::MatrixXd back = (g.markerPointLocArray[f] * R).rowwise() + T.transpose();
        EXPECT_LT((back - g.markerPointLocArray[0]).cwiseAbs().maxCoeff(), 1e-9) << "frame " << f;
        if (f == 0) {  // exactly: the stored frame-0 positions must be the ones the cages were built on
            EXPECT_EQ(R, Eigen::MatrixXd::Identity(3, 3));
            EXPECT_EQ(T, Eigen::VectorXd::Zero(3));
        }
    }

    // A pure translation d of the area's markers: R = identity, T = -d.
    const Eigen::RowVector3d d(2.5, -1.25, 0.5);
    g.markerPointLocArray[1] = g.markerPointLocArray[0].rowwise() + d;
    g.markerPointLocArray[1].row(11) += Eigen::RowVector3d(40, 40, 40);  // outside the area: ignored
    flags[11] = false;
    Eigen::MatrixXd R;
    Eigen::VectorXd T;
    g.EstimateGlobalMovement(1, flags, R, T);
    EXPECT_LT((R - Eigen::MatrixXd::Identity(3, 3)).norm(), 1e-12);
    EXPECT_LT((T + d.transpose()).norm(), 1e-12);
    for (const auto& l : log.lines()) EXPECT_NE(l.level, spdlog::level::warn) << l.text;
}

TEST(GlobalMovement, TooFewOrCollinearMarkersGiveIdentityWithAWarning) {
    LogCapture log;
    GUI g;
    RigidlyMoved(g, 2);
    // Make markers 0..3 collinear in frame 0 and frame 1.
    for (int i = 0; i < 4; ++i)
        for (int f = 0; f < 2; ++f)
            g.markerPointLocArray[f].row(i) = Eigen::RowVector3d(1, 2, 3) + (i + 0.3 * f) * Eigen::RowVector3d(1, 0.5, 0);
    struct Case {
        std::vector<int> flagged;
        int count;
    };
    const std::vector<Case> table = {{{}, 0}, {{4}, 1}, {{4, 5}, 2}, {{0, 1, 2, 3}, 4}};
    for (const Case& c : table) {
        std::vector<bool> flags(12, false);
        for (int i : c.flagged) flags[i] = true;
        Eigen::MatrixXd R = Eigen::MatrixXd::Constant(2, 2, 7);
        Eigen::VectorXd T = Eigen::VectorXd::Constant(1, 7);
        log.lines();
        g.EstimateGlobalMovement(1, flags, R, T);
        EXPECT_EQ(R, Eigen::MatrixXd::Identity(3, 3));
        EXPECT_EQ(T, Eigen::VectorXd::Zero(3));
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::warn,
                                    "Global movement of frame 1: " + std::to_string(c.count) +
                                        " markers in the global-displacement area, fewer than three or collinear; "
                                        "global movement not removed."),
                  1)
            << c.count;
    }
}

}  // namespace
}  // namespace veltrim
