// Per-frame marker records and flow matrices, created from the frame-0 markers.

#include "app/GUI.h"
#include "app/Logger.h"

#include <algorithm>

namespace veltrim {

void GUI::InitializeMarkerRelated() {
    if (desiredFrames < 1) {
        logger().error("Marker records: the desired number of frames must be at least 1 (is {}).", desiredFrames);
        return;
    }
    if (markerRecord.empty()) {
        logger().error("Marker records: there are no frame-0 markers to start the later frames from.");
        return;
    }
    const markerRecord_t first = markerRecord[0];
    markerRecord.resize(static_cast<size_t>(desiredFrames), first);

    const Eigen::Index n = std::max(first.num, 0);
    opticalFlowCorrection.assign(static_cast<size_t>(desiredFrames - 1), Eigen::Matrix<double, -1, 3>::Zero(n, 3));
    UpdateMarkerPointLocArray();
}

}  // namespace veltrim
