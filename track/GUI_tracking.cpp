// The optical flow of every pair of consecutive frames sampled at the markers, and the tracking that
// moves every frame's markers by it and corrects their depth.

#include "app/GUI.h"
#include "app/Logger.h"
#include "track/OpticalFlow.h"

#include <cmath>
#include <exception>
#include <iostream>
#include <sstream>

namespace veltrim {

namespace {

// Index of the voxel nearest to position p (halves away from zero) along an axis of n voxels, or -1
// when it lies outside (or p is not a number).
int NearestVoxel(double p, Eigen::Index n) {
    const double r = std::round(p);
    if (!(r >= 0.0 && r < static_cast<double>(n))) return -1;
    return static_cast<int>(r);
}

// flow (N x 3): (Vx, Vy, Vz) at the voxel nearest to each marker of rec (frame `frame`); a marker
// whose voxel lies outside the volume gets 0 and a warning.
void SampleFlowAtMarkers(const image_t& Vx, const image_t& Vy, const image_t& Vz, const markerRecord_t& rec, int frame,
                         Eigen::Matrix<double, -1, 3>& flow) {
    const int n = rec.num;
    flow.setZero(n, 3);
    const Eigen::Index rows = Vx.empty() ? 0 : Vx[0].rows(), cols = Vx.empty() ? 0 : Vx[0].cols();
    for (int j = 0; j < n; ++j) {
        const double x = rec.loc(j, 0), y = rec.loc(j, 1), z = rec.loc(j, 2);
        const int ix = NearestVoxel(x, rows), iy = NearestVoxel(y, cols), iz = NearestVoxel(z, static_cast<Eigen::Index>(Vx.size()));
        if (ix < 0 || iy < 0 || iz < 0) {
            logger().warn("Optical flow: marker {} of frame {} at [{:.2f}, {:.2f}, {:.2f}] lies outside the volume; "
                          "its flow is set to 0.",
                          j, frame, x, y, z);
            continue;
        }
        const std::size_t k = static_cast<std::size_t>(iz);
        flow.row(j) << Vx[k](ix, iy), Vy[k](ix, iy), Vz[k](ix, iy);
    }
}

}  // namespace

bool GUI::RunOpticalFlow() {
    if (!std::isfinite(opticalFlowAlpha) || opticalFlowAlpha == 0.0) {
        const std::string text = fmt::format(
            "Optical flow refused: alpha must be a finite number other than 0 (is {}); with alpha = 0 the flow is "
            "undefined wherever the image is flat.",
            opticalFlowAlpha);
        logger().error("{}", text);
        std::cerr << text << std::endl;
        return false;
    }
    if (!EnsureMarkerRelated()) return false;

    for (int i = 0; i + 1 < framesLoaded; ++i) {
        image_t Vx, Vy, Vz;
        OpticalFlow::RunOpticalFlow(imgData[static_cast<std::size_t>(i)], imgData[static_cast<std::size_t>(i + 1)],
                                    opticalFlowAlpha, opticalFlowIter, Vx, Vy, Vz);
        Eigen::Matrix<double, -1, 3>& flow = opticalFlowCorrection[static_cast<std::size_t>(i)];
        SampleFlowAtMarkers(Vx, Vy, Vz, markerRecord[static_cast<std::size_t>(i)], i, flow);

        // One write, so that the logger's console output cannot split the block.
        std::ostringstream out;
        out << "Optical Flow from [frame " << i << "] to [frame " << i + 1 << "] \n"
            << ">>>>> flow velocity at marker location >>>>>\n"
            << flow << "\n"
            << "<<<<<<<<<<\n";
        std::cout << out.str() << std::flush;
    }
    logger().info("Optical Flow computed");
    return true;
}

bool GUI::OptimizeAllFrames(bool logEnergy) {
    if (!EnsureMarkerRelated()) {
        UpdateMarkerPointLocArray();
        return false;
    }
    for (int k = 1; k < framesLoaded; ++k)
        if (static_cast<int>(bsplv.size()) <= k || !bsplv[static_cast<std::size_t>(k)].IsFitted()) {
            logger().error("Tracking refused: frame {} has no B-spline model (\"Compute B-spline for all\" fits it).", k);
            UpdateMarkerPointLocArray();
            return false;
        }

    bool result = true;
    for (int i = 0; i + 1 < framesLoaded; ++i) {
        const markerRecord_t& from = markerRecord[static_cast<std::size_t>(i)];
        markerRecord_t& to = markerRecord[static_cast<std::size_t>(i + 1)];
        const Eigen::Matrix<double, -1, 3>& flow = opticalFlowCorrection[static_cast<std::size_t>(i)];
        // The flow application: x, y, z of frame i + 1 from frame i; r, energy and size stay.
        for (int j = 0; j < from.num; ++j)
            for (int c = 0; c < 3; ++c) to.loc(j, c) = from.loc(j, c) + flow(j, c);

        logger().info("Tracking: frame {} of {}", i + 1, framesLoaded - 1);
        bool ok = false;
        try {
            ok = MarkerRecursiveDepthCorrection(i + 1, dcTrialNum, dcGap, logEnergy, true, true);
        } catch (const std::exception& e) {
            logger().warn("Depth search on frame {} stopped: {}", i + 1, e.what());
        }
        if (!ok) {
            logger().warn("Depth search unsuccessful on frame {}. See above for detailed reasons.", i + 1);
            result = false;
        }
    }
    UpdateMarkerPointLocArray();
    return result;
}

}  // namespace veltrim
