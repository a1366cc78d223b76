#pragma once
// Frames handed over here are freed on a background thread. Freeing a frame gives its slices back
// to the system one mapping at a time, which costs about half of reading the frame; whoever
// replaces frames (loading again, re-reading a channel) need not wait for that.

#include "image/image_t.h"

#include <vector>

namespace veltrim {

// Takes the volumes (left empty) and frees them soon on the release thread.
void ReleaseLater(std::vector<image_t>&& frames);
void ReleaseLater(image_t&& frame);

// Returns once everything handed over so far is freed.
void WaitForReleases();

}  // namespace veltrim
