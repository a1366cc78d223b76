// Every test program starts in its own folder of the build tree, wherever it is started from, so
// the files a test writes under relative names never land in the source tree. Each test then runs
// in a fresh folder of its own below it: ctest runs the tests of one program side by side, and two
// tests writing "first.tif" must not read each other's file.

#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

namespace {

namespace fs = std::filesystem;

void Enter(const std::string& dir) {
    if (chdir(dir.c_str()) != 0) {
        std::fprintf(stderr, "cannot enter the test folder %s: %s\n", dir.c_str(), std::strerror(errno));
        std::exit(2);
    }
}

// "Suite.Name" of parameterised tests holds '/', which would nest folders.
std::string FolderName(const testing::TestInfo& info) {
    std::string name = std::string(info.test_suite_name()) + "." + info.name();
    for (char& c : name)
        if (c == '/' || c == ' ') c = '_';
    return name;
}

class PerTestFolder : public testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo& info) override {
        const fs::path dir = fs::path(VELTRIM_TEST_WORKDIR) / FolderName(info);
        std::error_code ec;
        fs::remove_all(dir, ec);  // nothing left from an earlier run can make a test pass
        fs::create_directories(dir, ec);
        if (ec) {
            std::fprintf(stderr, "cannot make the test folder %s: %s\n", dir.c_str(), ec.message().c_str());
            std::exit(2);
        }
        Enter(dir.string());
    }
    void OnTestEnd(const testing::TestInfo&) override { Enter(VELTRIM_TEST_WORKDIR); }
};

struct EnterWorkDir {
    EnterWorkDir() {
        Enter(VELTRIM_TEST_WORKDIR);
        testing::UnitTest::GetInstance()->listeners().Append(new PerTestFolder);
    }
} enterWorkDir;

}  // namespace
