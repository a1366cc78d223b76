// The analysis input file: written by write_analysis_input, read back by h5py, h5dump and the GUI.
#include "analysis/write_analysis_input.h"
#include "app/GUI.h"
#include "platform/h5/H5File.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace veltrim {
namespace {

namespace fs = std::filesystem;

// Runs a command and returns its output with standard error mixed in, so a failed comparison also
// prints the tool's own message. status receives what pclose returns, where 0 means success; it is
// left untouched when the pipe cannot be opened, so callers start it at a nonzero value.
std::string Shell(const std::string& cmd, int* status = nullptr) {
    std::string out;
    FILE* p = popen((cmd + " 2>&1").c_str(), "r");
    if (!p) return out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    const int s = pclose(p);
    if (status) *status = s;
    return out;
}

// Three frames of 4 markers each followed by 4 cage rows; 2 marker triangles then 3 cage faces.
struct Input {
    std::vector<Eigen::MatrixXd> positions;
    Eigen::MatrixXi faces;
    int Nverts = 4, nF = 2;
    AnalysisInputScalars s;
    // Listed out of order on purpose of the check below: the map sorts by marker, so the stored
    // rows run from marker 0 to 3, the last one being 3, 2, 1.
    std::map<int, std::array<int, 2>> rc{{3, {2, 1}}, {0, {0, 0}}, {1, {0, 1}}, {2, {1, 0}}};

    Input() {
        for (int f = 0; f < 3; ++f) {
            Eigen::MatrixXd V(8, 3);
            // Steps of 0.125 and 0.5 are exact in binary, so the tests can compare with ==. Marker
            // 2 in frame 1 is (12.625, 18.5, 3.5). Cage rows sit at z = -40, which makes them easy
            // to tell from markers if they turn up in the file.
            for (int i = 0; i < 8; ++i) V.row(i) << 10.5 + i + 0.125 * f, 20.5 - i, i < 4 ? 3.0 + 0.5 * f : -40.0;
            positions.push_back(V);
        }
        faces.resize(5, 3);
        // The first nF = 2 rows use markers 0 to 3 only; the other three refer to cage rows and
        // must not reach the file.
        faces << 0, 1, 2, 0, 2, 3, 4, 5, 6, 0, 4, 1, 7, 6, 5;
        // Fields that could be mixed up get different values, such as 128 rows against 96 columns
        // and 0.325 against 0.33, so a swap makes a comparison fail.
        s.E = 566.7, s.nu = 0.45, s.max_tet_vol = 500.0, s.discr_order = 2, s.is_linear = false, s.n_refs = 1;
        s.vismesh_rel_area = 1e-5, s.upsample = 2, s.imgRows = 128, s.imgCols = 96, s.layerPerImg = 30;
        s.resolutionX = 0.325, s.resolutionY = 0.33, s.resolutionZ = 0.4;
    }
};

TEST(AnalysisInputFile, NameFollowsTheBasePath) {
    EXPECT_EQ(analysis_input_file_name("/d/run1-analysis-03_03T14_05"), "/d/run1-analysis-03_03T14_05-AnalysisInput.h5");
}

TEST(AnalysisInputFile, DatasetsReadBackWithH5pyAndH5dump) {
    const std::string path = fs::absolute("layout-AnalysisInput.h5");
    // A file left by an earlier run already holds the datasets, and write_analysis_input would
    // refuse to write them again.
    fs::remove(path);
    const Input in;
    write_analysis_input(path, in.positions, in.faces, in.Nverts, in.nF, in.s, in.rc);

    // The temporary stream closes at the end of this statement, so the script is complete on disk
    // before Python starts. In the script, V has 3 frames * 4 markers = 12 rows, and marker i of
    // frame fr is row fr * 4 + i.
    std::ofstream("layout.py") << R"PY(import sys, h5py, numpy as np
f = h5py.File(sys.argv[1], 'r')
names = ["E", "nu", "max_tet_vol", "discr_order", "is_linear", "n_refs", "vismesh_rel_area", "upsample",
         "imgRows", "imgCols", "layerPerImg", "resolutionX", "resolutionY", "resolutionZ", "frames", "Nverts",
         "V", "F", "markerRCMap_mat"]
assert sorted(f.keys()) == sorted(names), list(f.keys())
assert len(f.attrs) == 0
# Creation order: the object headers follow one another in the file.
addr = [h5py.h5o.get_info(f[n].id).addr for n in names]
assert addr == sorted(addr), addr
kinds = {"E": "f8", "nu": "f8", "max_tet_vol": "f8", "vismesh_rel_area": "f8", "resolutionX": "f8",
         "resolutionY": "f8", "resolutionZ": "f8", "V": "f8", "is_linear": "bool"}
for n in names:
    d = f[n]
    want = kinds.get(n, "i4")
    if want == "bool":
        assert d.dtype == np.bool_, d.dtype
        assert isinstance(d.id.get_type(), h5py.h5t.TypeEnumID)
    else:
        assert d.dtype == np.dtype("<" + want), (n, d.dtype)
    if n not in ("V", "F", "markerRCMap_mat"):
        assert d.shape == (), (n, d.shape)
assert f["V"].shape == (12, 3), f["V"].shape
assert f["F"].shape == (2, 3)
assert f["markerRCMap_mat"].shape == (4, 3)
assert f["frames"][()] == 3 and f["Nverts"][()] == 4
assert f["E"][()] == 566.7 and f["is_linear"][()] == False and f["discr_order"][()] == 2
V = f["V"][()]
for fr in range(3):
    for i in range(4):
        assert tuple(V[fr * 4 + i]) == (10.5 + i + 0.125 * fr, 20.5 - i, 3.0 + 0.5 * fr), (fr, i, V[fr * 4 + i])
assert (f["F"][()] == [[0, 1, 2], [0, 2, 3]]).all()
assert (f["markerRCMap_mat"][()] == [[0, 0, 0], [1, 0, 1], [2, 1, 0], [3, 2, 1]]).all()
print("ok")
)PY";
    // Comparing the whole output also catches a Python traceback or warning, since Shell returns
    // standard error too.
    EXPECT_EQ(Shell(VELTRIM_SYSTEM_PYTHON " layout.py '" + path + "'"), "ok\n");

    int status = -1;
    // With -H h5dump prints types and shapes but no data, which is enough for the text searches
    // below.
    const std::string dump = Shell("h5dump -H '" + path + "'", &status);
    ASSERT_EQ(status, 0) << dump;
    // Cuts out the text from a dataset's header up to the second closing brace after it. An enum
    // type or an array's dataspace has a pair of braces of its own, so the first closing brace may
    // come before the end of the dataset. An unknown name gives an empty string, and the searches
    // in it then fail.
    auto section = [&dump](const std::string& name) {
        const size_t at = dump.find("DATASET \"" + name + "\"");
        return at == std::string::npos ? std::string() : dump.substr(at, dump.find('}', dump.find('}', at) + 1) - at);
    };
    EXPECT_NE(section("E").find("H5T_IEEE_F64LE"), std::string::npos) << section("E");
    EXPECT_NE(section("E").find("SCALAR"), std::string::npos) << section("E");
    EXPECT_NE(section("Nverts").find("H5T_STD_I32LE"), std::string::npos) << section("Nverts");
    EXPECT_NE(section("is_linear").find("H5T_ENUM"), std::string::npos) << section("is_linear");
    EXPECT_NE(section("is_linear").find("FALSE"), std::string::npos) << section("is_linear");
    EXPECT_NE(section("V").find("( 12, 3 )"), std::string::npos) << section("V");
    EXPECT_NE(section("F").find("H5T_STD_I32LE"), std::string::npos) << section("F");
    EXPECT_EQ(dump.find("GROUP \"/\" {", 0) == std::string::npos, false);
    // The values are plain datasets; neither the file nor a dataset carries an attribute.
    EXPECT_EQ(dump.find("ATTRIBUTE"), std::string::npos);
}

TEST(AnalysisInputFile, GUIReadsBackWhatWasWritten) {
    const std::string path = fs::absolute("gui-AnalysisInput.h5");
    fs::remove(path);
    const Input in;
    write_analysis_input(path, in.positions, in.faces, in.Nverts, in.nF, in.s, in.rc);
    GUI gui;
    ASSERT_TRUE(gui.LoadAnalysisInputFile(path));
    // Exact comparison is right for the doubles here, because the file keeps them as 64-bit floats
    // and nothing is rounded on the way.
    EXPECT_EQ(gui.E, 566.7) << "stored in pascals";
    EXPECT_EQ(gui.nu, 0.45);
    EXPECT_EQ(gui.max_tet_vol, 500.0);
    EXPECT_EQ(gui.discr_order, 2);
    EXPECT_FALSE(gui.is_linear);
    EXPECT_EQ(gui.n_refs, 1);
    EXPECT_EQ(gui.vismesh_rel_area, 1e-5);
    EXPECT_EQ(gui.upsample, 2);
    EXPECT_EQ(gui.imgRows, 128);
    EXPECT_EQ(gui.imgCols, 96);
    EXPECT_EQ(gui.layerPerImg, 30);
    EXPECT_EQ(gui.resolutionX, 0.325);
    EXPECT_EQ(gui.resolutionY, 0.33);
    EXPECT_EQ(gui.resolutionZ, 0.4);
    // An ASSERT, because the loop below indexes three frames and must not run on fewer.
    ASSERT_EQ(gui.analysisV.size(), 3u);
    // Only the first 4 of the 8 rows come back in each frame: the cage rows are not stored.
    for (int f = 0; f < 3; ++f) EXPECT_EQ(gui.analysisV[size_t(f)], in.positions[size_t(f)].topRows(4)) << "voxels";
    EXPECT_EQ(gui.analysisNumVerts, 4);
    EXPECT_EQ(gui.analysisF, in.faces.topRows(2));
    EXPECT_EQ(gui.markerRCMap, in.rc);
}

// "frames" counts every frame handed in; a file whose "V" disagrees with it is refused.
TEST(AnalysisInputFile, FramesCountEveryFrameAndAWrongRowCountIsRefused) {
    const std::string path = fs::absolute("rows-AnalysisInput.h5");
    fs::remove(path);
    Input in;
    // Repeats of frames 2 and 1 bring the count to five. Equal frames are not merged, so V has 5 *
    // 4 = 20 rows.
    in.positions.push_back(in.positions[2]);
    in.positions.push_back(in.positions[1]);
    write_analysis_input(path, in.positions, in.faces, in.Nverts, in.nF, in.s, in.rc);
    {
        // The inner block ends the read-only handle before the same file is opened for writing.
        const h5::File f(path, h5::File::ReadOnly);
        EXPECT_EQ(h5::load<int>(f, "frames"), 5);
        EXPECT_EQ(h5::load<Eigen::MatrixXd>(f, "V").rows(), 20);
    }
    {
        h5::File f(path, h5::File::ReadWrite);
        // Replaces V with 21 rows, which no longer matches 5 frames * 4 markers.
        h5::dump(f, "V", Eigen::MatrixXd(Eigen::MatrixXd::Ones(21, 3)));
    }
    GUI gui;
    // Capture has to start before the load, which reports the row count on standard error; reading
    // the captured text ends it.
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gui.LoadAnalysisInputFile(path));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("\"V\" has 21 rows"), std::string::npos);
    // A refused file must leave no frames behind in the GUI.
    EXPECT_TRUE(gui.analysisV.empty());
}

// A second analysis into an existing file fails before writing anything and says which file.
TEST(AnalysisInputFile, SecondWriteIsRefusedAndChangesNothing) {
    const std::string path = fs::absolute("twice-AnalysisInput.h5");
    fs::remove(path);
    Input in;
    write_analysis_input(path, in.positions, in.faces, in.Nverts, in.nF, in.s, in.rc);
    const auto size = fs::file_size(path);
    // A different E makes an overwrite visible: the file must still give 566.7 after the refused
    // call.
    in.s.E = 1234.0;
    try {
        write_analysis_input(path, in.positions, in.faces, in.Nverts, in.nF, in.s, in.rc);
        // Reached only when nothing was thrown. An exception of another type than h5::Error is not
        // caught here and fails the test as well.
        FAIL() << "the second write must fail";
    } catch (const h5::Error& e) {
        const std::string what = e.what();
        EXPECT_NE(what.find(path), std::string::npos) << what;
        EXPECT_NE(what.find("already holds the dataset \"E\""), std::string::npos) << what;
    }
    // An unchanged size shows that no dataset was added before the refusal; the value of E read
    // next shows that none was replaced.
    EXPECT_EQ(fs::file_size(path), size);
    const h5::File f(path, h5::File::ReadOnly);
    EXPECT_EQ(h5::load<double>(f, "E"), 566.7);

    // An existing file without these datasets is opened unchanged and gains them.
    const std::string other = fs::absolute("other-AnalysisInput.h5");
    {
        // Overwrite starts from an empty file, so this path needs no removal first. The block
        // closes the file before write_analysis_input opens it.
        h5::File g(other, h5::File::Overwrite);
        h5::dump(g, "note", 7);
    }
    write_analysis_input(other, in.positions, in.faces, in.Nverts, in.nF, in.s, in.rc);
    const h5::File g(other, h5::File::ReadOnly);
    EXPECT_EQ(h5::load<int>(g, "note"), 7);
    // 1234 and not 566.7, because in.s.E was changed above for the refused write.
    EXPECT_EQ(h5::load<double>(g, "E"), 1234.0);

    // A folder that does not exist: the HDF5 error, nothing created.
    EXPECT_THROW(write_analysis_input(fs::absolute("no/such/dir/x.h5"), in.positions, in.faces, in.Nverts, in.nF,
                                      in.s, in.rc),
                 h5::Error);
}

TEST(AnalysisInputFile, BadSizesAreRefusedBeforeTheFileIsOpened) {
    const std::string path = fs::absolute("bad-AnalysisInput.h5");
    fs::remove(path);
    Input in;
    // One past the limit in each case: 9 markers where a frame has 8 rows, then 6 triangles where
    // faces has 5. These are argument errors, unlike the h5::Error of a failed file access.
    EXPECT_THROW(write_analysis_input(path, in.positions, in.faces, 9, in.nF, in.s, in.rc), std::invalid_argument);
    EXPECT_THROW(write_analysis_input(path, in.positions, in.faces, in.Nverts, 6, in.s, in.rc), std::invalid_argument);
    // Shows that the sizes are checked first: no empty file is left behind, which is why the path
    // was cleared at the start.
    EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace veltrim
