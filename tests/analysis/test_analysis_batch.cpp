// The batch road of the built program on a file from the program's own writer: the stored analysis
// holds no cage, so `-a FILE -g` says so and ends with status 1 without writing a result.
#include "tests/analysis/StoredAnalysis.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace veltrim {
namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(AnalysisBatch, StoredAnalysisWithoutCageEndsWithStatusOne) {
    const fs::path dir = fs::absolute("batch");
    fs::remove_all(dir);
    fs::create_directories(dir);
    test::StoredAnalysis stored;
    stored.Write((dir / "run-AnalysisInput.h5").string());
    const std::string cmd = "cd '" + dir.string() + "' && env -u DISPLAY '" VELTRIM_BINARY_DIR
                            "/veltrim' -a run-AnalysisInput.h5 -g > out.txt 2> err.txt";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1);
    const std::string err = Slurp(dir / "err.txt");
    EXPECT_NE(err.find("The batch analysis needs a cage and the analysis input file stores none"), std::string::npos)
        << err;
    EXPECT_EQ(err.find("Error when loading"), std::string::npos) << err;
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_EQ(name.find(".vtu"), std::string::npos) << "no result file: " << name;
    }
}

}  // namespace
}  // namespace veltrim
