/*
 * Forwards the memory query to the platform layer, adding nothing itself.
 */
#include "image/AvailableMemory.h"

#include "platform/fem/AvailableMemory.h"

namespace veltrim {

double AvailableMemoryBytes() { return fem::available_memory_bytes(); }

}  // namespace veltrim
