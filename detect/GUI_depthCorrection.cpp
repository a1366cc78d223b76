// Depth correction of the markers of one frame (stages 5, 6 and 8 and the marker drag).
#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/DepthCorrection.h"

#include <exception>
#include <iostream>

namespace veltrim {

bool GUI::MarkerRecursiveDepthCorrection(int frame, int trialNum, double gap, bool logEnergy, bool forceSecond,
                                         bool recordStatus) {
    logger().info("========== First Round Depth Correction: frame {} ==========", frame);
    const bool ok = MarkerDepthCorrection(frame, trialNum, gap, logEnergy, recordStatus);
    if ((ok || forceSecond) && secondRoundDC) {
        logger().info("========== Second Round Depth Correction: frame {} ==========", frame);
        MarkerDepthCorrection(frame, 20, gap / 20, logEnergy, false);
    }
    return ok;
}

bool GUI::MarkerDepthCorrection(int frame, int trialNum, double gap, bool logEnergy, bool recordStatus) {
    const bool recordExists = frame >= 0 && static_cast<std::size_t>(frame) < markerRecord.size();
    const bool splineExists = frame >= 0 && static_cast<std::size_t>(frame) < bsplv.size();
    if (recordExists) {
        const markerRecord_t& m = markerRecord[static_cast<std::size_t>(frame)];
        const bool consistent =
            m.num >= 0 && m.loc.rows() >= m.num && m.loc.cols() >= 4 && m.energy.size() >= m.num;
        if (!consistent || !splineExists || trialNum < 0) {
            logger().warn("Fatal error in MarkerDepthCorrection. [EXC_BAD_ACCESS]");
            std::cerr << "Fatal error in MarkerDepthCorrection. [EXC_BAD_ACCESS]" << std::endl;
            return false;
        }
    } else {
        logger().warn("Fatal error in MarkerDepthCorrection. [EXC_BAD_ACCESS]");
        std::cerr << "Fatal error in MarkerDepthCorrection. [EXC_BAD_ACCESS]" << std::endl;
        return false;
    }
    markerRecord_t& rec = markerRecord[static_cast<std::size_t>(frame)];
    const int n = rec.num;
    if (recordStatus) {
        if (dcStatus.size() <= static_cast<std::size_t>(frame)) dcStatus.resize(static_cast<std::size_t>(frame) + 1);
        dcStatus[static_cast<std::size_t>(frame)].assign(static_cast<std::size_t>(n), 0);
    }
    if (n == 0) return true;

    DepthPassSettings s;
    s.frame = frame;
    s.trialNum = trialNum;
    s.gap = gap;
    s.maxXYDisplacement = maxXYDisplacement;
    s.epsilon = bfgsEpsilon;
    s.maxIter = bfgsMaxIter;
    s.reverseColor = reverseColor;
    s.logEnergy = logEnergy;
    const DepthPassResult r = DepthCorrectionPass(bsplv[static_cast<std::size_t>(frame)], rec.loc.topRows(n).leftCols(4),
                                                  rec.energy.head(n), s);
    rec.loc.topRows(n).leftCols(4) = r.loc;
    rec.energy.head(n) = r.energy;
    if (recordStatus)
        for (int i = 0; i < n; ++i) dcStatus[static_cast<std::size_t>(frame)][static_cast<std::size_t>(i)] = r.status[static_cast<std::size_t>(i)];

    bool anyInvalid = false;
    for (bool v : r.valid) anyInvalid |= !v;
    if (frame >= 1 && anyInvalid) {
        Eigen::MatrixXd loc = rec.loc.topRows(n).leftCols(4);
        RepairDepthFromNeighbours(loc, markerMeshF, r.valid);
        rec.loc.topRows(n).leftCols(4) = loc;
        try {
            MarkerDepthCorrection(frame, 0, 0, false, false);
        } catch (const std::exception&) {
            logger().error("Fatal error: MarkerDepthCorrection for bad derivative markers");
            std::cerr << "Fatal error: MarkerDepthCorrection for bad derivative markers" << std::endl;
        }
    }
    return r.ok;
}

}  // namespace veltrim
