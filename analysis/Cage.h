#pragma once
// Cage surfaces that close the open marker sheet on one side, so that the region between the sheet
// and a flat cap can be meshed with tetrahedra. Positions are display coordinates in voxels.

#include <Eigen/Core>

#include <vector>

namespace veltrim::cage {

// V      N x 3 marker positions (display coordinates, voxels)
// F      M x 3 marker triangles (indices into V)
// cageV  out: 2N x 3; rows 0..N-1 = V, rows N..2N-1 = V with z set to the cap height
//        mean(z) +/- half the bounding-box diagonal of V (+ when above, - otherwise)
// cageF  out: (M + 2L) x 3; rows 0..M-1 = F + N (the cap), then rows M + 2k and M + 2k + 1 join edge
//        k of the longest boundary loop of F (L vertices, the last edge closing the loop) to the cap
// Triangles indexing outside V leave both outputs empty (0 x 3), with an error line in the log.
void ComputeCage(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F, Eigen::MatrixXd& cageV, Eigen::MatrixXi& cageF,
                 bool above);

// Appends the cage rows vertCnt.. of cageV to V (R x 3 before the call) and, with addFaces, the
// cage faces to F, every index >= vertCnt raised by R - vertCnt (indices below vertCnt are the
// markers, the first vertCnt rows of V). vertCnt 0 logs "AddCage: vertCnt not properly registered"
// and changes nothing; so does a vertCnt beyond the rows of cageV or of V.
void AddCage(const Eigen::MatrixXd& cageV, const Eigen::MatrixXi& cageF, Eigen::MatrixXd& V, Eigen::MatrixXi& F,
             int vertCnt, bool addFaces);

// AddCage on every frame of Vs in order, the faces added once (with the first frame). Returns false
// (nothing changed) when cageV or cageF is empty, true otherwise (also for an empty frame list).
bool AddCageForAll(const Eigen::MatrixXd& cageV, const Eigen::MatrixXi& cageF, std::vector<Eigen::MatrixXd>& Vs,
                   Eigen::MatrixXi& F, int vertCnt);

}  // namespace veltrim::cage
