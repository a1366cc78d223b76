/*
 * Starts a helper program joined to the caller by a socket pair, moves bytes over it and reports
 * how the helper ended. start sets pid_ and fd_ together, and from then on they live apart:
 * closeSocket gives up the descriptor, wait gives up the process. The usual order is start,
 * send_all, finishSending, waitReadable with read_all, then wait. send_all, read_all and the
 * status functions keep no state, so either end of the socket can use them.
 */
#include "platform/process/ChildProcess.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <chrono>
#include <fcntl.h>
#include <poll.h>
#include <filesystem>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltrim::process {

// The socket goes first so that a helper blocked on reading sees the end of its input and can
// finish; waiting first could block both sides. The wait itself has no time limit.
ChildProcess::~ChildProcess() {
    closeSocket();
    if (pid_ > 0) {
        int status = 0;
        std::string message;
        wait(status, message);
    }
}

bool ChildProcess::start(const std::string& program, const std::vector<std::string>& args, std::string& message) {
    int sv[2] = {-1, -1};
    // Close-on-exec: helpers started by other threads at the same time must not inherit this pair.
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
        message = fmt::format("cannot open a socket to {}: {}", program, std::strerror(errno));
        return false;
    }
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    // dup2 onto descriptor 3 clears close-on-exec there (also when sv[1] already is 3).
    posix_spawn_file_actions_adddup2(&actions, sv[1], kChildFd);
    // Must follow the dup2: when the caller runs with descriptor 0 closed, sv[1] may be 0, and
    // opening /dev/null there first would replace the socket.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // Signals back to their default action and none blocked: the caller's handlers, ignored
    // SIGPIPE or masks must not carry over.
    sigset_t defaults, none;
    sigemptyset(&defaults);
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE, SIGINT, SIGTERM, SIGHUP})
        sigaddset(&defaults, sig);
    sigemptyset(&none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setsigmask(&attr, &none);
    // The signal set and mask above take effect only with these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

    std::vector<std::string> argvStore;
    argvStore.push_back(program);
    argvStore.insert(argvStore.end(), args.begin(), args.end());
    // Pointers are taken once argvStore is complete, because a later push_back could move the
    // strings and leave them dangling.
    std::vector<char*> argv;
    for (std::string& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = -1;
    // posix_spawn returns the error number itself, so the message below uses rc and not errno.
    const int rc = ::posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(sv[1]);
    if (rc != 0) {
        ::close(sv[0]);
        message = fmt::format("cannot start {}: {}", program, std::strerror(rc));
        return false;
    }
    pid_ = pid;
    fd_ = sv[0];
    return true;
}

// Shuts down only the sending direction; the helper's answer can still be read from fd_.
void ChildProcess::finishSending() {
    if (fd_ >= 0)
        ::shutdown(fd_, SHUT_WR);
}

void ChildProcess::closeSocket() {
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
}

bool ChildProcess::waitReadable(double seconds) {
    if (fd_ < 0) return false;
    using Clock = std::chrono::steady_clock;
    const Clock::time_point end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        int timeout = -1;
        if (seconds > 0) {
            const double left = std::chrono::duration<double>(end - Clock::now()).count();
            if (left <= 0) return false;
            // The added millisecond keeps the cast from giving 0 and spinning: 0.0004 s left
            // becomes 1.4, so 1 ms. The cap of one hour keeps the value within int; a longer wait
            // goes round the loop again.
            timeout = static_cast<int>(std::min(left * 1000.0 + 1.0, 3600000.0));
        }
        pollfd p{fd_, POLLIN, 0};
        const int n = ::poll(&p, 1, timeout);
        // Also reached when the helper has closed its end, where the next read returns 0.
        if (n > 0) return true;
        if (n < 0 && errno != EINTR) return true;  // let the read report the error
    }
}

void ChildProcess::kill() {
    if (pid_ > 0) ::kill(pid_, SIGKILL);
}

bool ChildProcess::wait(int& status, std::string& message) {
    if (pid_ <= 0) {
        message = "no helper process to wait for";
        return false;
    }
    pid_t waited;
    do
        waited = ::waitpid(pid_, &status, 0);
    while (waited < 0 && errno == EINTR);
    // Cleared even when waitpid failed, so that a later kill() cannot signal an unrelated process
    // that was given the same number.
    pid_ = -1;
    if (waited < 0) {
        message = fmt::format("cannot wait for the helper process: {}", std::strerror(errno));
        return false;
    }
    return true;
}

std::string DescribeStatus(int status) {
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigdescr_np(sig);
        return fmt::format("crashed (signal {}: {})", sig, name ? name : "unknown");
    }
    if (WIFEXITED(status))
        return fmt::format("exited with status {}", WEXITSTATUS(status));
    return fmt::format("ended with wait status {}", status);
}

bool Crashed(int status) { return WIFSIGNALED(status); }

std::string HelperPath(const std::string& name, const std::string& buildPath) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (!ec) {
        const std::filesystem::path beside = self.parent_path() / name;
        if (::access(beside.c_str(), X_OK) == 0)
            return beside.string();
    }
    return buildPath;
}

// Starts with send for its MSG_NOSIGNAL and changes to write for the rest of the data once the
// descriptor proves not to be a socket. On false, part of the data may already have gone out.
bool send_all(int fd, const void* data, std::size_t bytes) {
    const char* p = static_cast<const char*>(data);
    bool socket = true;
    while (bytes > 0) {
        ssize_t n = socket ? ::send(fd, p, bytes, MSG_NOSIGNAL) : ::write(fd, p, bytes);
        if (n < 0 && socket && errno == ENOTSOCK) {
            socket = false;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// Loops because one read on a stream may return less than asked. An error after some bytes still
// gives -1, so the count of those already placed in data is lost.
long long read_all(int fd, void* data, std::size_t bytes) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::read(fd, p + got, bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

}  // namespace veltrim::process
