/*
 * Turns asynchronous signals into ordinary calls on a thread: the signal handler writes one byte
 * to a pipe, and run() blocks on the other end and calls the stored function. The write end is a
 * file-wide variable because a signal handler gets no object pointer. Start-up goes pipe, thread,
 * handlers, and the destructor goes backwards, so an installed handler has a reader at the other
 * end.
 */
#include "app/SignalWatcher.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdlib>

namespace veltrim {

namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};
int writeEnd = -1;
struct sigaction previous[3];

void OnSignal(int sig) {
    const int saved = errno;
    const unsigned char b = static_cast<unsigned char>(sig);
    [[maybe_unused]] const ssize_t n = write(writeEnd, &b, 1);  // a full pipe holds enough signals already
    errno = saved;
}

}  // namespace

SignalWatcher::SignalWatcher() {
    if (pipe2(pipe_, O_CLOEXEC) != 0) return;  // no watcher: the default actions stay
    writeEnd = pipe_[1];
    thread_ = std::thread([this] { run(); });
    struct sigaction sa {};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &sa, &previous[i]);
}

SignalWatcher::~SignalWatcher() {
    if (pipe_[1] < 0) return;
    for (int i = 0; i < 3; ++i) sigaction(kSignals[i], &previous[i], nullptr);
    const unsigned char stop = 0;
    while (write(pipe_[1], &stop, 1) < 0 && errno == EINTR) {
    }
    thread_.join();
    writeEnd = -1;
    close(pipe_[0]);
    close(pipe_[1]);
}

void SignalWatcher::setHandler(Handler h) {
    std::lock_guard<std::mutex> lock(mutex_);
    handler_ = std::move(h);
}

const char* SignalWatcher::Name(int sig) {
    switch (sig) {
        case SIGINT: return "SIGINT";
        case SIGTERM: return "SIGTERM";
        case SIGHUP: return "SIGHUP";
        default: return "signal";
    }
}

void SignalWatcher::run() {
    int count = 0;
    for (;;) {
        unsigned char b = 0;
        const ssize_t n = read(pipe_[0], &b, 1);
        if (n < 0 && errno == EINTR) continue;
        // Zero is no signal number, so the destructor's stop byte cannot be mistaken for one.
        if (n != 1 || b == 0) return;
        // Held through the call, so a handler function that itself calls setHandler would
        // deadlock.
        std::lock_guard<std::mutex> lock(mutex_);
        ++count;
        if (!handler_) std::_Exit(128 + b);
        handler_(b, count);
    }
}

}  // namespace veltrim
