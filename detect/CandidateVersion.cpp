/*
 * Keeps one counter pair per record address in a static std::map, whose references survive later
 * insertions.
 */
#include "detect/CandidateVersion.h"

#include <map>

namespace veltrim {

CandidateVersion& CandidateVersionOf(const pointRecord_t& rec) {
    static std::map<const pointRecord_t*, CandidateVersion> versions;
    return versions[&rec];
}

}  // namespace veltrim
