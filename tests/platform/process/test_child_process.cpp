#include "platform/process/ChildProcess.h"

#include <gtest/gtest.h>

#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace veltrim::process {
namespace {

// Runs a shell line as the helper; returns its wait status and what it wrote on descriptor 3.
int run_shell(const std::string& line, const std::string& input, std::string& output) {
    ChildProcess child;
    std::string message;
    EXPECT_TRUE(child.start("/bin/sh", {"-c", line}, message)) << message;
    if (!input.empty()) {
        EXPECT_TRUE(send_all(child.fd(), input.data(), input.size()));
    }
    child.finishSending();
    char buf[256];
    output.clear();
    for (long long n; (n = read_all(child.fd(), buf, sizeof buf)) > 0;) output.append(buf, static_cast<size_t>(n));
    child.closeSocket();
    int status = -1;
    EXPECT_TRUE(child.wait(status, message)) << message;
    return status;
}

TEST(ChildProcess, HelperTalksThroughDescriptorThreeBothWays) {
    std::string out;
    const int status = run_shell("tr a-z A-Z <&3 >&3", "hello helper", out);
    EXPECT_EQ(out, "HELLO HELPER");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << DescribeStatus(status);
    EXPECT_EQ(DescribeStatus(status), "exited with status 0");
}

TEST(ChildProcess, ExitStatusAndCrashAreTold) {
    std::string out;
    const int exited = run_shell("exit 7", "", out);
    EXPECT_FALSE(Crashed(exited));
    EXPECT_EQ(DescribeStatus(exited), "exited with status 7");
    const int killed = run_shell("kill -SEGV $$", "", out);
    EXPECT_TRUE(Crashed(killed));
    EXPECT_NE(DescribeStatus(killed).find("crashed (signal 11"), std::string::npos) << DescribeStatus(killed);
}

// A caller that ignores SIGPIPE (or blocks signals) must not pass that on: a helper writing to a
// closed socket ends, and a crash signal is not held back.
TEST(ChildProcess, HelperStartsWithDefaultSignals) {
    struct sigaction old {};
    struct sigaction ign {};
    ign.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ign, &old);
    sigset_t block, oldMask;
    sigemptyset(&block);
    sigaddset(&block, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &block, &oldMask);
    std::string out;
    const int piped = run_shell("kill -PIPE $$; exit 0", "", out);
    const int termed = run_shell("kill -TERM $$; exit 0", "", out);
    pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
    sigaction(SIGPIPE, &old, nullptr);
    EXPECT_TRUE(Crashed(piped)) << DescribeStatus(piped);
    EXPECT_TRUE(Crashed(termed)) << DescribeStatus(termed);
}

TEST(ChildProcess, MissingProgramIsAMessageAndTheCallerGoesOn) {
    ChildProcess child;
    std::string message;
    EXPECT_FALSE(child.start("/nonexistent/veltrim-helper", {}, message));
    EXPECT_NE(message.find("cannot start /nonexistent/veltrim-helper"), std::string::npos) << message;
    EXPECT_EQ(child.fd(), -1);
}

// Sending to a helper that has gone fails instead of raising SIGPIPE in the caller.
TEST(ChildProcess, SendingToAnEndedHelperFailsQuietly) {
    ChildProcess child;
    std::string message;
    ASSERT_TRUE(child.start("/bin/sh", {"-c", "exit 0"}, message)) << message;
    int status = 0;
    // Wait first, then send: the helper's end is closed for sure.
    ASSERT_TRUE(child.wait(status, message));
    const std::string big(1 << 20, 'x');
    EXPECT_FALSE(send_all(child.fd(), big.data(), big.size()));
}

// The helper gets its socket as descriptor 3; the caller's close-on-exec files stay behind.
TEST(ChildProcess, HelperInheritsItsSocketButNotTheCallersFiles) {
    const int null = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(null, 0);
    const int keep = ::fcntl(null, F_DUPFD_CLOEXEC, 50);
    ::close(null);
    ASSERT_GE(keep, 50);
    std::string out;
    run_shell("ls /proc/self/fd >&3", "", out);
    ::close(keep);
    EXPECT_NE(("\n" + out).find("\n3\n"), std::string::npos) << out;
    EXPECT_EQ(("\n" + out).find("\n" + std::to_string(keep) + "\n"), std::string::npos) << out;
}

TEST(ChildProcess, HelperPathPrefersTheProgramsOwnFolder) {
    // The test binary's folder has no such helper: the build path comes back.
    EXPECT_EQ(HelperPath("veltrim-no-such-helper", "/build/x"), "/build/x");
    // A file that is there beside it is found.
    char self[4096] = {};
    ASSERT_GT(::readlink("/proc/self/exe", self, sizeof self - 1), 0);
    const std::string name = std::string(self).substr(std::string(self).rfind('/') + 1);
    EXPECT_EQ(HelperPath(name, "/build/x"), std::string(self));
}

}  // namespace
}  // namespace veltrim::process
