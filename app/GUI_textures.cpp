/*
 * Projects a range of slices into 8-bit textures, by maximum or by mean, and stores one per frame
 * in compressedImgTexture.
 */
#include "app/GUI.h"
#include "app/ProjectionTexture.h"

#include <algorithm>
#include <iostream>

namespace veltrim {

namespace {

// The texture slot for index, grown when needed; nullptr for a negative index.
Texture8* TextureSlot(std::vector<Texture8>& textures, int index) {
    if (index < 0) {
        std::cerr << "ERROR: projection texture index " << index << " is negative" << std::endl;
        return nullptr;
    }
    // Growing the vector can move its elements, so a returned pointer is good only until the next
    // call; the callers write through it at once.
    if (static_cast<size_t>(index) >= textures.size()) textures.resize(static_cast<size_t>(index) + 1);
    return &textures[static_cast<size_t>(index)];
}

}  // namespace

void GUI::ComputeCompressedTextureMax(const image_t& frame, int index) {
    const std::string error = CheckProjectionRange(frame, layerBegin, layerEnd);
    // A refused slice range is reported and leaves the slot untouched.
    if (!error.empty()) {
        std::cerr << error << std::endl;
        return;
    }
    if (Texture8* slot = TextureSlot(compressedImgTexture, index))
        *slot = MaxProjectionTexture(frame, layerBegin, layerEnd, darkenFactorMax);
}

void GUI::ComputeCompressedTextureAvg(const image_t& frame, int index) {
    const std::string error = CheckProjectionRange(frame, layerBegin, layerEnd);
    if (!error.empty()) {
        std::cerr << error << std::endl;
        return;
    }
    if (Texture8* slot = TextureSlot(compressedImgTexture, index))
        *slot = MeanProjectionTexture(frame, layerBegin, layerEnd, darkenFactorMean);
}

void GUI::ComputeCompressedTextureForAllLoadedFrames() {
    // framesLoaded can exceed the stacks held, since UpdateAnalysisPointLocArray sets it from the
    // analysis: 5 frames and no images give n = 0.
    const int n = std::min(framesLoaded, static_cast<int>(imgData.size()));
    for (int i = 0; i < n; ++i) {
        if (textureMode == 0) ComputeCompressedTextureMax(imgData[i], i);
        if (textureMode == 1) ComputeCompressedTextureAvg(imgData[i], i);
    }
}

}  // namespace veltrim
