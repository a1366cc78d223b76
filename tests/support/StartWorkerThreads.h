#pragma once
// Starts every worker thread of the task scheduler (and its allocator arena) now, for tests that
// lower the address-space limit next: the scheduler creates its workers on demand and in the
// background, and a worker created under the limit fails in pthread_create or in its first
// allocation, which ends the process. Each task waits until all have started (at most 2 s), so
// short tasks cannot leave workers unstarted.

#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace veltrim::test {

inline void StartWorkerThreads() {
    const int threads = tbb::this_task_arena::max_concurrency();
    std::atomic<int> started{0};
    std::vector<std::vector<double>> warm(static_cast<std::size_t>(threads));
    tbb::parallel_for(0, threads, 1, [&](int i) {
        warm[static_cast<std::size_t>(i)].assign(1 << 12, 1.0);
        ++started;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
        while (started.load() < threads && std::chrono::steady_clock::now() < until) std::this_thread::yield();
    });
}

}  // namespace veltrim::test
