#include "platform/fem/AvailableMemory.h"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>
#include <vector>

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

constexpr double kNone = std::numeric_limits<double>::infinity();
// cgroup v1 writes "no limit" as the largest page-aligned 63-bit value.
constexpr double kV1Unlimited = 4.0e18;

// A byte count of a cgroup file: "max" and absent files are no limit (infinity); -1 when unreadable.
double cgroup_value(const std::string& file) {
    std::ifstream in(file);
    if (!in) return kNone;
    std::string word;
    if (!(in >> word)) return -1.0;
    if (word == "max") return kNone;
    char* end = nullptr;
    const double v = std::strtod(word.c_str(), &end);
    if (end == word.c_str() || *end != '\0' || !(v >= 0.0)) return -1.0;
    return v >= kV1Unlimited ? kNone : v;
}

// The value of `key` in a memory.stat file (bytes); 0 when absent.
double stat_value(const std::string& file, const std::string& key) {
    std::ifstream in(file);
    std::string name;
    double v = 0.0;
    while (in >> name >> v)
        if (name == key) return std::max(0.0, v);
    return 0.0;
}

struct Mount {
    std::string root, point;  // the cgroup folder mounted, and where
    bool v2 = false;
};

// Unescapes mountinfo's octal escapes (\040 for a blank).
std::string unescape(const std::string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\\' && i + 3 < s.size() && std::isdigit(static_cast<unsigned char>(s[i + 1]))) {
            out += static_cast<char>(std::stoi(s.substr(i + 1, 3), nullptr, 8));
            i += 3;
        } else {
            out += s[i];
        }
    }
    return out;
}

// The cgroup v2 mount and the v1 mount of the memory controller, from mountinfo.
void find_mounts(const std::string& root, Mount& v2, Mount& v1) {
    std::ifstream in(root + "/proc/self/mountinfo");
    for (std::string line; std::getline(in, line);) {
        std::istringstream ss(line);
        std::vector<std::string> f;
        for (std::string w; ss >> w;) f.push_back(w);
        const auto dash = std::find(f.begin(), f.end(), "-");
        if (f.size() < 5 || dash == f.end() || dash + 1 == f.end()) continue;
        const std::string& type = *(dash + 1);
        const std::string options = dash + 3 < f.end() ? *(dash + 3) : "";
        Mount m{unescape(f[3]), unescape(f[4]), type == "cgroup2"};
        if (type == "cgroup2" && v2.point.empty()) v2 = m;
        if (type == "cgroup" && v1.point.empty() && ("," + options + ",").find(",memory,") != std::string::npos)
            v1 = m;
    }
}

// Where mount m lies below root ("" for a mount on "/").
std::string mount_top(const std::string& root, const Mount& m) { return root + (m.point == "/" ? "" : m.point); }

// The folder of cgroup `path` (as /proc/self/cgroup names it) under mount m.
std::string cgroup_folder(const std::string& root, const Mount& m, std::string path) {
    if (m.root != "/" && path.rfind(m.root, 0) == 0) path = path.substr(m.root.size());
    while (!path.empty() && path.back() == '/') path.pop_back();
    if (!path.empty() && path.front() != '/') path = "/" + path;
    return mount_top(root, m) + path;
}

// The least that `folder` and its ancestors up to the mount point leave; infinity without limits.
double left_along(const std::string& folder, const std::string& top, bool v2) {
    double left = kNone;
    for (std::string dir = folder;;) {  // up to and with the mount's own folder
        // An unreadable limit is not taken for one.
        auto limit_in = [](const std::string& file) {
            const double v = cgroup_value(file);
            return v < 0.0 ? kNone : v;
        };
        double limit = kNone, used = 0.0, cache = 0.0;
        if (v2) {
            limit = std::min(limit_in(dir + "/memory.max"), limit_in(dir + "/memory.high"));
            if (limit < kNone) {
                used = cgroup_value(dir + "/memory.current");
                cache = stat_value(dir + "/memory.stat", "inactive_file");
            }
        } else {
            limit = limit_in(dir + "/memory.limit_in_bytes");
            if (limit < kNone) {
                used = cgroup_value(dir + "/memory.usage_in_bytes");
                cache = stat_value(dir + "/memory.stat", "total_inactive_file");
            }
        }
        if (limit < kNone && used >= 0.0 && used < kNone)
            left = std::min(left, std::max(0.0, limit - used + std::min(cache, used)));
        if (dir.size() <= top.size()) break;
        const size_t slash = dir.find_last_of('/');
        dir = slash == std::string::npos || slash < top.size() ? top : dir.substr(0, slash);
    }
    return left;
}

}  // namespace

namespace {

// The cgroup folders whose limits bind the process (its own memory cgroups), with the mount folder
// each walk ends at.
struct CgroupWalk {
    std::string folder, top;
    bool v2;
};

std::vector<CgroupWalk> find_walks(const std::string& root) {
    Mount v2, v1;
    find_mounts(root, v2, v1);
    std::vector<CgroupWalk> walks;
    std::ifstream in(root + "/proc/self/cgroup");
    for (std::string line; std::getline(in, line);) {
        // "hierarchy-id:controllers:path"; v2 is "0::path".
        const size_t a = line.find(':'), b = a == std::string::npos ? a : line.find(':', a + 1);
        if (b == std::string::npos) continue;
        const std::string controllers = line.substr(a + 1, b - a - 1), path = line.substr(b + 1);
        if (controllers.empty() && line.compare(0, a, "0") == 0 && !v2.point.empty())
            walks.push_back({cgroup_folder(root, v2, path), mount_top(root, v2), true});
        else if (("," + controllers + ",").find(",memory,") != std::string::npos && !v1.point.empty())
            walks.push_back({cgroup_folder(root, v1, path), mount_top(root, v1), false});
    }
    return walks;
}

double left_in(const std::vector<CgroupWalk>& walks) {
    double left = kNone;
    for (const CgroupWalk& w : walks) left = std::min(left, left_along(w.folder, w.top, w.v2));
    return left < kNone ? left : -1.0;
}

}  // namespace

double cgroup_memory_left_bytes(const std::string& root) {
    if (!root.empty()) return left_in(find_walks(root));
    // The process's own cgroups are looked up once (the program does not move between cgroups); their
    // limits and use are read at every call.
    static const std::vector<CgroupWalk> walks = find_walks("");
    return left_in(walks);
}

double available_memory_bytes() {
    double avail = kib_entry("/proc/meminfo", "MemAvailable:");
    if (avail < 0) {
        const long pages = sysconf(_SC_AVPHYS_PAGES), pageSize = sysconf(_SC_PAGESIZE);
        if (pages > 0 && pageSize > 0) avail = double(pages) * double(pageSize);
    }
    auto lower = [&avail](double left) { avail = avail < 0 ? left : std::min(avail, left); };
    rlimit lim{};
    if (getrlimit(RLIMIT_AS, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
        const double mapped = kib_entry("/proc/self/status", "VmSize:");
        if (mapped >= 0) lower(std::max(0.0, double(lim.rlim_cur) - mapped));
    }
    const double cgroup = cgroup_memory_left_bytes();
    if (cgroup >= 0) lower(cgroup);
    return avail;
}

}  // namespace veltrim::fem
