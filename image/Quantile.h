#pragma once
// Brightness quantile of a volume.

#include "image/image_t.h"

namespace veltrim {

// The k-th largest voxel value of slices layerBegin..layerEnd (inclusive; either -1: all slices),
// k = floor(rows * cols * (slices * (1 - q))) over the whole volume, at least 1. Equal values count
// separately. Returns 0 (with a warning) for an empty volume or range, or a range outside the volume.
// Runs on all cores (an exact radix selection); the result is that of QuantileImageHeap.
double QuantileImage(const image_t& img, double q, int layerBegin, int layerEnd);

// The same by one pass of a bounded min-heap of k values on the calling thread: the reference,
// and the way taken when the range holds a NaN (whose place in the heap depends on the order).
double QuantileImageHeap(const image_t& img, double q, int layerBegin, int layerEnd);

}  // namespace veltrim
