// Every result file on a full disk is whole or absent, and its writer says so: the marker-mesh and
// kit VTU files, OBJ, TIFF stacks, the analysis input file and the stage-8 exports, across a table
// of free-space levels; a writer killed in the middle leaves nothing under the file's name.
#include "analysis/VTUwriter.h"
#include "analysis/write_analysis_input.h"
#include "app/AnalysisInputFile.h"
#include "app/GUI.h"
#include "image/TiffReader.h"
#include "platform/fem/VTUWriter.h"
#include "platform/geometry/writeOBJ.h"
#include "tests/analysis/ExportFixture.h"
#include "tests/analysis/ReadBack.h"
#include "tests/support/FullDisk.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MakeVolume.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstring>
#include <map>
#include <regex>
#include <thread>

namespace veltrim {
namespace {

namespace fs = std::filesystem;
using test::FullDisk;
using test::ReadFile;

// Free bytes left on the 4 MiB disk: none, a page, part of a file, nearly all of one, plenty.
const size_t kFree[] = {0, 4096, 32 << 10, 96 << 10, 3 << 20};

// A sheet of n x n points with two triangles per cell and a displacement field.
struct Sheet {
    // V and U have one row per point, n * n in all; F holds point indices into V.
    Eigen::MatrixXd V, U;
    Eigen::MatrixXi F;
    explicit Sheet(int n) {
        V = test::Lattice(n, n, 0.5, 0.5, 1.25, 3.0);
        F = test::LatticeMesh(n, n);
        // The displacement is a hundredth of the position plus 0.125 in z, so a point at z = 3
        // gets 0.03 + 0.125 = 0.155 there. The values differ from point to point, which makes a
        // cut or shuffled file show up in the comparison.
        U = V * 0.01;
        U.col(2).array() += 0.125;
    }
};

// The uniform face of writers that report failure in different ways: write returns true only when
// the writer claims success. The test also derives the reference file's name and extension from
// name.
struct Writer {
    const char* name;
    std::function<bool(const std::string& path)> write;
};

std::vector<Writer> Writers() {
    // Static, so the lambdas below can use it without a capture and it is still alive when they
    // run after this function has returned.
    static const Sheet sheet(45);  // 2025 points, 3872 triangles: some 100 to 200 KB a file
    return {
        {"marker-mesh VTU",
         [](const std::string& path) {
             VTUWriter w(true);
             w.add_field("accumulative displacement (absolute)", sheet.U);
             return w.write_tet_mesh(path, sheet.V, sheet.F);
         }},
        {"kit VTU (traction files, Save Marker Disp)",
         [](const std::string& path) {
             fem::VTUWriter w(true);
             w.add_field("displacement", sheet.U);
             return w.write_mesh(path, sheet.V, sheet.F);
         }},
        {"OBJ", [](const std::string& path) { return geometry::writeOBJ(path, sheet.V, sheet.F); }},
        {"TIFF stack",
         [](const std::string& path) {
             // fmod by 1 keeps the intensities in [0, 1): a raw value of 1.25 becomes 0.25.
             const image_t img = test::MakeVolume(90, 110, 12, [](double r, double c, double z) {
                 return std::fmod(r * 0.01 + c * 0.003 + z * 0.07, 1.0);
             });
             return WriteTif(path, img, 1, 10);
         }},
        {"analysis input file",
         [](const std::string& path) {
             std::vector<Eigen::MatrixXd> frames;
             // Frame 0 is the sheet at rest and frame f is displaced by f times U, so the four
             // frames differ.
             for (int f = 0; f < 4; ++f) frames.push_back(sheet.V + f * sheet.U);
             AnalysisInputScalars s;
             s.E = 566.7, s.nu = 0.45, s.max_tet_vol = 20, s.discr_order = 1, s.n_refs = 0, s.upsample = 2;
             s.imgRows = 64, s.imgCols = 64, s.layerPerImg = 10, s.resolutionX = s.resolutionY = 0.325;
             s.resolutionZ = 0.4, s.vismesh_rel_area = 1e-5;
             std::map<int, std::array<int, 2>> rc;
             // Maps the point index to its lattice row and column: point 100 is {2, 10}, since 100
             // = 2 * 45 + 10. The 45 has to stay equal to the size given to the sheet above.
             for (int i = 0; i < sheet.V.rows(); ++i) rc[i] = {i / 45, i % 45};
             try {
                 // This writer reports failure by throwing, which is turned into the false that
                 // the other writers return.
                 write_analysis_input(path, frames, sheet.F, int(sheet.V.rows()), int(sheet.F.rows()), s, rc);
                 return true;
             } catch (const std::exception&) {
                 return false;
             }
         }},
    };
}

// The same values, as the program's reader reads them (HDF5 files carry creation times, so their
// bytes differ from one write to the next).
void ExpectSameAnalysisInput(const std::string& path, const std::string& reference) {
    AnalysisInput a, b;
    // A file that cannot be read ends only this helper; the failure is recorded and the calling
    // loop goes on. The values are compared exactly, without a tolerance.
    ASSERT_NO_THROW(a = ReadAnalysisInput(path)) << path;
    b = ReadAnalysisInput(reference);
    EXPECT_EQ(a.E, b.E);
    EXPECT_EQ(a.nu, b.nu);
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.Nverts, b.Nverts);
    EXPECT_EQ(a.V, b.V);
    EXPECT_EQ(a.F, b.F);
    EXPECT_EQ(a.rcMap, b.rcMap);
}

// For each writer a reference is first written to an ordinary directory, then the same data goes
// to the small disk at each free-space level. The outcome at the middle levels is left open, since
// it depends on the file's size; what is fixed is that the returned value and the disk's contents
// agree.
TEST(ResultFiles, OnAFullDiskEachWriterLeavesTheWholeFileOrNoneAndSaysWhich) {
    FullDisk disk("disk");
    fs::create_directory("reference");
    for (const Writer& w : Writers()) {
        // The extension also selects the comparison below: by value for ".h5", byte by byte for
        // the rest.
        const std::string ext = std::string(w.name) == "analysis input file" ? ".h5" : ".out";
        const std::string reference = "reference/" + std::string(w.name).substr(0, 3) + ext;
        ASSERT_TRUE(w.write(reference)) << w.name;
        for (size_t free : kFree) {
            ASSERT_TRUE(disk.leave(free));
            const std::string path = disk.path("result" + ext);
            // Failed writes are expected here, so their messages are captured and dropped to keep
            // them out of the test's output.
            testing::internal::CaptureStderr();
            const bool ok = disk.run([&] { return w.write(path); });
            testing::internal::GetCapturedStderr();
            if (free == 0) {
                EXPECT_FALSE(ok) << w.name << ": nothing fits on a full disk";
            }
            if (free == kFree[std::size(kFree) - 1]) {
                EXPECT_TRUE(ok) << w.name << ": fits with " << free << " bytes";
            }
            if (ok) {
                // The listing must hold this one name, so a temporary left beside a complete file
                // fails as well.
                EXPECT_EQ(disk.files(), std::vector<std::string>{"result" + ext}) << w.name << ", " << free;
                if (ext == ".h5")
                    ExpectSameAnalysisInput(path, reference);
                else
                    EXPECT_TRUE(ReadFile(path) == ReadFile(reference)) << w.name << ", " << free << " bytes free";
            } else {
                EXPECT_TRUE(disk.files().empty()) << w.name << ", " << free << " bytes free: no file, no temporary";
            }
        }
    }
}

// Four writers meet the same full disk, and each reports through its own channel: error(), stderr,
// an output string and an exception. The message has the same form in all four.
TEST(ResultFiles, AFailedWriteNamesTheFileAndTheSystemsReason) {
    FullDisk disk("disk");
    if (!disk.mounted()) GTEST_SKIP() << "needs a file system of its own (mount)";
    ASSERT_TRUE(disk.leave(4096));
    // Taken from the system instead of spelled out, so the comparison does not depend on the
    // platform's wording.
    const std::string reason = std::strerror(ENOSPC);
    const Sheet sheet(45);
    const std::string vtu = disk.path("a.vtu");
    VTUWriter w(true);
    EXPECT_FALSE(w.write_tet_mesh(vtu, sheet.V, sheet.F));
    EXPECT_EQ(w.error(), "cannot write \"" + vtu + "\": " + reason);
    fem::VTUWriter k(true);
    testing::internal::CaptureStderr();
    EXPECT_FALSE(k.write_mesh(vtu, sheet.V, sheet.F));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "VTUWriter: cannot write \"" + vtu + "\": " + reason + "\n");
    std::string why;
    EXPECT_FALSE(geometry::writeOBJ(disk.path("a.obj"), sheet.V, sheet.F, &why));
    EXPECT_EQ(why, "cannot write \"" + disk.path("a.obj") + "\": " + reason);
    try {
        write_analysis_input(disk.path("a.h5"), {sheet.V}, sheet.F, int(sheet.V.rows()), int(sheet.F.rows()),
                             AnalysisInputScalars{}, {});
        // Reached only if the writer did not throw; without it a silent success would pass the
        // test.
        ADD_FAILURE() << "the analysis input file does not fit";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "cannot write \"" + disk.path("a.h5") + "\": " + reason);
    }
    EXPECT_TRUE(disk.files().empty());
}

// A GUI with 30 x 30 tracked markers over three frames and their marker-channel volumes.
void TrackedMarkers(GUI& g) {
    const Eigen::MatrixXd p0 = test::Lattice(30, 30, 4.5, 4.5, 2.0, 5.0);
    // For f = 2 a marker at row 4.5 moves by (0.5, 0.09, 0.5). The explicit RowVector3d makes the
    // lambda return values, not an Eigen expression that refers to temporaries.
    test::SetTrackedMarkers(g, p0, 3, [](int f, const Eigen::RowVector3d& p) {
        return Eigen::RowVector3d(p + Eigen::RowVector3d(0.25 * f, 0.01 * f * p.x(), 0.5));
    }, test::LatticeMesh(30, 30));
    // The image size and slice count must match the 70 x 70 x 8 volumes made below.
    g.imgRows = g.imgCols = 70;
    g.layerPerImg = 8;
    g.layerBegin = 1;
    g.layerEnd = 6;
    g.channelPerSlice = 1;
    g.resolutionX = g.resolutionY = 0.325;
    g.resolutionZ = 0.4;
    g.imgData.clear();
    for (int f = 0; f < 3; ++f)
        g.imgData.push_back(test::MakeVolume(70, 70, 8, [f](double r, double c, double z) {
            // The frame number enters the value, so the volumes of the three frames differ: row
            // 10, column 20, slice 3, frame 1 gives 66 / 97, about 0.68.
            return std::fmod((r + 2 * c + 5 * z + f) / 97.0, 1.0);
        }));
}

// Result files keyed by name without the time stamp.
std::map<std::string, std::string> Files(const std::string& dir) {
    // The reference and the disk run may fall into different minutes, so the stamp is cut from the
    // names before they are matched.
    static const std::regex stamp("-[0-9]{2}_[0-9]{2}T[0-9]{2}_[0-9]{2}");
    std::map<std::string, std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        // The file that uses up the disk's space is not a result.
        if (name == FullDisk::kFiller) continue;
        out[std::regex_replace(name, stamp, "")] = ReadFile(e.path().string());
    }
    return out;
}

TEST(ResultFiles, StageEightExportsOnAFullDiskKeepOnlyWholeFilesAndReportFailure) {
    struct Export {
        const char* name;
        std::function<bool(GUI&)> run;  // the export's result; true for those without one
        // When false, run returns true whatever happened, so a missing file is not held against
        // its result.
        bool hasResult;                 // else it reports only through the log
    };
    const std::vector<Export> exports = {
        {"VTU point data", [](GUI& g) { return g.SaveMeshToVTU_point(false, true, true, true, true); }, true},
        {"VTU cell data", [](GUI& g) { return g.SaveMeshToVTU_cell(false); }, true},
        {"TIFF stacks", [](GUI& g) { return g.SaveImageToTIFF(true, false, 0); }, true},
        {"OBJ", [](GUI& g) { g.SaveMeshToOBJ(); return true; }, false},
        {"displacement table", [](GUI& g) { g.SaveDisplacementToTXT(); return true; }, false},
    };
    test::LogCapture log;
    GUI g;
    TrackedMarkers(g);
    FullDisk disk("disk");
    const std::string ref = test::FreshDir("reference");
    for (const Export& e : exports) {
        // Emptied for each export, so that the reference map holds the files of this export alone.
        fs::remove_all(ref);
        fs::create_directory(ref);
        // The exports write next to imagePath; pointing it first at the reference directory and
        // then at the disk redirects the same GUI's output.
        g.imagePath = ref + "/x.tif";
        testing::internal::CaptureStderr();
        const bool refOk = e.run(g);
        const std::string refErr = testing::internal::GetCapturedStderr();
        // This second capture stays open over the whole free-space loop and is closed after it;
        // GoogleTest allows only one stderr capture at a time.
        testing::internal::CaptureStderr();
        ASSERT_TRUE(refOk) << e.name << ": " << refErr;
        const std::map<std::string, std::string> whole = Files(ref);
        ASSERT_FALSE(whole.empty()) << e.name;
        for (size_t free : kFree) {
            ASSERT_TRUE(disk.leave(free));
            g.imagePath = disk.path("x.tif");
            const bool ok = disk.run([&] { return e.run(g); });
            const std::map<std::string, std::string> written = Files(disk.dir());
            for (const auto& [name, bytes] : written) {
                // A temporary would appear under a name that the reference run did not produce.
                ASSERT_TRUE(whole.count(name)) << e.name << ": " << name << " (a temporary left behind?)";
                EXPECT_TRUE(bytes == whole.at(name)) << e.name << ": " << name << " is cut, " << free << " bytes free";
            }
            // An export of several files may get some of them onto the disk: if two of three fit,
            // the two must be whole and the result must still be false.
            if (e.hasResult && written.size() < whole.size()) {
                EXPECT_FALSE(ok) << e.name << ": a missing file is a failure";
            }
            if (free == 0) {
                EXPECT_TRUE(written.empty()) << e.name;
            }
            if (free == kFree[std::size(kFree) - 1]) {
                EXPECT_EQ(written.size(), whole.size()) << e.name;
            }
        }
        testing::internal::GetCapturedStderr();
    }
    if (disk.mounted()) {
        // The log names the file and the system's reason.
        int named = 0;
        // Counts the error lines that hold both the path on the disk and the system's reason.
        for (const auto& l : log.lines())
            named += l.level == spdlog::level::err && l.text.find(disk.dir() + "/x-") != std::string::npos &&
                     l.text.find(std::strerror(ENOSPC)) != std::string::npos;
        // At least one line for each of the five exports, since none of them can write anything at
        // zero free bytes. The count is a total over all exports and levels.
        EXPECT_GE(named, 5);
    }
}

TEST(ResultFiles, AKillWhileATractionFileIsWrittenLeavesNothingUnderItsName) {
    // A kit VTU of some 60 MB: the child is killed as soon as its temporary holds data.
    const Sheet sheet(700);
    int killedInTheMiddle = 0;
    // The child may finish before the kill arrives, so up to three attempts are made, ending with
    // the first one that was really interrupted.
    for (int attempt = 0; attempt < 3 && killedInTheMiddle == 0; ++attempt) {
        const std::string dir = test::FreshDir("kill" + std::to_string(attempt));
        const pid_t pid = fork();
        if (pid == 0) {
            fem::VTUWriter w(true);
            w.add_field("displacement", sheet.U);
            w.add_field("traction_forces_below", sheet.U);
            // _Exit ends the child without running the exit handlers and static destructors it
            // inherited from the test process.
            std::_Exit(w.write_mesh(dir + "/frame1.vtu", sheet.V, sheet.F) ? 0 : 1);
        }
        const auto start = std::chrono::steady_clock::now();
        bool seen = false;
        // The deadline keeps the test from hanging if no temporary ever appears.
        while (!seen && std::chrono::steady_clock::now() - start < std::chrono::seconds(20)) {
            // A leading dot marks the writer's temporary, and a size above zero shows that the
            // writing has begun. The final name has no dot and does not count.
            for (const auto& e : fs::directory_iterator(dir))
                if (e.path().filename().string()[0] == '.' && fs::file_size(e.path()) > 0) seen = true;
            if (!seen) std::this_thread::sleep_for(std::chrono::microseconds(200));
        }
        // A child that has already finished is not reaped yet, so its pid still belongs to it and
        // the signal has no effect.
        kill(pid, SIGKILL);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        // Death by signal alone could also mean a kill before any data was written; only together
        // with a seen temporary does it count as the middle of a write.
        if (WIFSIGNALED(status) && seen) {
            ++killedInTheMiddle;
            EXPECT_FALSE(fs::exists(dir + "/frame1.vtu")) << "a cut file under its final name";
        } else {
            ASSERT_TRUE(fs::exists(dir + "/frame1.vtu")) << "finished before the kill: then whole";
        }
    }
    // Fails if no attempt hit the middle of a write, so the test cannot pass without having
    // exercised that case.
    EXPECT_EQ(killedInTheMiddle, 1);
}

}  // namespace
}  // namespace veltrim
