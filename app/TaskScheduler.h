#pragma once
// The task scheduler of the worker loops, sized by -n.

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdlib>
#include <string>
#include <thread>

namespace veltrim {

constexpr std::size_t kWorkerStackBytes = 64u * 1024u * 1024u;
// Address space a worker takes when it starts: its stack and the malloc arena of its first
// allocation (64 MiB reserved).
constexpr std::size_t kWorkerAddressSpace = kWorkerStackBytes + 64u * 1024u * 1024u;

// Under an address-space limit (RLIMIT_AS) a worker that cannot start its thread ends the program
// inside the scheduler. The threads are capped so that the workers take at most half of what the
// limit leaves (at least one thread, the caller); `note` says so when it caps, else it is empty.
unsigned int ThreadsWithinAddressSpace(unsigned int threads, std::string& note);
bool UnderAddressSpaceLimit();

// Runs body on a scheduler of `threads` threads (the calling thread counted, also when that is more
// than the machine has) whose workers have 64 MiB stacks, and returns body's result. The scheduler
// ends when body returns. Under an address-space limit the workers are started before body runs.
template <class Body>
auto RunWithThreads(unsigned int threads, Body&& body) {
    const int n = static_cast<int>(std::clamp(threads, 1u, 1u << 16));
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
    tbb::global_control stack(tbb::global_control::thread_stack_size, kWorkerStackBytes);
    tbb::task_arena arena(n);
    if (n > 1 && UnderAddressSpaceLimit()) {
        // Every worker starts now, while the room for it is there: later a large read may take it.
        arena.execute([n] {
            std::atomic<int> joined{0};
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(500);
            tbb::parallel_for(tbb::blocked_range<int>(0, n, 1), [&](const tbb::blocked_range<int>&) {
                void* volatile block = std::malloc(64);  // the thread's malloc arena
                std::free(block);
                ++joined;
                while (joined.load() < n && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
            });
        });
    }
    return arena.execute(body);
}

}  // namespace veltrim
