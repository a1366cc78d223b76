/*
 * Destroys volumes away from the calling thread. Both ReleaseLater overloads move their input into
 * one batch, which joins a mutex-guarded queue; a single worker takes the batches in order and
 * destroys them with the mutex released, so callers can queue more meanwhile. WaitForReleases
 * sleeps until the queue is empty and the worker is idle.
 */
#include "image/ReleaseLater.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

namespace veltrim {

namespace {

// One thread, started on the first hand-over; the destructor (at exit) frees what is left and
// joins it, so nothing is left allocated behind the program's back.
class Releaser {
public:
    void push(std::vector<image_t>&& frames) {
        std::unique_lock<std::mutex> lock(mutex_);
        queue_.push_back(std::move(frames));
        // Tested under the mutex, so two simultaneous first calls cannot start two workers; the
        // new thread blocks in run() until this lock is released.
        if (!worker_.joinable()) worker_ = std::thread([this] { run(); });
        wake_.notify_one();
    }

    void wait() {
        std::unique_lock<std::mutex> lock(mutex_);
        idle_.wait(lock, [this] { return queue_.empty() && !busy_; });
    }

    ~Releaser() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
        }
        wake_.notify_one();
        if (worker_.joinable()) worker_.join();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            wake_.wait(lock, [this] { return stop_ || !queue_.empty(); });
            if (queue_.empty()) return;  // stopping with nothing left
            std::vector<image_t> frames = std::move(queue_.front());
            queue_.pop_front();
            // Set before the mutex is released: the queue may already be empty here, and wait()
            // would otherwise return while this batch is still being freed.
            busy_ = true;
            lock.unlock();
            frames.clear();
            frames.shrink_to_fit();
            lock.lock();
            busy_ = false;
            if (queue_.empty()) idle_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_, idle_;
    std::deque<std::vector<image_t>> queue_;
    bool busy_ = false, stop_ = false;
    std::thread worker_;
};

Releaser& releaser() {
    static Releaser r;
    return r;
}

}  // namespace

void ReleaseLater(std::vector<image_t>&& frames) {
    std::vector<image_t> taken = std::move(frames);
    frames.clear();
    if (taken.empty()) return;
    releaser().push(std::move(taken));
}

void ReleaseLater(image_t&& frame) {
    std::vector<image_t> one;
    one.push_back(std::move(frame));
    frame.clear();
    ReleaseLater(std::move(one));
}

void WaitForReleases() { releaser().wait(); }

}  // namespace veltrim
