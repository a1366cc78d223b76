#pragma once
// Memory the program can still take, in bytes.

namespace veltrim {

// MemAvailable of /proc/meminfo, else the free physical pages; negative when neither is known.
double AvailableMemoryBytes();

}  // namespace veltrim
