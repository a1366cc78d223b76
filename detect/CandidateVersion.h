#pragma once
// Change counter of a candidate record, so that a cached filter result cannot outlive the record it
// was computed from. Stages 3 and 4 bump `changed` whenever they rewrite the record; the cylinder
// filter copies it into `filtered`. Window thread only.

#include "detect/pointRecord_t.h"

#include <cstdint>

namespace veltrim {

struct CandidateVersion {
    std::uint64_t changed = 0;
    std::uint64_t filtered = 0;
    bool upToDate() const { return changed == filtered; }
};

// The counter of the record at this address (created on first use).
CandidateVersion& CandidateVersionOf(const pointRecord_t& rec);

}  // namespace veltrim
