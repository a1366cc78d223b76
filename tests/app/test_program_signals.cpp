// A signal closes the running window as its close button does: the program ends normally and the
// log file holds every line, also those logged less than the logger's flush period before.
#include "tests/app/ProgramRun.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace {

// The content of the one "Veltrim-log-*.log" file in dir ("" when there is none).
std::string LogIn(const std::string& dir) {
    std::string text;
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d)) {
            const std::string name = e->d_name;
            if (name.rfind("Veltrim-log-", 0) == 0) text += veltrim::test::ReadFile(dir + "/" + name);
        }
        closedir(d);
    }
    return text;
}

struct SignalCase {
    int sig;
    const char* name;
};

class ProgramSignal : public testing::TestWithParam<SignalCase> {};

TEST_P(ProgramSignal, ClosesTheWindowAndKeepsTheLog) {
    const SignalCase c = GetParam();
    const std::string dir = std::string("run-") + c.name;
    const pid_t pid = veltrim::test::SpawnIn(dir, {VELTRIM_BINARY_DIR "/veltrim", "-n", "2"});
    ASSERT_GT(pid, 0);
    const std::string window = veltrim::test::WaitForWindow("Veltrim GUI", 30);
    ASSERT_FALSE(window.empty()) << veltrim::test::ReadFile(dir + "/out.txt");
    ASSERT_EQ(kill(pid, c.sig), 0);
    const int status = veltrim::test::WaitForExit(pid, 20);
    ASSERT_NE(status, -1) << "the program did not end after " << c.name;
    EXPECT_TRUE(WIFEXITED(status)) << "ended by a signal: " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(WEXITSTATUS(status), 0);

    const std::string log = LogIn(dir);
    EXPECT_NE(log.find("[info] Veltrim_gui logger initialized."), std::string::npos) << log;
    EXPECT_NE(log.find("[info] Desired #threads = 2"), std::string::npos) << log;
    // Logged right before the close: in the file only when the shutdown flushed the log.
    EXPECT_NE(log.find(std::string("[info] ") + c.name + " received: closing the window."), std::string::npos)
        << log;
}

// Before the window opens there is none to close: a signal ends the program at once. Here the
// program waits for its analysis-file reader, a stand-in beside a copy of the program that never
// answers.
TEST(ProgramSignalBeforeTheWindow, EndsTheProgramAtOnce) {
    namespace fs = std::filesystem;
    const std::string dir = fs::absolute("early").string();
    fs::create_directories(dir);
    std::error_code ec;
    fs::create_hard_link(VELTRIM_BINARY_DIR "/veltrim", dir + "/veltrim", ec);
    if (ec) fs::copy_file(VELTRIM_BINARY_DIR "/veltrim", dir + "/veltrim", fs::copy_options::overwrite_existing);
    std::ofstream(dir + "/veltrim-read-analysis") << "#!/bin/sh\necho $$ > helper.pid\nexec sleep 60\n";
    fs::permissions(dir + "/veltrim-read-analysis", fs::perms::owner_all);
    std::ofstream(dir + "/input.h5") << "any regular file";
    const pid_t pid = veltrim::test::SpawnIn(dir, {dir + "/veltrim", "-n", "2", "-a", "input.h5"});
    ASSERT_GT(pid, 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!fs::exists(dir + "/helper.pid") && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(fs::exists(dir + "/helper.pid")) << veltrim::test::ReadFile(dir + "/out.txt");
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the program waits for the answer
    ASSERT_EQ(kill(pid, SIGTERM), 0);
    const int status = veltrim::test::WaitForExit(pid, 10);
    int helper = 0;
    std::ifstream(dir + "/helper.pid") >> helper;
    if (helper > 0) kill(helper, SIGKILL);
    ASSERT_NE(status, -1) << "SIGTERM did not end the program before its window opened";
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 128 + SIGTERM);
    EXPECT_NE(LogIn(dir).find("[warning] SIGTERM received before the window opened: ending now."), std::string::npos)
        << LogIn(dir);
}

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignal,
                         testing::Values(SignalCase{SIGINT, "SIGINT"}, SignalCase{SIGTERM, "SIGTERM"},
                                         SignalCase{SIGHUP, "SIGHUP"}),
                         [](const testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

}  // namespace
