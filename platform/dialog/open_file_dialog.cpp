/*
 * Runs a dialog program as a child process and turns its output and exit status into a result. The
 * argument list is built first, then the child is spawned with its standard output on a pipe; the
 * parent reads that pipe to its end and only then collects the exit status. Both pipe ends sit in
 * owners that close them on early returns, while two explicit resets close them at the points
 * where the child or the read loop depends on it.
 */
#include "platform/dialog/open_file_dialog.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace veltrim::dialog {

std::vector<std::string> zenity_open_file_args(const std::string& program, const std::string& title,
                                               const std::string& defaultPath,
                                               const std::vector<std::string>& patterns,
                                               const std::string& description) {
    std::vector<std::string> args{program, "--file-selection", "--title=" + title};
    if (!defaultPath.empty()) args.push_back("--filename=" + defaultPath);
    if (!patterns.empty()) {
        std::string list;
        for (const std::string& p : patterns) {
            if (!list.empty()) list += ' ';
            list += p;
        }
        // The description and patterns stay one argument: "Images" with *.tif and *.tiff gives
        // "--file-filter=Images | *.tif *.tiff".
        args.push_back("--file-filter=" + (description.empty() ? list : description) + " | " + list);
    }
    return args;
}

namespace {

std::string errno_text(const char* what, int err) { return std::string(what) + ": " + std::strerror(err); }

// Closes a descriptor once, on every path out of the caller.
struct Fd {
    // A negative value means nothing is owned, so a repeated reset closes nothing.
    int fd = -1;
    ~Fd() { reset(); }
    void reset() {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
};

}  // namespace

OpenFileResult open_file_dialog(const std::string& title, const std::string& defaultPath,
                                const std::vector<std::string>& patterns, const std::string& description,
                                const std::string& program) {
    // The status starts as Failed, so the early returns below need to set only the message.
    OpenFileResult result;
    const std::vector<std::string> args = zenity_open_file_args(program, title, defaultPath, patterns, description);
    std::vector<char*> argv;
    // These pointers borrow the strings in args, which must stay alive and unmodified until the
    // spawn returns.
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        result.message = errno_text("pipe", errno);
        return result;
    }
    Fd readEnd{fds[0]}, writeEnd{fds[1]};
    // Keep the write end clear of 0..2, so the dup2 onto standard output below always happens
    // (and so clears close-on-exec for the child's copy).
    if (writeEnd.fd <= STDERR_FILENO) {
        // Picks the lowest free descriptor from 3 up; a write end of 1, for instance, becomes 3 if
        // that is free.
        const int moved = ::fcntl(writeEnd.fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        if (moved < 0) {
            result.message = errno_text("fcntl", errno);
            return result;
        }
        writeEnd.reset();
        writeEnd.fd = moved;
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, writeEnd.fd, STDOUT_FILENO);
    pid_t pid = -1;
    const int spawnErr = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy must go before reading: while it stays open, the read loop would never see
    // end of file.
    writeEnd.reset();
    if (spawnErr != 0) {
        result.status = spawnErr == ENOENT ? OpenFileResult::Status::Missing : OpenFileResult::Status::Failed;
        result.message = errno_text(("cannot start " + program).c_str(), spawnErr);
        return result;
    }

    std::string out;
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(readEnd.fd, buf, sizeof buf);
        if (n > 0) {
            out.append(buf, static_cast<size_t>(n));
        } else if (n == 0) {
            break;
        } else if (errno != EINTR) {
            // The loop ends without returning, so the child is still reaped below; the non-empty
            // message marks the error until then.
            result.message = errno_text("read", errno);
            break;
        }
    }
    // Closed before the wait, so that after a read error a child still writing gets a broken pipe
    // instead of blocking on a full one.
    readEnd.reset();

    int status = 0;
    pid_t waited;
    do {
        waited = ::waitpid(pid, &status, 0);
    } while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        result.status = OpenFileResult::Status::Failed;
        result.message = errno_text("waitpid", errno);
        return result;
    }
    if (!result.message.empty()) return result;  // read error: status stays Failed

    if (WIFEXITED(status)) {
        const int code = WEXITSTATUS(status);
        if (code == 0) {
            // Drops one line end only: "/a/b.tif\n" gives "/a/b.tif", and a lone "\n" becomes
            // empty and counts as cancelled.
            if (!out.empty() && out.back() == '\n') out.pop_back();
            result.path = out;
            result.status = out.empty() ? OpenFileResult::Status::Cancelled : OpenFileResult::Status::Chosen;
        } else if (code == 1) {
            result.status = OpenFileResult::Status::Cancelled;
        } else {
            result.status = OpenFileResult::Status::Failed;
            result.message = program + " exited with status " + std::to_string(code);
        }
    } else if (WIFSIGNALED(status)) {
        result.status = OpenFileResult::Status::Failed;
        result.message = program + " was ended by signal " + std::to_string(WTERMSIG(status));
    } else {
        result.status = OpenFileResult::Status::Failed;
        result.message = program + " ended abnormally";
    }
    return result;
}

}  // namespace veltrim::dialog
