#include "platform/fem/AvailableMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

namespace veltrim::fem {

namespace {

// The value in kB of the first line of file that starts with key, in bytes; -1 when absent.
double kib_entry(const char* file, const std::string& key) {
    std::ifstream in(file);
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(key, 0) != 0) continue;
        std::istringstream ss(line.substr(key.size()));
        double kib = -1.0;
        if (ss >> kib && kib >= 0.0) return kib * 1024.0;
    }
    return -1.0;
}

}  // namespace

double available_memory_bytes() {
    double avail = kib_entry("/proc/meminfo", "MemAvailable:");
    if (avail < 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) avail = double(pages) * double(pageSize);
    }
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        const double mapped = kib_entry("/proc/self/status", "VmSize:");
        if (mapped >= 0) {
            const double left = std::max(0.0, double(lim.rlim_cur) - mapped);
            avail = avail < 0 ? left : std::min(avail, left);
        }
    }
    return avail;
}

}  // namespace veltrim::fem
