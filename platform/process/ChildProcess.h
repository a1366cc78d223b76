#pragma once
// Helper programs run as separate processes, started with posix_spawn (a fresh process: safe in a
// threaded program and under any allocator, unlike fork()). The helper gets one end of a Unix
// stream socket as its file descriptor 3 and the caller the other end; standard input is
// /dev/null, standard output and error are the caller's. Everything else the caller has open is
// close-on-exec in this program, so the helper holds nothing of it. A helper that crashes or runs
// out of memory ends only itself; the caller sees its exit status.

#include <cstddef>
#include <string>
#include <vector>

namespace veltrim::process {

// The helper's end of the socket, in the helper.
constexpr int kChildFd = 3;

class ChildProcess {
public:
    ChildProcess() = default;
    ~ChildProcess();  // closes the socket, then waits for a helper still running
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Starts program with the given arguments (argv[1..]); false with a message when it cannot.
    bool start(const std::string& program, const std::vector<std::string>& args, std::string& message);
    // The caller's end of the socket (-1 before start and after closeSocket).
    int fd() const { return fd_; }
    // No more data for the helper: it reads the end of its input.
    void finishSending();
    void closeSocket();
    // Waits until the helper has data for the caller (or has closed its end) or seconds have
    // passed; true when there is something to read. seconds <= 0 waits without a limit.
    bool waitReadable(double seconds);
    // Ends a helper that is still running (SIGKILL); wait() then reaps it.
    void kill();
    // Waits for the helper to end. Returns false with a message when waiting fails; otherwise the
    // raw wait status is in status.
    bool wait(int& status, std::string& message);

private:
    int pid_ = -1;
    int fd_ = -1;
};

// "exited with status N" / "crashed (signal 11: Segmentation fault)" for a raw wait status.
std::string DescribeStatus(int status);
// True when the wait status says the helper ended by a signal.
bool Crashed(int status);

// The path of a helper program: the file of that name beside the running executable when it is
// there, otherwise buildPath (where the build tree puts it).
std::string HelperPath(const std::string& name, const std::string& buildPath);

// Whole writes and reads on a socket or pipe. send_all never raises SIGPIPE (it reports the peer's
// end as a failure instead); EINTR is retried. read_all returns the bytes read before the end of
// the stream (fewer than asked only at its end), -1 on a read error.
bool send_all(int fd, const void* data, std::size_t bytes);
long long read_all(int fd, void* data, std::size_t bytes);

}  // namespace veltrim::process
