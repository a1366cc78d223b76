// The exports end to end on a synthetic two-channel stack with markers moved by a known field:
// every file read back by its real reader (VTK, tifffile, meshio, a plain parser), and the TIFF
// export's cell-channel failures.
#include "app/GUI.h"
#include "image/TiffReader.h"
#include "tests/analysis/ExportFixture.h"
#include "tests/analysis/ReadBack.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>

namespace veltrim {
namespace {

using test::FilesLike;
using test::LogCapture;
using test::ReadVtu;

// 64 x 72 slices, 10 slices, 3 frames, 2 channels; generated once per process.
const std::string& SampleStack() {
    static const std::string path = [] {
        const std::string p =
            std::filesystem::absolute("exports_sample." + std::to_string(getpid()) + ".tif").string();
        const std::string cmd = std::string(VELTRIM_MAKE_SAMPLE) +
                                " --rows 64 --cols 72 --slices 10 --frames 3 --spacing 12 --radius 3 --noise 0.03"
                                " --seed 5 -o '" + p + "' > /dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::string();
        return p;
    }();
    return path;
}

// A GUI as after stage 7 on the sample: crop rows 5..44, columns 6..59, slices 2..8 of 10, the
// marker channel 0 of three frames loaded; markers on a lattice stretched frame by frame (display x
// by 1 + a f, y by 1 + b f, about the origin) and shifted by f * (0.4, -0.3, 0.2) in image axes.
constexpr double kA = 0.06, kB = -0.04;

void TrackedSample(GUI& g, const std::string& dir) {
    g.imagePath = dir + "/sample.tif";
    std::filesystem::copy_file(SampleStack(), g.imagePath);
    int frames = 0;
    ASSERT_TRUE(GetDescription(g.imagePath, g.layerPerImg, g.channelPerSlice, frames));
    ASSERT_EQ(g.layerPerImg, 10);
    ASSERT_EQ(g.channelPerSlice, 2);
    g.cropArea[0].r0 = 5;
    g.cropArea[0].c0 = 6;
    g.cropArea[0].r1 = 44;
    g.cropArea[0].c1 = 59;
    g.layerBegin = 2;
    g.layerEnd = 8;
    g.desiredFrames = 3;
    std::vector<bool> marker = {true, false};
    ASSERT_TRUE(ReadTif(g.imagePath, g.layerPerImg, marker, 3, g.imgData, 5, 6, 44, 59));
    g.imgRows = 40;
    g.imgCols = 54;
    g.resolutionX = 0.3;
    g.resolutionY = 0.2;
    g.resolutionZ = 0.5;
    const int rows = g.imgRows;
    const auto motion = [rows](int f, const Eigen::RowVector3d& p) {
        const double x = p(1) + 0.5, y = rows - 0.5 - p(0);
        const double X = x * (1 + kA * f), Y = y * (1 + kB * f);
        return Eigen::RowVector3d(rows - 0.5 - Y + 0.4 * f, X - 0.5 - 0.3 * f, p(2) + 0.2 * f);
    };
    test::SetTrackedMarkers(g, test::Lattice(4, 5, 6, 5, 9, 4.5), 3, motion, test::LatticeMesh(4, 5));
}

// Displayed positions of frame f in micrometres, z from the first slice of the depth crop.
Eigen::MatrixXd Physical(const GUI& g, int f) {
    Eigen::MatrixXd P = g.markerPointLocArray[static_cast<size_t>(f)];
    P.col(0) *= g.resolutionY;
    P.col(1) *= g.resolutionX;
    P.col(2) = (P.col(2).array() - g.layerBegin) * g.resolutionZ;
    return P;
}

Eigen::MatrixXd JsonMatrix(const nlohmann::json& values, int cols) {
    Eigen::MatrixXd M(static_cast<Eigen::Index>(values.size()) / cols, cols);
    for (size_t i = 0; i < values.size(); ++i)
        M(static_cast<Eigen::Index>(i) / cols, static_cast<Eigen::Index>(i) % cols) = values[i].get<double>();
    return M;
}

// Sum over slices layerBegin..layerEnd of the bytes WriteTif makes of v.
double ByteSum(const image_t& img, int z0, int z1) {
    double s = 0;
    for (int z = z0; z <= z1; ++z)
        for (Eigen::Index i = 0; i < img[z].size(); ++i)
            s += std::floor(std::clamp(255.0 * img[z].data()[i], 0.0, 255.0));
    return s;
}

// {path: [dtype, [shape], sum]} of TIFF files, read by tifffile.
nlohmann::json ReadTiffs(const std::vector<std::string>& files) {
    std::string args;
    for (const auto& f : files) args += " '" + f + "'";
    bool ok = false;
    const std::string out = test::RunPython(R"PY(import sys, json, tifffile
r = {}
for p in sys.argv[1:]:
    a = tifffile.imread(p)
    r[p] = [str(a.dtype), list(a.shape), float(a.astype('float64').sum())]
print(json.dumps(r))
)PY",
                                            args, ok, "read_tif");
    if (!ok) throw std::runtime_error("tifffile failed");
    return nlohmann::json::parse(out);
}

TEST(ExportsEndToEnd, EveryFileReadsBackWithItsRealReader) {
    ASSERT_FALSE(SampleStack().empty());
    const std::string dir = test::FreshDir("e2e");
    LogCapture log;
    GUI g;
    TrackedSample(g, dir);

    // What "Export TIFF (and VTU)" with every option on, and the two debug exports, do.
    ASSERT_TRUE(g.SaveMeshToVTU_point(false, true, true, true, true));
    ASSERT_TRUE(g.SaveMeshToVTU_cell(false));
    ASSERT_TRUE(g.SaveImageToTIFF(true, true, 1));
    g.SaveMeshToOBJ();
    g.SaveDisplacementToTXT();

    // VTU with point fields: moving points and the tracked displacements.
    const auto point = FilesLike(dir, "sample-MovingMesh-point-", ".vtu");
    ASSERT_EQ(point.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        const auto j = ReadVtu(point[f]);
        ASSERT_FALSE(j["error"].get<bool>());
        Eigen::MatrixXd pts(20, 3);
        for (int i = 0; i < 20; ++i)
            for (int k = 0; k < 3; ++k) pts(i, k) = j["points"][i][k].get<double>();
        EXPECT_LT((pts - Physical(g, f)).cwiseAbs().maxCoeff(), 1e-9);
        const auto acc = test::FindArray(j["point_data"], "accumulative displacement (absolute)");
        const auto inc = test::FindArray(j["point_data"], "incremental displacement (absolute)");
        ASSERT_FALSE(acc.is_null());
        ASSERT_FALSE(inc.is_null());
        EXPECT_LT((JsonMatrix(acc["values"], 3) - (Physical(g, f) - Physical(g, 0))).cwiseAbs().maxCoeff(), 1e-9);
        const Eigen::MatrixXd I = f == 0 ? Eigen::MatrixXd::Zero(20, 3) : Eigen::MatrixXd(Physical(g, f) - Physical(g, f - 1));
        EXPECT_LT((JsonMatrix(inc["values"], 3) - I).cwiseAbs().maxCoeff(), 1e-9);
        EXPECT_EQ(j["cells"].size(), 24u);
    }

    // VTU with the jacobian: cell data; a uniform stretch plus a shift has the same value on every
    // triangle: a / (1 + a f) along x, b / (1 + b f) along y, 0 along z.
    const auto cell = FilesLike(dir, "sample-MovingMesh-cell-", ".vtu");
    ASSERT_EQ(cell.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        const auto j = ReadVtu(cell[f]);
        ASSERT_FALSE(j["error"].get<bool>());
        const auto jac = test::FindArray(j["cell_data"], "jacobian");
        ASSERT_FALSE(jac.is_null());
        const Eigen::MatrixXd J = JsonMatrix(jac["values"], 3);
        ASSERT_EQ(J.rows(), 24);
        const Eigen::RowVector3d want = f == 0 ? Eigen::RowVector3d::Zero()
                                               : Eigen::RowVector3d(kA / (1 + kA * f), kB / (1 + kB * f), 0);
        EXPECT_LT((J.rowwise() - want).cwiseAbs().maxCoeff(), 1e-9) << "frame " << f;
    }

    // TIFF: 8-bit, the crop's size and slice range, one file per frame and channel.
    std::vector<image_t> cellImg;
    ASSERT_TRUE(ReadTif(g.imagePath, 10, {false, true}, 3, cellImg, 5, 6, 44, 59));
    const auto markerTif = FilesLike(dir, "sample-marker_channel-", ".tif");
    const auto cellTif = FilesLike(dir, "sample-cell_channel-", ".tif");
    ASSERT_EQ(markerTif.size(), 3u);
    ASSERT_EQ(cellTif.size(), 3u);
    std::vector<std::string> all = markerTif;
    all.insert(all.end(), cellTif.begin(), cellTif.end());
    const auto tifs = ReadTiffs(all);
    for (int f = 0; f < 3; ++f) {
        for (const auto& [file, vol] : {std::pair{markerTif[f], &g.imgData[f]}, std::pair{cellTif[f], &cellImg[f]}}) {
            const auto& t = tifs[file];
            EXPECT_EQ(t[0], "uint8") << file;
            EXPECT_EQ(t[1], nlohmann::json::parse("[7, 40, 54]")) << file;
            EXPECT_EQ(t[2].get<double>(), ByteSum(*vol, 2, 8)) << file;
        }
    }
    EXPECT_NE(ByteSum(g.imgData[1], 2, 8), ByteSum(cellImg[1], 2, 8));  // two different channels

    // OBJ by meshio: the moving points and the triangles.
    const auto obj = FilesLike(dir, "sample-marker-", ".obj");
    ASSERT_EQ(obj.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        bool ok = false;
        const std::string out = test::RunPython(R"PY(import sys, json, meshio
m = meshio.read(sys.argv[1])
print(json.dumps({"points": m.points.tolist(), "triangles": m.cells_dict["triangle"].tolist()}))
)PY",
                                                "'" + obj[f] + "'", ok, "read_obj");
        ASSERT_TRUE(ok) << out;
        const auto j = nlohmann::json::parse(out);
        Eigen::MatrixXd pts(20, 3);
        for (int i = 0; i < 20; ++i)
            for (int k = 0; k < 3; ++k) pts(i, k) = j["points"][i][k].get<double>();
        EXPECT_LT((pts - Physical(g, f)).cwiseAbs().maxCoeff(), 1e-12);
        ASSERT_EQ(j["triangles"].size(), 24u);
        for (int t = 0; t < 24; ++t)
            for (int k = 0; k < 3; ++k) EXPECT_EQ(j["triangles"][t][k].get<int>(), g.markerMeshF(t, k));
    }

    // The text table: the accumulated displacements, six decimals.
    const auto txt = FilesLike(dir, "sample-displacement-", "-frame0.txt");
    ASSERT_EQ(txt.size(), 1u);
    std::istringstream in(test::ReadFile(txt[0]));
    std::string line;
    for (int f = 0; f < 3; ++f) {
        std::getline(in, line);
        std::getline(in, line);
        EXPECT_EQ(line, "## Frame " + std::to_string(f));
        const Eigen::MatrixXd D = Physical(g, f) - Physical(g, 0);
        for (int i = 0; i < 20; ++i) {
            std::getline(in, line);
            std::istringstream row(line);
            for (int k = 0; k < 3; ++k) {
                double v = 0;
                row >> v;
                EXPECT_NEAR(v, D(i, k), 5e-7);
            }
        }
        std::getline(in, line);
        EXPECT_EQ(line, "");
    }
    for (const auto& l : log.lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.text;
}

TEST(ExportsEndToEnd, CellChannelWithoutEveryFrameWritesWhatExistsAndFails) {
    ASSERT_FALSE(SampleStack().empty());
    LogCapture log;
    struct Case {
        const char* name;
        int desiredFrames;
        int cellChannel;
        bool missingStack;
        int cellFiles;
        std::string line;
    };
    const std::vector<Case> table = {
        {"short", 2, 1, false, 2, "Cell channel export: no cell volume for frames 2 of 3; those files are not written."},
        {"channel", 3, 2, false, 0,
         "Cell channel export: no cell volume for frames 0, 1, 2 of 3; those files are not written."},
        {"gone", 3, 1, true, 0, "Cell channel export: no cell volume for frames 0, 1, 2 of 3; those files are not written."},
    };
    for (const Case& c : table) {
        const std::string dir = test::FreshDir(std::string("cell_") + c.name);
        GUI g;
        TrackedSample(g, dir);
        g.desiredFrames = c.desiredFrames;
        if (c.missingStack) std::filesystem::remove(g.imagePath);
        log.lines();
        EXPECT_FALSE(g.SaveImageToTIFF(true, true, c.cellChannel)) << c.name;
        EXPECT_EQ(FilesLike(dir, "sample-marker_channel-", ".tif").size(), 3u) << c.name;
        EXPECT_EQ(FilesLike(dir, "sample-cell_channel-", ".tif").size(), static_cast<size_t>(c.cellFiles)) << c.name;
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::err, c.line), 1) << c.name;
    }

    // Marker channel only: no re-read, success.
    const std::string dir = test::FreshDir("cell_off");
    GUI g;
    TrackedSample(g, dir);
    std::filesystem::remove(g.imagePath);
    EXPECT_TRUE(g.SaveImageToTIFF(true, false, 1));
    EXPECT_EQ(FilesLike(dir, "sample-", ".tif").size(), 3u);
}

}  // namespace
}  // namespace veltrim
