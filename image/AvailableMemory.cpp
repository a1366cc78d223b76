#include "image/AvailableMemory.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <string>

namespace veltrim {

double AvailableMemoryBytes() {
    std::ifstream in("/proc/meminfo");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("MemAvailable:", 0) != 0) continue;
        std::istringstream ss(line.substr(13));
        double kib = -1.0;
        if (ss >> kib && kib >= 0.0) return kib * 1024.0;
    }
    const long pages = sysconf(_SC_AVPHYS_PAGES);
    const long pageSize = sysconf(_SC_PAGESIZE);
    if (pages > 0 && pageSize > 0) return static_cast<double>(pages) * static_cast<double>(pageSize);
    return -1.0;
}

}  // namespace veltrim
