#include "app/AnalysisInputFile.h"
#include "platform/h5/H5File.h"
#include "platform/process/ChildProcess.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace veltrim {
namespace {

namespace fs = std::filesystem;

AnalysisInput Valid() {
    AnalysisInput in;
    in.E = 600.5;
    in.nu = 0.41;
    in.max_tet_vol = 12.0;
    in.discr_order = 2;
    in.is_linear = true;
    in.n_refs = 1;
    in.vismesh_rel_area = 1e-5;
    in.upsample = 3;
    in.imgRows = 64;
    in.imgCols = 80;
    in.layerPerImg = 12;
    in.resolutionX = 0.3;
    in.resolutionY = 0.31;
    in.resolutionZ = 0.5;
    in.frames = 2;
    in.Nverts = 3;
    in.V = Eigen::MatrixXd::Random(6, 3);
    in.F = (Eigen::MatrixXi(1, 3) << 0, 2, 1).finished();
    in.rcMap = (Eigen::MatrixXi(2, 3) << 0, 1, 1, 2, 4, 5).finished();
    return in;
}

void Write(const std::string& path, const AnalysisInput& in) {
    h5::File f(path, h5::File::Overwrite);
    h5::dump(f, "E", in.E);
    h5::dump(f, "nu", in.nu);
    h5::dump(f, "max_tet_vol", in.max_tet_vol);
    h5::dump(f, "discr_order", in.discr_order);
    h5::dump(f, "is_linear", in.is_linear);
    h5::dump(f, "n_refs", in.n_refs);
    h5::dump(f, "vismesh_rel_area", in.vismesh_rel_area);
    h5::dump(f, "upsample", in.upsample);
    h5::dump(f, "imgRows", in.imgRows);
    h5::dump(f, "imgCols", in.imgCols);
    h5::dump(f, "layerPerImg", in.layerPerImg);
    h5::dump(f, "resolutionX", in.resolutionX);
    h5::dump(f, "resolutionY", in.resolutionY);
    h5::dump(f, "resolutionZ", in.resolutionZ);
    h5::dump(f, "frames", in.frames);
    h5::dump(f, "Nverts", in.Nverts);
    h5::dump(f, "V", in.V);
    h5::dump(f, "F", in.F);
    h5::dump(f, "markerRCMap_mat", in.rcMap);
}

void ExpectSame(const AnalysisInput& a, const AnalysisInput& b) {
    EXPECT_EQ(a.E, b.E);
    EXPECT_EQ(a.nu, b.nu);
    EXPECT_EQ(a.max_tet_vol, b.max_tet_vol);
    EXPECT_EQ(a.discr_order, b.discr_order);
    EXPECT_EQ(a.is_linear, b.is_linear);
    EXPECT_EQ(a.n_refs, b.n_refs);
    EXPECT_EQ(a.vismesh_rel_area, b.vismesh_rel_area);
    EXPECT_EQ(a.upsample, b.upsample);
    EXPECT_EQ(a.imgRows, b.imgRows);
    EXPECT_EQ(a.imgCols, b.imgCols);
    EXPECT_EQ(a.layerPerImg, b.layerPerImg);
    EXPECT_EQ(a.resolutionX, b.resolutionX);
    EXPECT_EQ(a.resolutionY, b.resolutionY);
    EXPECT_EQ(a.resolutionZ, b.resolutionZ);
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.Nverts, b.Nverts);
    EXPECT_EQ(a.V, b.V);
    EXPECT_EQ(a.F, b.F);
    EXPECT_EQ(a.rcMap, b.rcMap);
}

// A shell script as a stand-in helper.
std::string Script(const std::string& name, const std::string& body) {
    const std::string path = fs::absolute(name).string();
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::string Reason(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(AnalysisInputFile, HelperReadsWhatTheFileHolds) {
    const AnalysisInput in = Valid();
    Write("helper-good.h5", in);
    ExpectSame(ReadAnalysisInputInHelper(fs::absolute("helper-good.h5")), in);
    ExpectSame(ReadAnalysisInput("helper-good.h5"), in);
}

TEST(AnalysisInputFile, HelpersFailuresComeBackAsReasons) {
    Write("helper-ok.h5", Valid());
    AnalysisInput bad = Valid();
    bad.nu = 0.5;
    Write("helper-nu.h5", bad);
    struct Case {
        const char* what;
        std::string file, helper;
        const char* reason;
    };
    const Case cases[] = {
        {"the reader's own reason", "helper-nu.h5", "", "\"nu\" is 0.5: Poisson's ratio must lie"},
        {"not a file", "no-such-file.h5", "", "no-such-file.h5 is not an HDF5 file"},
        {"a helper that crashes", "helper-ok.h5", Script("crashing-reader", "kill -SEGV $$"),
         "reading the file crashed (signal 11: Segmentation fault)"},
        {"a helper killed for memory", "helper-ok.h5", Script("killed-reader", "kill -KILL $$"),
         "reading the file crashed (signal 9: Killed)"},
        {"a helper that says nothing", "helper-ok.h5", Script("silent-reader", "exit 0"),
         "the file reader exited with status 0 (the reader gave no answer)"},
        {"a helper that answers garbage", "helper-ok.h5", Script("garbage-reader", "echo garbage-garbage >&3"),
         "the reader's answer is not readable"},
        {"a helper that is not there", "helper-ok.h5", "/nonexistent/veltrim-read-analysis",
         "cannot start /nonexistent/veltrim-read-analysis"},
    };
    for (const Case& c : cases)
        EXPECT_NE(Reason([&] { ReadAnalysisInputInHelper(fs::absolute(c.file), c.helper); }).find(c.reason),
                  std::string::npos)
            << c.what << ": " << Reason([&] { ReadAnalysisInputInHelper(fs::absolute(c.file), c.helper); });
}

// The answer is checked on the program's side too: a stream that breaks a rule is refused
// before anything of its size is allocated.
TEST(AnalysisInputFile, AnswersThatBreakTheRulesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(AnalysisInput&)> edit;
        const char* reason;
    };
    const Case cases[] = {
        {"no frames", [](AnalysisInput& in) { in.frames = 0; }, "\"frames\" is 0"},
        {"too many rows of V", [](AnalysisInput& in) { in.V = Eigen::MatrixXd::Zero(7, 3); }, "impossible shape (7 x 3)"},
        {"too many columns", [](AnalysisInput& in) { in.F = Eigen::MatrixXi::Zero(1, 17); }, "impossible shape (1 x 17)"},
        {"map beyond 8 rows per marker", [](AnalysisInput& in) { in.rcMap = Eigen::MatrixXi::Zero(25, 3); },
         "\"markerRCMap_mat\" an impossible shape (25 x 3)"},
    };
    std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not end the test program
    for (const Case& c : cases) {
        AnalysisInput in = Valid();
        c.edit(in);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        std::thread writer([&] {
            WriteAnalysisInputStream(fds[1], in);
            ::close(fds[1]);
        });
        AnalysisInput out;
        std::string message;
        EXPECT_FALSE(ReadAnalysisInputStream(fds[0], out, message)) << c.what;
        ::close(fds[0]);
        writer.join();
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
    }
    // Values the reader checks are checked again after the stream.
    AnalysisInput nanE = Valid();
    nanE.E = std::nan("");
    EXPECT_NE(Reason([&] { CheckAnalysisInput(nanE); }).find("\"E\" is nan"), std::string::npos);
    AnalysisInput badF = Valid();
    badF.F(0, 1) = 3;
    EXPECT_NE(Reason([&] { CheckAnalysisInput(badF); }).find("\"F\" refers to markers outside 0..2"), std::string::npos);
}

}  // namespace
}  // namespace veltrim
