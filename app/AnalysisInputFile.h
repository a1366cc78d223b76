#pragma once
// Reading the analysis input file (HDF5, 19 datasets at the root) into plain values.
//
// libhdf5 itself can crash on a damaged file (null reads, heap overflows), so the program reads it
// in a helper process, veltrim-read-analysis (beside the program, else in the build tree): the
// helper reads and checks the file and hands the values back through a socket; a crash or any
// other failure of the helper comes back as a reason, never as a crash of the program.

#include "app/AnalysisInputScalars.h"

#include <Eigen/Core>

#include <string>

namespace veltrim {

// Everything the file holds. V is (frames * Nverts) x 3 or more columns: marker positions in
// display coordinates (voxels), frame after frame; F nF x 3 marker indices; rcMap n x 3 rows of
// (marker index, pattern row, pattern column).
struct AnalysisInput : AnalysisInputScalars {
    int frames = 0, Nverts = 0;
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    Eigen::MatrixXi rcMap;
};

// The caps the reader puts on the matrices: "F" and "markerRCMap_mat" at most
// kRowsPerMarker * Nverts rows, every matrix at most kMaxColumns columns.
constexpr long long kRowsPerMarker = 8;
constexpr long long kMaxColumns = 16;

// Reads the file in this process (the helper's work). Each matrix is bounded by the counts before
// it is read; parameters the analysis cannot use are refused. Throws std::runtime_error (h5::Error)
// with the reason.
AnalysisInput ReadAnalysisInput(const std::string& path);

// Throws std::runtime_error with the reason when `in` breaks a rule ReadAnalysisInput checks.
void CheckAnalysisInput(const AnalysisInput& in);
// The parameter rules alone (finite values, E > 0, -1 < nu < 0.5, discr_order 1 or 2, n_refs >= 0,
// max_tet_vol > 0): what compute_analysis checks before it writes anything. Throws
// std::runtime_error naming the value and why it is refused.
void CheckAnalysisParameters(const AnalysisInputScalars& s);

// Reads the file in the helper process and returns what it read, checked again on this side.
// Throws std::runtime_error with the reason (the helper's own reason, or how it ended). helper:
// the program to run instead of veltrim-read-analysis (empty: the usual one).
AnalysisInput ReadAnalysisInputInHelper(const std::string& path, const std::string& helper = "");

// The helper's stream: a magic number, then a status (0 values follow, 1 a reason follows), then
// either the scalars, the three matrices (rows, columns, column-major data) or the reason.
bool WriteAnalysisInputStream(int fd, const AnalysisInput& in);
bool WriteAnalysisErrorStream(int fd, const std::string& reason);
// Returns true with `in` filled, or false with `message` (the helper's reason or what is wrong
// with the stream). Sizes are bounded before anything is allocated.
bool ReadAnalysisInputStream(int fd, AnalysisInput& in, std::string& message);

}  // namespace veltrim
