// A signal closes the running window as its close button does: the program ends normally and the
// log file holds every line, also those logged less than the logger's flush period before.
#include "tests/app/ProgramRun.h"

#include <gtest/gtest.h>

#include <dirent.h>

#include <csignal>
#include <string>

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

INSTANTIATE_TEST_SUITE_P(Signals, ProgramSignal,
                         testing::Values(SignalCase{SIGINT, "SIGINT"}, SignalCase{SIGTERM, "SIGTERM"},
                                         SignalCase{SIGHUP, "SIGHUP"}),
                         [](const testing::TestParamInfo<SignalCase>& i) { return std::string(i.param.name); });

}  // namespace
