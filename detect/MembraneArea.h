#pragma once
// The membrane-area test: whether a cylinder sits in the bright layer of the raw volume.

#include "image/image_t.h"

namespace veltrim {

// img: one frame (slice z is a rows x columns matrix, x = row, y = column). Samples eight voxels of
// slice round(z + 1.25) on a ring of about 1.2 r around (x, y) (axis offsets round(1.2 r), diagonal
// offsets round(0.85 r), indices truncated toward zero) and returns true when at least 7 of them are
// strictly brighter than thres. A sample outside the volume counts as not brighter.
bool InMembraneArea(const image_t& img, double thres, double x, double y, double z, double r);

}  // namespace veltrim
