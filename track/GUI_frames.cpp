// Loading, normalising and splining the later frames of the stack (stage 2 "Prepare all frames",
// stage 7 loading).

#include "app/GUI.h"
#include "app/Logger.h"
#include "image/Quantile.h"
#include "image/ReleaseLater.h"
#include "image/TiffReader.h"

#include <iostream>
#include <string>
#include <vector>

namespace veltrim {

namespace {

void ReportLoadError(const std::string& text) {
    logger().error("{}", text);
    std::cerr << text << std::endl;
}

}  // namespace

// Checks the settings, reads into a local vector, verifies the result and only then replaces the
// members. Every return of false comes before the first member is written, so a failed load leaves
// the previous frames and framesLoaded in place.
bool GUI::LoadSubsequentFrames() {
    if (desiredFrames < 1) {
        ReportLoadError(fmt::format("Load frames: the desired number of frames must be at least 1 (is {}).",
                                    desiredFrames));
        return false;
    }
    if (layerPerImg < 1 || channelPerSlice < 1 || channelToLoad < 0 || channelToLoad >= channelPerSlice) {
        ReportLoadError(fmt::format("Load frames: invalid stack layout ({} slices per frame, {} channels, channel {}).",
                                    layerPerImg, channelPerSlice, channelToLoad));
        return false;
    }
    // One flag per channel with only the wanted one set: 2 channels and channelToLoad 1 give
    // {false, true}.
    std::vector<bool> mask(static_cast<std::size_t>(channelPerSlice), false);
    mask[static_cast<std::size_t>(channelToLoad)] = true;

    // Read into a fresh vector so that a failed read leaves the loaded frames as they were.
    std::vector<image_t> frames;
    const crop_t& crop = cropArea[0];
    const bool read = ReadTif(imagePath, layerPerImg, mask, desiredFrames, frames, crop.r0, crop.c0, crop.r1, crop.c1);

    // An empty string means no fault so far. Later checks run only while it stays empty, so the
    // first fault found is the one reported.
    std::string problem;
    if (!read)
        problem = "the stack could not be read";
    else if (static_cast<int>(frames.size()) != desiredFrames)
        problem = fmt::format("{} frames were read", frames.size());
    for (std::size_t f = 0; problem.empty() && f < frames.size(); ++f) {
        const image_t& fr = frames[f];
        if (static_cast<int>(fr.size()) != layerPerImg) {
            problem = fmt::format("frame {} has {} slices instead of {}", f, fr.size(), layerPerImg);
            break;
        }
        // Every slice is compared with the first slice of frame 0, which exists because
        // layerPerImg is at least 1 and the slice count was checked just above. The break leaves
        // only this inner loop; the outer one stops because problem is no longer empty.
        for (const Eigen::MatrixXd& s : fr) {
            if (s.size() == 0 || s.rows() != frames[0][0].rows() || s.cols() != frames[0][0].cols()) {
                problem = fmt::format("frame {} has slices of different sizes", f);
                break;
            }
        }
    }
    // Both ends are inclusive: with 24 slices per frame, layerEnd may be at most 23.
    if (problem.empty() && (layerBegin < 0 || layerBegin > layerEnd || layerEnd >= layerPerImg))
        problem = fmt::format("the slice range {}..{} does not lie inside the {} slices of a frame", layerBegin,
                              layerEnd, layerPerImg);
    if (!problem.empty()) {
        ReportLoadError(fmt::format("Error loading {} frames of {}: {}. No frame was changed.", desiredFrames,
                                    imagePath, problem));
        return false;
    }

    // The old frames are moved out before imgData is overwritten, then handed to ReleaseLater.
    std::vector<image_t> replaced = std::move(imgData);
    imgData = std::move(frames);
    ReleaseLater(std::move(replaced));
    // The per-frame arrays get the same length as imgData, so an index below framesLoaded is valid
    // in each of them.
    compressedImgTexture.resize(static_cast<std::size_t>(desiredFrames));
    bsplv.resize(static_cast<std::size_t>(desiredFrames));
    dcStatus.resize(static_cast<std::size_t>(desiredFrames));
    framesLoaded = desiredFrames;
    for (int f = 0; f < framesLoaded; ++f) {
        image_t& frame = imgData[static_cast<std::size_t>(f)];
        // The quantile is taken per frame from slices layerBegin to layerEnd, so each frame gets
        // its own scale. This must precede the texture step below, which would otherwise run on
        // unnormalised frames.
        const double t = QuantileImage(frame, normalizeQuantile, layerBegin, layerEnd);
        NormalizeImage(frame, t);
    }
    ComputeCompressedTextureForAllLoadedFrames();
    return true;
}

// Fits frames 1 and up; frame 0 is not touched here, so fewer than two loaded frames count as
// success. A frame that fails is logged and the rest are still fitted, but the result is then
// false.
bool GUI::ComputeBsplineForAllFrames() {
    if (framesLoaded < 2) return true;
    if (static_cast<int>(imgData.size()) < framesLoaded) {
        logger().error("B-splines of the later frames: {} frames loaded but only {} held.", framesLoaded, imgData.size());
        return false;
    }
    if (static_cast<int>(bsplv.size()) < framesLoaded) bsplv.resize(static_cast<std::size_t>(framesLoaded));
    // Resolution, degree and tolerance are set on each spline before the second loop calls
    // CalcControlPts on it.
    for (int k = 1; k < framesLoaded; ++k) {
        bspline& b = bsplv[static_cast<std::size_t>(k)];
        b.SetResolution(resolutionX, resolutionY, resolutionZ);
        b.degree = 2;
        b.tolerance = bsplineSolverTol;
    }
    bool ok = true;
    for (int k = 1; k < framesLoaded; ++k) {
        if (bsplv[static_cast<std::size_t>(k)].CalcControlPts(imgData[static_cast<std::size_t>(k)], 0.7, 0.7, 0.7, 2)) {
            // One write, so that the logger's console output cannot split the line.
            std::cout << ("B-spline computed for frame " + std::to_string(k) + "\n") << std::flush;
        } else {
            logger().error("The B-spline of frame {} could not be computed.", k);
            ok = false;
        }
    }
    return ok;
}

}  // namespace veltrim
