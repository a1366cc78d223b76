#pragma once
// Frame-0 markers and lattices for the stage-6 and marker-drag tests.

#include "app/GUI.h"

#include <Eigen/Core>

#include <set>
#include <vector>

namespace veltrim::test {

// markerRecord[0] from display-coordinate points P (N x 3, x = column + 0.5, y = rows - 0.5 - row),
// radius r; one loaded frame and its display copy.
inline void SetFrameZeroMarkers(GUI& g, const Eigen::MatrixXd& P, double r = 4.0) {
    markerRecord_t rec;
    rec.num = static_cast<int>(P.rows());
    rec.loc.resize(P.rows(), 4);
    for (Eigen::Index i = 0; i < P.rows(); ++i) rec.loc.row(i) << g.imgRows - 0.5 - P(i, 1), P(i, 0) - 0.5, P(i, 2), r;
    rec.energy = Eigen::VectorXd::Constant(P.rows(), -0.3);
    rec.size = Eigen::VectorXi::Constant(P.rows(), 10);
    g.markerRecord = {rec};
    g.framesLoaded = 1;
    g.UpdateMarkerPointLocArray();
}

// The row of P (N x 3 or more) nearest to c in x-y.
inline Eigen::Index Nearest(const Eigen::MatrixXd& P, const Eigen::RowVector2d& c) {
    Eigen::Index best = 0;
    (P.leftCols(2).rowwise() - c).rowwise().squaredNorm().minCoeff(&best);
    return best;
}

// The manual alignment a user makes on the generated lattice: "Scale", then the X/Y displacement
// that puts the pattern point nearest the pattern's middle on the frame-0 marker nearest the
// markers' middle.
inline void AlignByHand(GUI& g, double scale) {
    g.manualScale = static_cast<float>(scale);
    g.UpdateRefPointManualAlignment();
    const Eigen::MatrixXd& M = g.markerPointLocArray.at(0);
    const Eigen::RowVector2d from = g.refValigned.row(Nearest(g.refValigned, g.refValigned.leftCols(2).colwise().mean())).head<2>();
    const Eigen::RowVector2d to = M.row(Nearest(M, M.leftCols(2).colwise().mean())).head<2>();
    g.manualDispX = static_cast<float>((to.x() - from.x()) / g.manualScale);
    g.manualDispY = static_cast<float>((to.y() - from.y()) / g.manualScale);
    g.UpdateRefPointManualAlignment();
    g.UpdateRefPointLoc();
}

// Signed double area of the triangle (a, b, c) in x-y: positive when counter-clockwise.
inline double Orientation(const Eigen::RowVectorXd& a, const Eigen::RowVectorXd& b, const Eigen::RowVectorXd& c) {
    return (b(0) - a(0)) * (c(1) - a(1)) - (b(1) - a(1)) * (c(0) - a(0));
}

// The triangles of F (T x 3) as sets of corners, to compare meshes regardless of corner order.
inline std::set<std::set<int>> TriangleSets(const Eigen::MatrixXi& F) {
    std::set<std::set<int>> out;
    for (Eigen::Index t = 0; t < F.rows(); ++t) out.insert({F(t, 0), F(t, 1), F(t, 2)});
    return out;
}

}  // namespace veltrim::test
