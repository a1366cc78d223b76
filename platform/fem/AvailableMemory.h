#pragma once
// Memory this process can still allocate, in bytes: the smaller of the system's available memory
// (MemAvailable of /proc/meminfo, else the free physical pages) and what the address-space limit
// (RLIMIT_AS) leaves above the current mapping. Negative when neither is known.

namespace veltrim::fem {

double available_memory_bytes();

}  // namespace veltrim::fem
