#pragma once
// Rigid alignment of two point sets by iterative closest points: greedy one-to-one matching in the
// x-y plane and a Kabsch fit of rotation and translation on all three coordinates. No GUI state.

#include <Eigen/Core>

namespace veltrim {

class ICP {
public:
    ICP() {}
    ~ICP() {}

    // source     3 x N points, one per column (only rows 0 and 1 are read)
    // target     3 x M points, one per column (only rows 0 and 1 are read)
    // matchIdx   N (written): for each source point in column order, the nearest target point in x-y
    //            not taken by an earlier source point; among equal distances the lowest index. -1 when
    //            no target point is left (M < N) or none has a finite distance.
    // dist2      N (written): its squared x-y distance (dx^2 + dy^2); the largest finite double for -1.
    // Exact: the result equals the plain scan over all unused targets, ties included.
    void MatchPoints(const Eigen::MatrixXd& source, const Eigen::MatrixXd& target, Eigen::VectorXi& matchIdx,
                     Eigen::VectorXd& dist2);

    // A, B  3 x n corresponding points (column j of A goes to column j of B)
    // R, T  (written) rotation and translation with R * a + T ~ b in the least-squares sense, from the
    //       full two-sided Jacobi SVD of the cross-covariance (no reflection test). n = 0 gives R = I, T = 0.
    void CalcTransMat(Eigen::MatrixXd A, Eigen::MatrixXd B, Eigen::Matrix3d& R, Eigen::Vector3d& T);

    // source    3 x N points (moved), target 3 x M points (fixed), both with finite values, 1 <= N <= M
    // R, T      (written) the accumulated transform that maps the source onto the target
    // matchIdx  (written) N target indices of the last matching
    // Prints the iterations on standard output, at most 50; stops when the RMS error of a matching
    // changes by less than 1e-6. Returns the last RMS error (x-y distances of the matching).
    // Inputs outside the conditions above are refused: returns -1, R = I, T = 0, matchIdx unchanged,
    // nothing printed.
    double RunICP(const Eigen::MatrixXd& source, const Eigen::MatrixXd& target, Eigen::Matrix3d& R,
                  Eigen::Vector3d& T, Eigen::VectorXi& matchIdx);
};

}  // namespace veltrim
