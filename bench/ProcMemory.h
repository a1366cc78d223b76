#pragma once
// Resident memory of this process as Linux reports it, for the benchmarks' peak-memory counters.

#include <cstdlib>
#include <fstream>
#include <string>

namespace veltrim::bench {

// A field of /proc/self/status in KiB ("VmHWM:" the peak resident size, "VmRSS:" the current
// one); -1 when it is not there.
inline double StatusKiB(const char* key) {
    std::ifstream in("/proc/self/status");
    const std::string k(key);
    for (std::string line; std::getline(in, line);)
        if (line.rfind(k, 0) == 0) return std::atof(line.c_str() + k.size());
    return -1.0;
}

// Lowers the peak resident size (VmHWM) to the current one; false where the kernel refuses.
inline bool ResetPeakResident() {
    std::ofstream f("/proc/self/clear_refs");
    f << "5";
    return static_cast<bool>(f.flush());
}

}  // namespace veltrim::bench
