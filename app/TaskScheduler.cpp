/*
 * Caps a thread count by the address space still free under RLIMIT_AS. The room is the soft limit
 * minus what the process has mapped at the moment of the call. Without a limit, or when either
 * figure cannot be read, the count passes unchanged.
 */
#include "app/TaskScheduler.h"

#include <fmt/format.h>

#include <sys/resource.h>

#include <algorithm>
#include <cmath>
#include <fstream>
#include <string>

namespace veltrim {

namespace {

// VmSize of /proc/self/status in bytes; -1 when unknown.
double MappedBytes() {
    std::ifstream in("/proc/self/status");
    // stod skips the padding after the key and stops at the unit, kB, hence the factor 1024.
    for (std::string line; std::getline(in, line);)
        if (line.rfind("VmSize:", 0) == 0) return std::stod(line.substr(7)) * 1024.0;
    return -1.0;
}

}  // namespace

unsigned int ThreadsWithinAddressSpace(unsigned int threads, std::string& note) {
    note.clear();
    rlimit lim{};
    if (threads <= 1 || getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return threads;
    const double mapped = MappedBytes();
    if (mapped < 0) return threads;
    const double left = std::max(0.0, double(lim.rlim_cur) - mapped);
    // With 4 GiB left and 128 MiB per worker, half holds 16 workers: up to 17 threads pass, 20
    // become 17.
    const double workers = std::floor(left / 2.0 / double(kWorkerAddressSpace));
    if (workers + 1 >= threads) return threads;
    const unsigned int fit = static_cast<unsigned int>(std::max(0.0, workers)) + 1;
    note = fmt::format("The address-space limit leaves {:.2f} GiB: {} threads would take {:.2f} GiB of it for their "
                       "stacks and heaps; using {} thread(s).",
                       left / double(1 << 30), threads, (threads - 1) * double(kWorkerAddressSpace) / double(1 << 30),
                       fit);
    return fit;
}

bool UnderAddressSpaceLimit() {
    rlimit lim{};
    return getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY;
}

}  // namespace veltrim
