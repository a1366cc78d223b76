#pragma once
// Memory the program can still take, in bytes.

namespace veltrim {

// The smallest of the system's available memory, what the address-space limit leaves and what the
// memory cgroups leave (fem::available_memory_bytes); negative when none is known.
double AvailableMemoryBytes();

}  // namespace veltrim
