// Per-frame marker records and flow matrices, created from the frame-0 markers.

#include "app/GUI.h"
#include "app/Logger.h"

#include <algorithm>

namespace veltrim {

namespace {

// A record that holds n markers (the tracking reads rows 0..n-1 of loc, columns 0..3, and of energy).
bool Holds(const markerRecord_t& rec, int n) {
    return rec.num == n && rec.loc.rows() >= n && rec.loc.cols() >= 4 && rec.energy.size() >= n;
}

// frames records (missing or unusable ones copied from frame 0, surplus ones removed, usable later
// ones kept), frames - 1 zero flow matrices, display copies refreshed.
void ResizeMarkerRelated(GUI& g, int frames) {
    const markerRecord_t first = g.markerRecord[0];
    const int n = std::max(first.num, 0);
    g.markerRecord.resize(static_cast<std::size_t>(frames), first);
    for (markerRecord_t& rec : g.markerRecord)
        if (!Holds(rec, first.num)) rec = first;
    g.opticalFlowCorrection.assign(static_cast<std::size_t>(frames - 1), Eigen::Matrix<double, -1, 3>::Zero(n, 3));
    g.UpdateMarkerPointLocArray();
}

}  // namespace

void GUI::InitializeMarkerRelated() {
    if (desiredFrames < 1) {
        logger().error("Marker records: the desired number of frames must be at least 1 (is {}).", desiredFrames);
        return;
    }
    if (markerRecord.empty()) {
        logger().error("Marker records: there are no frame-0 markers to start the later frames from.");
        return;
    }
    ResizeMarkerRelated(*this, desiredFrames);
}

bool GUI::EnsureMarkerRelated() {
    if (framesLoaded < 1 || static_cast<int>(imgData.size()) < framesLoaded) {
        logger().error("Marker records: {} frames are counted as loaded but {} are held.", framesLoaded,
                       imgData.size());
        return false;
    }
    if (markerRecord.empty() || markerRecord[0].num < 0 || !Holds(markerRecord[0], markerRecord[0].num)) {
        logger().error("Marker records: there are no frame-0 markers to start the later frames from.");
        return false;
    }
    const int n = markerRecord[0].num;
    bool complete = static_cast<int>(markerRecord.size()) == framesLoaded &&
                    static_cast<int>(opticalFlowCorrection.size()) == framesLoaded - 1;
    for (std::size_t f = 1; complete && f < markerRecord.size(); ++f) complete = Holds(markerRecord[f], n);
    for (std::size_t i = 0; complete && i < opticalFlowCorrection.size(); ++i)
        complete = opticalFlowCorrection[i].rows() == n;
    if (complete) return true;
    logger().info("Marker records and flow matrices re-created for the {} loaded frames (the flow is reset to zero).",
                  framesLoaded);
    ResizeMarkerRelated(*this, framesLoaded);
    return true;
}

}  // namespace veltrim
