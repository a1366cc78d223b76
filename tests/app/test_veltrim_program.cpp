// Runs the built veltrim program for the paths that end without a window.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace {

namespace fs = std::filesystem;

struct Outcome {
    int code;
    std::string out, err;
};

std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs veltrim with args in a fresh directory `dir` (no display).
Outcome Veltrim(const fs::path& dir, const std::string& args) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    const std::string cmd = "cd '" + dir.string() + "' && env -u DISPLAY '" VELTRIM_BINARY_DIR "/veltrim' " + args +
                            " > out.txt 2> err.txt";
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir / "out.txt"), Slurp(dir / "err.txt")};
}

bool HasLogFile(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("Veltrim-log-", 0) == 0) return true;
    return false;
}

TEST(VeltrimProgram, MissingAnalysisFileEndsWithTheParsersMessageAndNoLogFile) {
    const fs::path dir = fs::absolute("missing-a");
    const Outcome r = Veltrim(dir, "-a missing.h5");
    EXPECT_EQ(r.code, 105);
    EXPECT_NE(r.err.find("missing.h5"), std::string::npos) << r.err;
    EXPECT_FALSE(HasLogFile(dir));
}

TEST(VeltrimProgram, HelpListsTheOptions) {
    const Outcome r = Veltrim(fs::absolute("help"), "--help");
    EXPECT_EQ(r.code, 0);
    for (const char* text : {"VeltRim", "-i,--img", "Input TIFF image to process", "Input mask TIFF image to process",
                             "Input number of threads", "Input least square solver method"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    EXPECT_FALSE(HasLogFile(fs::absolute("help")));
}

TEST(VeltrimProgram, UnknownOptionIsRefused) {
    const Outcome r = Veltrim(fs::absolute("unknown"), "--frobnicate");
    EXPECT_EQ(r.code, 109);
}

TEST(VeltrimProgram, BatchWithoutAnalysisFileRunsNothingAndSaysSo) {
    const fs::path dir = fs::absolute("batch-alone");
    const Outcome r = Veltrim(dir, "-g -n 0");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("-n 0 is not a usable number of threads"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No analysis input file"), std::string::npos) << r.err;
    ASSERT_TRUE(HasLogFile(dir));
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().string().rfind("Veltrim-log-", 0) != 0) continue;
        const std::string log = Slurp(e.path());
        EXPECT_NE(log.find("[info] Veltrim_gui logger initialized."), std::string::npos) << log;
        EXPECT_NE(log.find("[info] Desired #threads = "), std::string::npos) << log;
        EXPECT_NE(log.find("GUI disabled. Try to re-compute analysis using the stored parameters..."), std::string::npos);
    }
}

TEST(VeltrimProgram, AbsurdThreadCountFallsBackToTheDefault) {
    const Outcome r = Veltrim(fs::absolute("absurd-n"), "-g -n 4000000000");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("-n 4000000000 is not a usable number of threads"), std::string::npos) << r.err;
}

}  // namespace
