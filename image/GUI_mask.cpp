/*
 * Loads a mask stack that must match the loaded image in slices, rows and columns, and tests
 * points against it. Loading checks the description first, then the pixels, and replaces the
 * current mask only when all checks pass. The point test averages the mask around a position and
 * compares the mean, relative to the mask's maximum, with the user's threshold.
 */
#include "app/FileDialog.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "image/TiffReader.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>

namespace veltrim {

namespace {

void Error(const char* msg) {
    logger().error("{}", msg);
    std::cerr << msg << std::endl;
}

// The native open dialog for the mask file.
std::string AskForMaskPath() { return FileDialog::openFileName("./.*", {"*.tif", "*.tiff"}, ""); }

}  // namespace

bool GUI::LoadMaskImage(bool overrideMaskCheck) {
    bool accepted = false;
    // The lambda is called on the spot, so each early return still reaches the log line and the
    // return of accepted below.
    [&] {
        if (layerPerImg == 1) {
            logger().info("Please first load the image before loading the mask");
            return;
        }
        if (maskPath.empty()) maskPath = AskForMaskPath();
        if (maskPath.empty()) return;
        // A refused file is forgotten, so that the next press asks for another one.
        struct ForgetUnlessAccepted {
            std::string& path;
            const bool& ok;
            // Holds references, so it sees the final value of accepted, and it runs on every way
            // out of the lambda, exceptions included.
            ~ForgetUnlessAccepted() {
                if (!ok) path.clear();
            }
        } forget{maskPath, accepted};

        int maskSlices = layerPerImg, maskChannels = 1, maskFrames = 1;
        GetDescription(maskPath, maskSlices, maskChannels, maskFrames);  // an unreadable file fails below
        if (maskSlices != layerPerImg) {
            Error("Z-stack size in the mask does not match with the image");
            // The slice count comes from the description alone; say so, since a mask whose pages do
            // match but that has no "slices=" key is refused the same way.
            const long long pages = CountTifPages(maskPath);
            std::string why = fmt::format("   The mask's image description gives {} slice(s){}, the image has {} "
                                          "slices per frame; the mask file holds {} page(s).",
                                          maskSlices, maskSlices == 1 ? " (no \"slices=\" key counts as 1)" : "",
                                          layerPerImg, pages);
            // The page count fits here, so only the description is at odds; for a 40-slice image
            // and a 40-page mask the message names the key to add.
            if (pages == layerPerImg)
                why += fmt::format(" Give the mask an ImageJ description with \"slices={}\" (ImageJ's own TIFF "
                                   "files have one; tifffile writes one with imagej=True).",
                                   layerPerImg);
            Error(why.c_str());
            return;
        }
        // The crop bounds are the ones ApplyStage1 passes for the image, so that both can end up
        // with the same rows and columns.
        const crop_t& crop = cropArea[0];
        image_t mask;
        if (!ReadTifFirstFrame(maskPath, maskSlices, 1, mask, crop.r0, crop.c0, crop.r1, crop.c1, 0)) {
            Error("Error open mask tiff image");
            return;
        }
        if (static_cast<int>(mask.size()) != maskSlices) {  // the file ended inside frame 0
            Error("Z-stack size in the mask does not match with the image");
            return;
        }
        for (const Eigen::MatrixXd& s : mask) {
            if (s.rows() != imgRows || s.cols() != imgCols) {
                Error("Row/Col number in each z-slice does not match the image's number");
                return;
            }
        }
        double m = std::numeric_limits<double>::max();
        double M = std::numeric_limits<double>::min();
        for (const Eigen::MatrixXd& s : mask) {
            m = std::min(m, s.minCoeff());
            M = std::max(M, s.maxCoeff());
        }
        if (!overrideMaskCheck) {
            // Stored values are expected in 0 to 1 and are scaled by 255 for these tests. A
            // maximum of 0.5 gives 127.5, below 128, and is refused unless the override is on.
            if (255 * m < 0 || 255 * M > 255) {
                logger().error("mask value not in [0, 255]: min={} max={}", 255 * m, 255 * M);
                return;
            }
            if (255 * M < 128) {
                logger().warn("mask max value < 128. Very likely to reject all markers.");
                return;
            }
        }
        logger().info("mask value min={} max={}", m, M);
        // Nothing of the old mask is touched before this point, so a refused file leaves it in
        // use.
        maskImg = std::move(mask);
        maskLoaded = membraneMaskCylApply = maskAvailable = true;
        maskMax = static_cast<float>(M);
        accepted = true;
    }();
    logger().debug("   <button> Load mask");
    return accepted;
}

// Averages up to 27 voxels around the rounded position, x giving the row and y the column, and
// compares the mean with maskThres as a fraction of maskMax. With maskMax 1 and 18 of 27 voxels
// set, the ratio is 0.67.
bool GUI::PointInMaskArea(double x, double y, double z) {
    constexpr double kFar = 1e9;  // beyond any image; keeps the int conversions defined
    // Written as a negated "all below" so that NaN, which fails every comparison, is turned away
    // too.
    if (!(std::abs(x) < kFar && std::abs(y) < kFar && std::abs(z) < kFar)) return false;
    const int X = static_cast<int>(std::round(x));
    const int Y = static_cast<int>(std::round(y + 1));
    const int Z = static_cast<int>(std::round(z));
    const int slices = static_cast<int>(maskImg.size());
    double sum = 0;
    int count = 0;
    for (int i = X - 1; i <= X + 1; ++i)
        for (int k = Y - 1; k <= Y + 1; ++k)
            for (int l = Z - 1; l <= Z + 1; ++l) {
                // Neighbours outside the image, the chosen layer range or the mask are left out of
                // both sum and count, so a point at the border is not pulled down by them.
                if (i < 0 || k < 0 || i >= imgRows || k >= imgCols || l < layerBegin || l > layerEnd || l < 0 ||
                    l >= slices)
                    continue;
                const Eigen::MatrixXd& s = maskImg[static_cast<size_t>(l)];
                if (i >= s.rows() || k >= s.cols()) continue;
                sum += s(i, k);
                ++count;
            }
    // With no voxel counted this is 0 / 0, a NaN, and the comparison gives false.
    return sum / (maskMax * count) > maskThres;
}

}  // namespace veltrim
