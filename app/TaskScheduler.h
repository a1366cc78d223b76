#pragma once
// The task scheduler of the worker loops, sized by -n.

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <algorithm>
#include <cstddef>

namespace veltrim {

constexpr std::size_t kWorkerStackBytes = 64u * 1024u * 1024u;

// Runs body on a scheduler of `threads` threads (the calling thread counted, also when that is more
// than the machine has) whose workers have 64 MiB stacks, and returns body's result. The scheduler
// ends when body returns.
template <class Body>
auto RunWithThreads(unsigned int threads, Body&& body) {
    const int n = static_cast<int>(std::clamp(threads, 1u, 1u << 16));
    tbb::global_control parallelism(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(n));
    tbb::global_control stack(tbb::global_control::thread_stack_size, kWorkerStackBytes);
    tbb::task_arena arena(n);
    return arena.execute(body);
}

}  // namespace veltrim
