/*
 * Loads stored analysis inputs into a GUI, directly through LoadAnalysisInputFile and through init
 * in window and batch mode, and checks the state it ends in. Fixture writes a valid file which
 * tests can change one dataset at a time. A good load fills the GUI and leaves it at stage 8; a
 * refused one must leave it at stage 1 with its earlier values and report the error on stderr and
 * in the log. Logger and the stderr capture are shared by the whole process, so a test has to end
 * its own use of them before the next one starts.
 */
#include "app/GUI.h"
#include "app/Logger.h"
#include "platform/h5/H5File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <sstream>

namespace veltrim {
namespace {

namespace fs = std::filesystem;

// A valid analysis input file: 2 frames of 3 markers, one triangle, a map with a repeated key.
struct Fixture {
    // E, imgRows and resolutionZ differ from the values of a fresh GUI (566.7, 0 and 0.4), so
    // BadFilesChangeNothing would notice if they were taken over from a refused file.
    double E = 600.5, nu = 0.41, max_tet_vol = 123.0, vismesh_rel_area = 2e-5;
    double resolutionX = 0.3, resolutionY = 0.31, resolutionZ = 0.5;
    int discr_order = 1, n_refs = 1, upsample = 3, imgRows = 64, imgCols = 80, layerPerImg = 12;
    bool is_linear = false;
    int frames = 2, Nverts = 3;
    // The frames are stacked in V: rows 0..2 are the markers of frame 0, rows 3..5 those of frame
    // 1. V must therefore have frames * Nverts rows.
    Eigen::MatrixXd V;
    Eigen::MatrixXi F, rcMap;

    Fixture() {
        V.resize(6, 3);
        V << 1, 2, 3, 4, 5, 6, 7, 8, 9, 1.5, 2.5, 3.5, 4.5, 5.5, 6.5, 7.5, 8.5, 9.5;
        F.resize(1, 3);
        F << 0, 1, 2;
        rcMap.resize(4, 3);
        // The rows are (0,1,1), (1,1,2), (0,9,9) and (2,2,1). The third repeats index 0 with
        // values found nowhere else, so it shows in the loaded map if it wins over the first.
        rcMap << 0, 1, 1, 1, 1, 2, 0, 9, 9, 2, 2, 1;
    }

    // Writes every dataset except `skip`; `edit` may overwrite datasets afterwards.
    void Write(const std::string& path, const std::string& skip = "",
               const std::function<void(h5::File&)>& edit = nullptr) const {
        h5::File f(path, h5::File::Overwrite);
        // The value keeps its C++ type through auto, and that type decides how the dataset is
        // stored: an int must not turn into a double on the way.
        auto put = [&](const std::string& name, auto value) {
            if (name != skip) h5::dump(f, name, value);
        };
        put("E", E);
        put("nu", nu);
        put("max_tet_vol", max_tet_vol);
        put("discr_order", discr_order);
        put("is_linear", is_linear);
        put("n_refs", n_refs);
        put("vismesh_rel_area", vismesh_rel_area);
        put("upsample", upsample);
        put("imgRows", imgRows);
        put("imgCols", imgCols);
        put("layerPerImg", layerPerImg);
        put("resolutionX", resolutionX);
        put("resolutionY", resolutionY);
        put("resolutionZ", resolutionZ);
        put("frames", frames);
        put("Nverts", Nverts);
        put("V", V);
        put("F", F);
        put("markerRCMap_mat", rcMap);
        // Runs last, on the file that is still open, so it can replace what was just written.
        // Together with skip it lets a test leave a dataset out and change others.
        if (edit) edit(f);
    }
};

TEST(AnalysisReplay, GoodFileIsLoadedIntoTheGUI) {
    const std::string path = fs::absolute("good.h5");
    Fixture fx;
    fx.Write(path);
    GUI gui;
    ASSERT_TRUE(gui.LoadAnalysisInputFile(path));
    EXPECT_EQ(gui.E, fx.E);
    EXPECT_EQ(gui.nu, fx.nu);
    EXPECT_EQ(gui.max_tet_vol, fx.max_tet_vol);
    EXPECT_EQ(gui.discr_order, 1);
    EXPECT_FALSE(gui.is_linear);
    EXPECT_EQ(gui.n_refs, 1);
    EXPECT_EQ(gui.vismesh_rel_area, fx.vismesh_rel_area);
    EXPECT_EQ(gui.upsample, 3);
    EXPECT_EQ(gui.imgRows, 64);
    EXPECT_EQ(gui.imgCols, 80);
    EXPECT_EQ(gui.layerPerImg, 12);
    EXPECT_EQ(gui.resolutionX, 0.3);
    EXPECT_EQ(gui.resolutionY, 0.31);
    EXPECT_EQ(gui.resolutionZ, 0.5);
    // The 6 rows of V are split into one 3 x 3 matrix per frame.
    ASSERT_EQ(gui.analysisV.size(), 2u);
    EXPECT_EQ(gui.analysisV[0], fx.V.topRows(3));
    EXPECT_EQ(gui.analysisV[1], fx.V.bottomRows(3));
    EXPECT_EQ(gui.analysisF, fx.F);
    EXPECT_EQ(gui.analysisNumVerts, 3);
    // Four rows give three entries, because index 0 occurs twice.
    ASSERT_EQ(gui.markerRCMap.size(), 3u);
    EXPECT_EQ(gui.markerRCMap.at(0), (std::array<int, 2>{1, 1})) << "the first row of a repeated index wins";
    EXPECT_EQ(gui.markerRCMap.at(1), (std::array<int, 2>{1, 2}));
    EXPECT_EQ(gui.markerRCMap.at(2), (std::array<int, 2>{2, 1}));
    EXPECT_EQ(gui.analysisInputPath, path);
    EXPECT_EQ(gui.imagePath, path);
    EXPECT_EQ(gui.stage, 8);
}

// Each case damages one thing in a file that would otherwise load, and the same checks then run on
// a fresh GUI. The checks look at values from different parts of the input, so a load that copies
// some fields before it finds the fault would be caught.
TEST(AnalysisReplay, BadFilesChangeNothing) {
    struct Case {
        const char* what;
        std::string skip;
        std::function<void(h5::File&)> edit;
        bool notHdf5 = false;
    };
    Eigen::MatrixXd seven = Eigen::MatrixXd::Ones(7, 3);
    Eigen::MatrixXi badF(1, 3), negF(1, 3), rc2(1, 2);
    // With 3 markers the valid indices are 0..2, so 3 and -1 are the nearest ones outside on
    // either side.
    badF << 0, 1, 3;
    negF << -1, 1, 2;
    rc2 << 0, 1;
    // Some cases would slip past a simpler check. 2^20 frames of 2^12 markers make 2^32 rows,
    // which is 0 when cut to 32 bits. With no frames, an empty V agrees with 0 * 3 rows, so the
    // frame count itself has to be refused. The eval() calls turn Eigen expressions into plain
    // matrices before they are stored.
    const Case cases[] = {
        {"not an HDF5 file", "", nullptr, true},
        {"missing scalar", "upsample", nullptr},
        {"missing V", "V", nullptr},
        {"missing markerRCMap_mat", "markerRCMap_mat", nullptr},
        {"E stored as int", "", [](h5::File& f) { h5::dump(f, "E", 600); }},
        {"frames stored as double", "", [](h5::File& f) { h5::dump(f, "frames", 2.0); }},
        {"V stored as int", "", [](h5::File& f) { h5::dump(f, "V", Eigen::MatrixXi::Ones(6, 3).eval()); }},
        {"V with one row too many", "", [&](h5::File& f) { h5::dump(f, "V", seven); }},
        {"negative Nverts", "", [](h5::File& f) { h5::dump(f, "Nverts", -3); }},
        {"frames x Nverts overflows", "", [](h5::File& f) { h5::dump(f, "frames", 1 << 20), h5::dump(f, "Nverts", 1 << 12); }},
        {"no frames", "", [](h5::File& f) { h5::dump(f, "frames", 0), h5::dump(f, "V", Eigen::MatrixXd(0, 3).eval()); }},
        {"V with two columns", "", [](h5::File& f) { h5::dump(f, "V", Eigen::MatrixXd::Ones(6, 2).eval()); }},
        {"F beyond the markers", "", [&](h5::File& f) { h5::dump(f, "F", badF); }},
        {"F negative", "", [&](h5::File& f) { h5::dump(f, "F", negF); }},
        {"markerRCMap_mat with two columns", "", [&](h5::File& f) { h5::dump(f, "markerRCMap_mat", rc2); }},
        {"F with two columns", "", [](h5::File& f) { h5::dump(f, "F", Eigen::MatrixXi::Zero(1, 2).eval()); }},
        {"is_linear stored as double", "", [](h5::File& f) { h5::dump(f, "is_linear", 1.0); }},
    };
    Fixture fx;
    for (const Case& c : cases) {
        // The case's position in the array names its file (bad-0.h5, bad-1.h5, ...). This works
        // because c is a reference into cases; a copy would have an unrelated address.
        const std::string path = fs::absolute(std::string("bad-") + std::to_string(&c - cases) + ".h5");
        if (c.notHdf5)
            std::ofstream(path) << "plain text\n";
        else
            fx.Write(path, c.skip, c.edit);

        GUI gui;
        // A mark to recognise: a successful load puts the input file's path here, so a failed one
        // must leave "stack.tif".
        gui.imagePath = "stack.tif";
        std::ostringstream log;
        // The log goes into the local stream, so Logger is shut down below before the text is read
        // and before the stream goes out of scope.
        Logger::init(log);
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gui.LoadAnalysisInputFile(path)) << c.what;
        const std::string err = testing::internal::GetCapturedStderr();
        Logger::shutdown();

        EXPECT_NE(err.find("   Error when loading the analysis input file\n"), std::string::npos) << c.what;
        EXPECT_NE(log.str().find("[error]    Error when loading the analysis input file: " + path), std::string::npos)
            << c.what << "\n" << log.str();
        // From here on, the values of a GUI that has loaded nothing.
        EXPECT_EQ(gui.E, 566.7) << c.what;
        EXPECT_EQ(gui.imgRows, 0) << c.what;
        EXPECT_EQ(gui.resolutionZ, 0.4) << c.what;
        EXPECT_EQ(gui.analysisF.size(), 0) << c.what;
        EXPECT_TRUE(gui.analysisV.empty()) << c.what;
        EXPECT_TRUE(gui.markerRCMap.empty()) << c.what;
        EXPECT_EQ(gui.analysisInputPath, "") << c.what;
        EXPECT_EQ(gui.imagePath, "stack.tif") << c.what;
        EXPECT_EQ(gui.stage, 1) << c.what;
    }
}

// Window mode without a display: init sets the analysis mode up before it tries to open the window.
TEST(AnalysisReplay, WindowModeShowsTheStoredMarkersOnlyAfterASuccessfulLoad) {
    // Affects the rest of the process, not only this test. Without a display init returns false
    // for the good file as well as for the bad one, so the state left behind tells the two apart,
    // not the return value.
    unsetenv("DISPLAY");
    Fixture fx;
    const std::string good = fs::absolute("window-good.h5");
    fx.Write(good);
    GUI gui;
    EXPECT_FALSE(gui.init("", "", good, 0, false)) << "no window could be opened";
    EXPECT_EQ(gui.stage, 8);
    EXPECT_FALSE(gui.showBackgroundImage);
    EXPECT_FALSE(gui.showPropertyEditor);
    EXPECT_FALSE(gui.showBadDCPoints);
    EXPECT_FALSE(gui.cropArea[1].showCropArea);
    EXPECT_TRUE(gui.cropArea[0].showCropArea);
    // One matrix of marker positions per frame; the second is compared so that a copy of frame 0
    // would not pass.
    ASSERT_EQ(gui.markerPointLocArray.size(), 2u);
    EXPECT_EQ(gui.markerPointLocArray[1], fx.V.bottomRows(3));
    EXPECT_EQ(gui.markerMeshF, fx.F);
    EXPECT_TRUE(gui.showMarkerMesh);

    // 7 rows of V do not fit 2 frames of 3 markers, so the load fails before the analysis mode is
    // set up.
    const std::string bad = fs::absolute("window-bad.h5");
    fx.Write(bad, "", [](h5::File& f) { h5::dump(f, "V", Eigen::MatrixXd::Ones(7, 3).eval()); });
    GUI other;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(other.init("", "", bad, 0, false));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("   Error when loading the analysis input file\n"),
              std::string::npos);
    // The view settings must still be those of a fresh GUI, the opposite of what the good file
    // gave above.
    EXPECT_EQ(other.stage, 1);
    EXPECT_TRUE(other.showBackgroundImage);
    EXPECT_TRUE(other.showBadDCPoints);
    EXPECT_TRUE(other.cropArea[1].showCropArea);
    EXPECT_TRUE(other.markerPointLocArray.empty());
    EXPECT_FALSE(other.showMarkerMesh);
}

TEST(AnalysisReplay, BatchRunWithoutCageRunsNothingAndSaysSo) {
    const fs::path dir = fs::absolute("batch");
    // Files left by an earlier run would upset the count of directory entries at the end.
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string path = (dir / "stored.h5").string();
    Fixture().Write(path);

    GUI gui;
    testing::internal::CaptureStderr();
    // The last argument selects the batch run; the window test passes false.
    EXPECT_FALSE(gui.init("", "", path, 0, true));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("needs a cage"), std::string::npos) << err;
    // Stage 8 and the two frames show that the file was loaded, so the refusal comes from the
    // missing cage and not from the input.
    EXPECT_EQ(gui.stage, 8);
    EXPECT_EQ(gui.analysisV.size(), 2u);
    // The one entry is stored.h5 itself.
    EXPECT_EQ(std::distance(fs::directory_iterator(dir), fs::directory_iterator{}), 1) << "no result file written";
}

// Here the load is what fails, so the GUI stays at stage 1; the run without a cage above ends at
// stage 8. Both return false, and the message and the stage tell them apart.
TEST(AnalysisReplay, BatchRunWithAFailedLoadRunsNothing) {
    GUI gui;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gui.init("", "", "", 0, true));
    EXPECT_NE(testing::internal::GetCapturedStderr().find("No analysis input file"), std::string::npos);
    EXPECT_EQ(gui.stage, 1);
}

// Loads a damaged file and returns the reason logged under the error line ("" when it loaded).
std::string FailureReason(const std::string& path) {
    // Returns the whole log, error line included, so callers search it for their reason. It also
    // checks the stage for either outcome. That check is an EXPECT because gtest's ASSERT macros
    // can't be used in a function that returns a value.
    GUI gui;
    std::ostringstream log;
    Logger::init(log);
    testing::internal::CaptureStderr();
    const bool loaded = gui.LoadAnalysisInputFile(path);
    // The text is dropped, but the call is needed: it ends the capture, and gtest does not allow a
    // second one to start while the first is active.
    testing::internal::GetCapturedStderr();
    Logger::shutdown();
    EXPECT_EQ(gui.stage, loaded ? 8 : 1);
    return loaded ? "" : log.str();
}

// Values on both sides of a limit are tried, so a limit that moves is noticed. For nu, 0.5 and -1
// are refused while 0.4999 and -0.9 load; for discr_order, 0 and 3 are refused while 2 loads.
TEST(AnalysisReplay, StoredParametersTheAnalysisCannotUseAreRefusedWithTheReason) {
    const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
    struct Case {
        const char* what;
        std::function<void(h5::File&)> edit;
        const char* reason;  // empty: the file loads
    };
    // The row limits follow from the fixture's counts: 2 * 3 = 6 for V, and 8 * 3 = 24 for F and
    // the map. The 25 rows of zeros hold only valid marker indices, so nothing but their number
    // can be the reason. A negative resolutionZ loads, whereas a NaN resolution does not.
    const Case cases[] = {
        {"NaN E", [&](h5::File& f) { h5::dump(f, "E", nan); }, "\"E\" is nan: not a finite number"},
        {"infinite max_tet_vol", [&](h5::File& f) { h5::dump(f, "max_tet_vol", inf); }, "\"max_tet_vol\" is inf"},
        {"negative E", [](h5::File& f) { h5::dump(f, "E", -5.0); }, "Young's modulus must be positive"},
        {"zero E", [](h5::File& f) { h5::dump(f, "E", 0.0); }, "Young's modulus must be positive"},
        {"nu at 0.5", [](h5::File& f) { h5::dump(f, "nu", 0.5); }, "\"nu\" is 0.5: Poisson's ratio must lie"},
        {"nu at -1", [](h5::File& f) { h5::dump(f, "nu", -1.0); }, "\"nu\" is -1: Poisson's ratio"},
        {"nu just inside", [](h5::File& f) { h5::dump(f, "nu", 0.4999); }, ""},
        {"nu negative inside", [](h5::File& f) { h5::dump(f, "nu", -0.9); }, ""},
        {"discr_order 0", [](h5::File& f) { h5::dump(f, "discr_order", 0); }, "\"discr_order\" is 0"},
        {"discr_order 3", [](h5::File& f) { h5::dump(f, "discr_order", 3); }, "the order must be 1 or 2"},
        {"discr_order 2", [](h5::File& f) { h5::dump(f, "discr_order", 2); }, ""},
        {"negative n_refs", [](h5::File& f) { h5::dump(f, "n_refs", -1); }, "\"n_refs\" is -1"},
        {"zero max_tet_vol", [](h5::File& f) { h5::dump(f, "max_tet_vol", 0.0); }, "volume must be positive"},
        {"NaN resolutionY", [&](h5::File& f) { h5::dump(f, "resolutionY", nan); }, "\"resolutionY\" is nan"},
        {"negative resolutionZ (pixels)", [](h5::File& f) { h5::dump(f, "resolutionZ", -1.0); }, ""},
        {"NaN vismesh_rel_area", [&](h5::File& f) { h5::dump(f, "vismesh_rel_area", nan); }, "\"vismesh_rel_area\""},
        {"NaN position", [&](h5::File& f) {
             Eigen::MatrixXd V = Eigen::MatrixXd::Ones(6, 3);
             // Row 4 is marker 1 of frame 1, so the check has to go beyond the first frame to find
             // it.
             V(4, 1) = nan;
             h5::dump(f, "V", V);
         }, "\"V\" holds a position that is not a finite number"},
        {"V beyond frames x Nverts", [](h5::File& f) { h5::dump(f, "V", Eigen::MatrixXd::Ones(600, 3).eval()); },
         "\"V\" has 600 rows, more than the 6 allowed"},
        {"F beyond 8 rows per marker", [](h5::File& f) { h5::dump(f, "F", Eigen::MatrixXi::Zero(25, 3).eval()); },
         "\"F\" has 25 rows, more than the 24 allowed"},
        {"map beyond 8 rows per marker",
         [](h5::File& f) { h5::dump(f, "markerRCMap_mat", Eigen::MatrixXi::Zero(25, 3).eval()); },
         "\"markerRCMap_mat\" has 25 rows, more than the 24 allowed"},
    };
    Fixture fx;
    for (const Case& c : cases) {
        const std::string path = fs::absolute(std::string("param-") + std::to_string(&c - cases) + ".h5");
        // The edit changes the file and never fx, so each case starts from the same valid values.
        fx.Write(path, "", c.edit);
        const std::string log = FailureReason(path);
        // This case must load, and the log must stay empty.
        if (*c.reason == '\0') {
            EXPECT_EQ(log, "") << c.what;
            continue;
        }
        EXPECT_NE(log.find("[error]    Error when loading the analysis input file: " + path), std::string::npos)
            << c.what << "\n" << log;
        EXPECT_NE(log.find(c.reason), std::string::npos) << c.what << "\n" << log;
    }
}

// A compressed "V" whose shape agrees with the counts but not with its few stored bytes is refused
// before its gigabytes are allocated.
TEST(AnalysisReplay, CompressedPositionsBeyondTheirStorageAreRefused) {
    const std::string path = fs::absolute("zipped.h5");
    Fixture fx;
    // V is left out here so that the Python script can create it under that name with its own
    // storage.
    fx.Write(path, "V", [](h5::File& f) {
        h5::dump(f, "frames", 2);
        // 2 frames of 100000000 markers are 200000000 rows; with 3 doubles of 8 bytes each that
        // makes the 4800000000 bytes in the expected reason. The counts agree with V's shape, so
        // only its stored size gives it away.
        h5::dump(f, "Nverts", 100000000);
    });
    // Only the first 10 rows are written. They fall into one chunk of 100000 rows, and chunks
    // never written take no space, so the file stays small in spite of its shape.
    std::ofstream("zip.py") << "import h5py\n"
                               "f = h5py.File('zipped.h5', 'r+')\n"
                               "d = f.create_dataset('V', shape=(200000000, 3), chunks=(100000, 3), dtype='f8',"
                               " compression='gzip')\n"
                               "d[0:10] = 1.0\n";
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " zip.py"), 0);
    const std::string log = FailureReason(path);
    EXPECT_NE(log.find("\"V\" declares 4800000000 bytes but stores only"), std::string::npos) << log;
}

// A damaged file on which libhdf5 itself crashes (a null read in H5D__chunk_set_sizes, found by
// fuzzing): the fuzz seed chunked.h5 with twelve byte runs changed. The reading helper dies; the
// program logs the error line with the reason and goes on at stage 1.
TEST(AnalysisReplay, AFileThatCrashesTheHdf5LibraryIsAnErrorNotACrash) {
    // Writes the seed files, chunked.h5 among them, into the working directory.
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " " VELTRIM_SOURCE_DIR "/tools/fuzz/make_analysis_seeds.py ."), 0);
    // Each pair is an offset and the bytes to put there in hex; '0200' replaces two bytes. Every
    // run is replaced by one of equal length, so the file keeps its size and later offsets stay
    // valid. The offsets fit only the exact bytes of the seed, so a change to the seed script's
    // output calls for new ones.
    std::ofstream("damage.py") << "b = bytearray(open('chunked.h5', 'rb').read())\n"
                                  "for off, hx in [(1403, '04'), (5713, '0200'), (8893, '07'), (11976, '0000000000'),\n"
                                  "                (11982, '00'), (11984, '00' * 17), (12032, '0000'), (12048, '00'),\n"
                                  "                (12056, '00'), (12064, '00'), (14728, '3634'), (16584, '50')]:\n"
                                  "    b[off:off + len(hx) // 2] = bytes.fromhex(hx)\n"
                                  "open('crashes-hdf5.h5', 'wb').write(b)\n";
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " damage.py"), 0);
    const std::string path = fs::absolute("crashes-hdf5.h5");
    // Another libhdf5 build may read the file without crashing; it is still refused.
    const int direct = std::system(("'" VELTRIM_BINARY_DIR "/veltrim-read-analysis' '" + path + "' 3>/dev/null 2>&1").c_str());
    // std::system goes through a shell. If the shell replaces itself with the helper, the signal
    // is in the status directly; if it waits for the helper, it exits with 128 plus the signal
    // number, 139 for signal 11. Both count as a crash.
    const bool crashes = WIFSIGNALED(direct) || (WIFEXITED(direct) && WEXITSTATUS(direct) > 128);

    GUI gui;
    std::ostringstream log;
    Logger::init(log);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gui.LoadAnalysisInputFile(path));
    const std::string err = testing::internal::GetCapturedStderr();
    Logger::shutdown();
    EXPECT_NE(log.str().find("[error]    Error when loading the analysis input file: " + path), std::string::npos)
        << log.str();
    EXPECT_NE(err.find("   Error when loading the analysis input file\n"), std::string::npos) << err;
    EXPECT_EQ(gui.stage, 1);
    EXPECT_TRUE(gui.analysisV.empty());
    // Skipping comes after the checks above, so the refusal is tested with whatever libhdf5 is in
    // use. Only the wording about signal 11 depends on a real crash.
    if (!crashes) GTEST_SKIP() << "this libhdf5 does not crash on the file (status " << direct << ")";
    EXPECT_NE(log.str().find("reading the file crashed (signal 11: Segmentation fault)"), std::string::npos)
        << log.str();
}

}  // namespace
}  // namespace veltrim
