#pragma once
// SIGINT, SIGTERM and SIGHUP handed to a function that runs on a thread of its own (not in the
// signal handler, which only writes the signal's number into a pipe), so it may log and ask the
// window to close. Child processes start with the default actions (exec resets handlers).

#include <functional>
#include <mutex>
#include <thread>

namespace veltrim {

class SignalWatcher {
public:
    // sig: the signal; count: how many of the three have arrived so far, this one included.
    using Handler = std::function<void(int sig, int count)>;

    // Installs the handlers (one watcher per process). Until a handler function is set a signal ends
    // the process with status 128 + signal, as it would have without the watcher.
    SignalWatcher();
    // Restores the earlier actions.
    ~SignalWatcher();
    SignalWatcher(const SignalWatcher&) = delete;
    SignalWatcher& operator=(const SignalWatcher&) = delete;

    // Replaces the handler function; an empty one restores the immediate end. Waits for a running one.
    void setHandler(Handler h);

    // "SIGINT", "SIGTERM", "SIGHUP" (else "signal").
    static const char* Name(int sig);

private:
    void run();

    int pipe_[2] = {-1, -1};
    std::mutex mutex_;
    Handler handler_;
    std::thread thread_;
};

}  // namespace veltrim
