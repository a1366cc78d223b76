#pragma once
// 8-bit projections of one frame for the image quad.

#include "image/image_t.h"

#include <Eigen/Core>

#include <string>

namespace veltrim {

using Texture8 = Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic>;

// "" when slices layerBegin..layerEnd can be projected, else the message to report: the frame has
// no slice, a bound lies outside 0..slices-1, or a slice differs in size from slice 0.
std::string CheckProjectionRange(const image_t& frame, int layerBegin, int layerEnd);

// frame      slices of rows x columns intensities in [0, 1]
// Returns    columns x rows: element (c, r) = trunc(P(r, c) * 255 / darken), clamped to 0..255, where
//            P is the maximum (or mean) over slices layerBegin..layerEnd (zero when the range is
//            empty). darken is taken as at least 1. The range must pass CheckProjectionRange.
Texture8 MaxProjectionTexture(const image_t& frame, int layerBegin, int layerEnd, double darken);
Texture8 MeanProjectionTexture(const image_t& frame, int layerBegin, int layerEnd, double darken);

// trunc(v) as a grey value, clamped to 0..255 (NaN gives 0).
unsigned char ToGrey(double v);

}  // namespace veltrim
