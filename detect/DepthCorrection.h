#pragma once
// Depth correction of the markers of one frame: cylinder fits at a ladder of trial depths around
// each marker, the smoothed energy curve, the choice of depth and the checks of the curve; and the
// repair of bad markers from their mesh neighbours. Image coordinates in voxels
// (x = row, y = column, z = slice, r = radius).

#include "image/Bspline.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace veltrim {

// Depth-correction status of a marker.
enum DepthStatus : int { kDepthFine = 0, kDepthNoValidEnergy = 1, kDepthRangeExceeded = 2, kDepthAbnormalCurve = 3 };

// Work tables of one pass, N markers x T = 2K + 1 trials.
struct DepthTrials {
    Eigen::MatrixXd x, y, r, z;  // fitted x, y, r and the trial depth
    Eigen::MatrixXd energy;      // final objective value (1.0 for an invalid or failed trial)
    int failures = 0;            // trials whose minimiser threw
    std::string firstError;
};

// Trial offsets o_j = (j - K) gap, j = 0 .. 2K.
Eigen::VectorXd DepthOffsets(int trialNum, double gap);

// Fits every marker (loc: N x 4 rows x, y, z, r) at every trial depth z + o_j from its current
// (x, y, r), in parallel over the markers (grain 1, own task-group context, one minimiser per task).
DepthTrials FitDepthTrials(const bspline& bsp, const Eigen::MatrixXd& loc, const Eigen::VectorXd& offsets,
                           double epsilon, double maxIter, bool reverseColor);

// Settings of one pass.
struct DepthPassSettings {
    int frame = 0;      // for the notes
    int trialNum = 0;   // K trials on each side
    double gap = 0.0;   // trial step, slices
    double maxXYDisplacement = 4.0;
    double epsilon = 1e-4;
    double maxIter = 50;
    bool reverseColor = false;
    bool logEnergy = false;  // print the energy table on standard output
};

// Result of one pass: the new locations and energies, one status per marker, the markers marked
// invalid (abnormal second derivative) and ok (no status 1 or 2).
struct DepthPassResult {
    Eigen::MatrixXd loc;
    Eigen::VectorXd energy;
    std::vector<int> status;
    std::vector<bool> valid;
    bool ok = true;
};

// The choice of depth from the trial tables of the markers (loc N x 4, energy N, as before the
// trials; tr.energy is changed: trials moved farther than maxXYDisplacement become 1.2). Issues the
// notes of statuses 1 to 3 (logged and on standard error).
DepthPassResult ChooseDepths(DepthTrials& tr, const Eigen::MatrixXd& loc, const Eigen::VectorXd& energy,
                             const DepthPassSettings& s);

// One pass over the markers (loc N x 4, energy N): FitDepthTrials, then ChooseDepths. Issues the notes of statuses 1 to 3 (logged and on
// standard error) and one warning line when trial fits failed in the minimiser.
DepthPassResult DepthCorrectionPass(const bspline& bsp, const Eigen::MatrixXd& loc, const Eigen::VectorXd& energy,
                                    const DepthPassSettings& s);

// Bad markers take the mean depth of their mesh neighbours: for each marker k with valid[k] false,
// in index order, the neighbours are the other markers sharing a triangle of F (triangles with an
// index outside 0..N-1 are ignored); when there is one and their z values do not sum to exactly 0,
// m = the mean, else the warning "No adjacent marker found for a bad marker. Marker index {}" (logged
// and on standard error) and m = 0; z of k becomes m when m > 0. Depths already replaced count.
void RepairDepthFromNeighbours(Eigen::MatrixXd& loc, const Eigen::MatrixXi& F, const std::vector<bool>& valid);

}  // namespace veltrim
