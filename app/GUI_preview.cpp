/*
 * Loads the first frame of a TIFF stack, normalizes it with its 0.995 quantile and hands it to
 * Draw3DImage through imgData.
 */
#include "app/GUI.h"
#include "app/ImageQuadCache.h"
#include "app/Logger.h"
#include "image/Quantile.h"
#include "image/ReleaseLater.h"
#include "image/TiffReader.h"

#include <iostream>

namespace veltrim {

bool GUI::LoadPreviewImage(std::string path) {
    // Read into locals first: a stack that cannot be read changes nothing.
    int layers = layerPerImg, channels = channelPerSlice, frames = frameNum;
    GetDescription(path, layers, channels, frames);
    image_t frame;
    bool read = false;
    try {
        read = ReadTifFirstFrame(path, layers, channels, frame, -1, -1, -1, -1, 0);
    } catch (const std::exception& e) {
        logger().error("   {}", e.what());
        read = false;
    }
    if (!read || frame.empty() || frame[0].size() == 0) {
        logger().error("Error open tiff image");
        std::cerr << "Error open tiff image" << std::endl;
        return false;
    }

    // layerPerImg and layerEnd follow the slices really read, not the description: 41 slices give
    // layerEnd 40.
    const int n = static_cast<int>(frame.size());
    channelPerSlice = channels;
    frameNum = frames;
    imgRows = static_cast<int>(frame[0].rows());
    imgCols = static_cast<int>(frame[0].cols());
    framesLoaded = 1;
    layerPerImg = n;
    layerEnd = n - 1;
    // The quantile is taken before NormalizeImage because that call needs it.
    previewQuantileValue = QuantileImage(frame, 0.995, 0, n - 1);
    NormalizeImage(frame, previewQuantileValue);
    if (imgData.empty()) imgData.resize(1);
    ReleaseLater(std::move(imgData[0]));
    imgData[0] = std::move(frame);

    // The old stack's projection must not stay on the quad.
    if (compressedImgTexture.empty()) compressedImgTexture.resize(1);
    compressedImgTexture[0].resize(0, 0);
    // A new stack can have the same slice range as the old one, say 0 to 40; Draw3DImage would
    // then see no change and skip the projection.
    RequestImageQuadRefresh();
    return true;
}

}  // namespace veltrim
