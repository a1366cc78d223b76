#pragma once
// Memory this process can still allocate, in bytes: the smallest of
// - the system's available memory (MemAvailable of /proc/meminfo, else the free physical pages);
// - what the address-space limit (RLIMIT_AS) leaves above the current mapping (VmSize);
// - what the memory cgroups of the process leave (the kernel ends the process beyond them, whatever
//   the machine has free): for its own cgroup and every ancestor, cgroup v2 memory.max and
//   memory.high less memory.current, cgroup v1 memory.limit_in_bytes less memory.usage_in_bytes;
//   "max" (or v1's huge value) means no limit, and the inactive page cache, which the kernel drops
//   first, counts as free.
// Negative when none of them is known.

#include <string>

namespace veltrim::fem {

double available_memory_bytes();

// What the memory cgroups leave, read below `root` instead of "/" (root + "/proc/self/cgroup",
// root + "/proc/self/mountinfo" and the cgroup folders they name); negative when no cgroup limits
// the process.
double cgroup_memory_left_bytes(const std::string& root = "");

}  // namespace veltrim::fem
