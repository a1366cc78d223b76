/*
 * Builds a closing surface for an open triangle sheet and merges it into meshes. ComputeCage
 * copies the sheet's vertices twice, flattens the second copy into a cap and joins the two along
 * the sheet's boundary loop. AddCageForAll then has AddCage append the cap to each frame's
 * positions, relying on the leading vertCnt cage rows being the vertices those frames already
 * hold.
 */
#include "analysis/Cage.h"

#include "app/Logger.h"
#include "platform/geometry/boundary_loop.h"

#include <cmath>

namespace veltrim::cage {

void ComputeCage(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F, Eigen::MatrixXd& cageV, Eigen::MatrixXi& cageF,
                 bool above) {
    const Eigen::Index N = V.rows(), M = F.rows();
    if (V.cols() != 3 || (M > 0 && (F.cols() != 3 || F.minCoeff() < 0 || F.maxCoeff() >= N))) {
        logger().error("ComputeCage: the {} triangles do not index the {} marker positions", M, N);
        cageV.resize(0, 3);
        cageF.resize(0, 3);
        return;
    }
    cageV.resize(2 * N, 3);
    cageV.topRows(N) = V;
    cageV.bottomRows(N) = V;

    Eigen::VectorXi loop;
    if (M > 0) geometry::boundary_loop(F, loop);
    const Eigen::Index L = loop.size();
    cageF.resize(M + 2 * L, 3);
    // The extents and the mean below need at least one row. With N = 0 the first check lets
    // through only M = 0, so both outputs are already 0 x 3.
    if (N == 0) return;

    const double d = (V.colwise().maxCoeff() - V.colwise().minCoeff()).norm();
    const double zMean = V.col(2).sum() / double(N);
    cageV.col(2).tail(N).setConstant(above ? zMean + 0.5 * d : zMean - 0.5 * d);

    cageF.topRows(M) = F.array() + int(N);
    const int n = int(N);
    for (Eigen::Index k = 0; k < L; ++k) {
        // The modulo closes the ring: with N = 4 and loop 0, 1, 2, 3, k = 3 gives q = 3, s = 0 and
        // the wall triangles (7, 3, 0) and (0, 4, 7).
        const int q = loop(k), s = loop((k + 1) % L);
        cageF.row(M + 2 * k) << n + q, q, s;
        cageF.row(M + 2 * k + 1) << s, n + s, n + q;
    }
}

void AddCage(const Eigen::MatrixXd& cageV, const Eigen::MatrixXi& cageF, Eigen::MatrixXd& V, Eigen::MatrixXi& F,
             int vertCnt, bool addFaces) {
    if (vertCnt == 0) {
        logger().error("AddCage: vertCnt not properly registered");
        return;
    }
    const Eigen::Index R = V.rows();
    if (vertCnt < 0 || vertCnt > cageV.rows() || vertCnt > R || (R > 0 && V.cols() != 3) || cageV.cols() != 3) {
        logger().error("AddCage: vertCnt {} does not fit a cage of {} vertices and a frame of {} rows", vertCnt,
                       cageV.rows(), R);
        return;
    }
    const Eigen::Index A = cageV.rows() - vertCnt;
    V.conservativeResize(R + A, 3);
    V.bottomRows(A) = cageV.bottomRows(A);
    if (!addFaces || cageF.rows() == 0) return;

    const Eigen::Index f0 = F.rows();
    F.conservativeResize(f0 + cageF.rows(), 3);
    const int shift = int(R) - vertCnt;
    for (Eigen::Index i = 0; i < cageF.rows(); ++i)
        for (int j = 0; j < 3; ++j) {
            const int v = cageF(i, j);
            // For a second cage, R = 8 and vertCnt = 4 give shift 4: index 5 becomes 9 while
            // marker 2 stays.
            F(f0 + i, j) = v >= vertCnt ? v + shift : v;
        }
}

bool AddCageForAll(const Eigen::MatrixXd& cageV, const Eigen::MatrixXi& cageF, std::vector<Eigen::MatrixXd>& Vs,
                   Eigen::MatrixXi& F, int vertCnt) {
    if (cageV.size() == 0 || cageF.size() == 0) return false;
    for (size_t f = 0; f < Vs.size(); ++f) AddCage(cageV, cageF, Vs[f], F, vertCnt, f == 0);
    return true;
}

}  // namespace veltrim::cage
