// Depth correction of the markers of one frame (stages 5, 6 and 8 and the marker drag).
#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/DepthCorrection.h"

#include <exception>
#include <iostream>

namespace veltrim {

// Runs a coarse pass and then, if secondRoundDC is set, a pass of 20 trials on each side at a
// twentieth of the gap, which covers one coarse step either way. With gap 0.2 the second pass
// tries offsets from -0.2 to 0.2 in steps of 0.01. The return value and any recorded status come
// from the first pass.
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

namespace {

bool BadAccess() {
    logger().warn("Fatal error in MarkerDepthCorrection. [EXC_BAD_ACCESS]");
    std::cerr << "Fatal error in MarkerDepthCorrection. [EXC_BAD_ACCESS]" << std::endl;
    return false;
}

}  // namespace

bool GUI::MarkerDepthCorrection(int frame, int trialNum, double gap, bool logEnergy, bool recordStatus) {
    // Only records, splines and rows that exist are read.
    if (frame < 0 || static_cast<std::size_t>(frame) >= markerRecord.size()) return BadAccess();
    const std::size_t f = static_cast<std::size_t>(frame);
    markerRecord_t& rec = markerRecord[f];
    const int n = rec.num;
    if (f >= bsplv.size() || trialNum < 0 || n < 0 || rec.loc.rows() < n || rec.loc.cols() < 4 || rec.energy.size() < n)
        return BadAccess();
    // Done before the early return for n == 0, so a frame without markers still gets an entry, an
    // empty one.
    if (recordStatus) {
        if (dcStatus.size() <= f) dcStatus.resize(f + 1);
        dcStatus[f].assign(static_cast<std::size_t>(n), 0);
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
    // The record may hold more than n rows; the pass reads and writes back just the first n.
    const DepthPassResult r = DepthCorrectionPass(bsplv[f], rec.loc.topRows(n).leftCols(4), rec.energy.head(n), s);
    rec.loc.topRows(n).leftCols(4) = r.loc;
    rec.energy.head(n) = r.energy;
    if (recordStatus) dcStatus[f] = r.status;

    bool anyInvalid = false;
    for (bool v : r.valid) anyInvalid |= !v;
    if (frame >= 1 && anyInvalid) {
        // The repair takes a reference to a plain matrix, to which a block of rec.loc cannot bind,
        // hence the copy out and back.
        Eigen::MatrixXd loc = rec.loc.topRows(n).leftCols(4);
        RepairDepthFromNeighbours(loc, markerMeshF, r.valid);
        rec.loc.topRows(n).leftCols(4) = loc;
        try {
            // Zero trials leave the single offset 0, so x, y and r are fitted again at the
            // repaired depth. The status recorded above stays as it is.
            MarkerDepthCorrection(frame, 0, 0, false, false);
        } catch (const std::exception&) {
            logger().error("Fatal error: MarkerDepthCorrection for bad derivative markers");
            std::cerr << "Fatal error: MarkerDepthCorrection for bad derivative markers" << std::endl;
        }
    }
    return r.ok;
}

}  // namespace veltrim
