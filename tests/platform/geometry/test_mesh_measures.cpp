/*
 * Runs the small mesh routines on inputs whose results can be worked out by hand: doubled areas,
 * element centroids and the packing of the vertex list, and then all of these, the winding number,
 * the closest-point query and the boundary loop on empty meshes. Results are compared exactly
 * where the arithmetic has no rounding and with a tolerance where a root or a third comes in. The
 * tests share no state and can run in any order.
 */
#include "platform/geometry/barycenter.h"
#include "platform/geometry/boundary_loop.h"
#include "platform/geometry/doublearea.h"
#include "platform/geometry/point_mesh_squared_distance.h"
#include "platform/geometry/remove_unreferenced.h"
#include "platform/geometry/winding_number.h"

#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

namespace veltrim::geometry {
namespace {

TEST(DoubleArea, HandWorkedTriangles) {
    const Eigen::MatrixXd V = (Eigen::MatrixXd(6, 3) << 0, 0, 0, 3, 0, 0, 0, 4, 0,  // legs 3 and 4
                               1, 0, 0, 0, 1, 0, 0, 0, 1)                            // side sqrt(2)
                                  .finished();
    // Rows 0 and 1 are one right triangle in both windings, row 2 is the equilateral one, and row
    // 3 repeats vertex 1, so it has no area.
    const Eigen::MatrixXi F = (Eigen::MatrixXi(4, 3) << 0, 1, 2, 0, 2, 1, 3, 4, 5, 0, 1, 1).finished();
    const Eigen::VectorXd A = doublearea(V, F);
    ASSERT_EQ(A.size(), 4);
    // The result is twice the area, 3 * 4 = 12, without a sign.
    EXPECT_DOUBLE_EQ(A(0), 12.0);
    EXPECT_DOUBLE_EQ(A(1), 12.0);  // either winding
    // Side sqrt(2) gives the area sqrt(3) / 4 * 2, and doubled that is sqrt(3).
    EXPECT_NEAR(A(2), std::sqrt(3.0), 1e-15);
    EXPECT_EQ(A(3), 0.0);
    // Plane points as #V x 2.
    EXPECT_DOUBLE_EQ(doublearea(V.topLeftCorner(3, 2), F.topRows(1))(0), 12.0);
    EXPECT_EQ(doublearea(V, Eigen::MatrixXi(0, 3)).size(), 0);
    // Index 6 is one past the last of the six vertices.
    EXPECT_THROW(doublearea(V, (Eigen::MatrixXi(1, 3) << 0, 1, 6).finished()), std::invalid_argument);
    EXPECT_THROW(doublearea(Eigen::MatrixXd::Zero(3, 4), F.topRows(1)), std::invalid_argument);
}

TEST(Barycenter, TrianglesAndTetrahedra) {
    const Eigen::MatrixXd V = (Eigen::MatrixXd(4, 3) << 0, 0, 0, 4, 0, 0, 0, 4, 0, 0, 0, 4).finished();
    // The width of the index matrix sets how many corners are averaged: four here, so x is (0 + 4
    // + 0 + 0) / 4 = 1.
    const Eigen::MatrixXd BT = barycenter(V, (Eigen::MatrixXi(1, 4) << 0, 1, 2, 3).finished());
    EXPECT_TRUE(BT.isApprox(Eigen::RowVector3d(1, 1, 1)));
    const Eigen::MatrixXd BF = barycenter(V, (Eigen::MatrixXi(2, 3) << 0, 1, 2, 1, 2, 3).finished());
    ASSERT_EQ(BF.rows(), 2);
    EXPECT_TRUE(BF.row(0).isApprox(Eigen::RowVector3d(4.0 / 3, 4.0 / 3, 0)));
    EXPECT_TRUE(BF.row(1).isApprox(Eigen::RowVector3d(4.0 / 3, 4.0 / 3, 4.0 / 3)));
    EXPECT_EQ(barycenter(V, Eigen::MatrixXi(0, 4)).rows(), 0);
    EXPECT_THROW(barycenter(V, (Eigen::MatrixXi(1, 4) << 0, 1, 2, 4).finished()), std::invalid_argument);
}

TEST(RemoveUnreferenced, BothIndexMaps) {
    Eigen::MatrixXd V(6, 2);
    V << 0, 0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 5;
    const Eigen::MatrixXi F = (Eigen::MatrixXi(2, 3) << 4, 1, 3, 3, 1, 4).finished();
    Eigen::MatrixXd NV;
    Eigen::MatrixXi NF;
    Eigen::VectorXi I, J;
    remove_unreferenced(V, F, NV, NF, I, J);
    EXPECT_EQ(I, (Eigen::VectorXi(6) << -1, 0, -1, 1, 2, -1).finished());
    EXPECT_EQ(J, (Eigen::VectorXi(3) << 1, 3, 4).finished());
    EXPECT_EQ(NV, (Eigen::MatrixXd(3, 2) << 1, 1, 3, 3, 4, 4).finished());
    EXPECT_EQ(NF, (Eigen::MatrixXi(2, 3) << 2, 0, 1, 1, 0, 2).finished());

    // Outputs may be the inputs themselves.
    Eigen::MatrixXd W = V;
    Eigen::MatrixXi G = F;
    // This fails if an output is resized or written before the last read of the input it shares
    // storage with.
    remove_unreferenced(W, G, W, G, I, J);
    EXPECT_EQ(W, NV);
    EXPECT_EQ(G, NF);

    remove_unreferenced(V, Eigen::MatrixXi(0, 3), NV, NF, I, J);
    EXPECT_EQ(NV.rows(), 0);
    EXPECT_EQ(J.size(), 0);
    EXPECT_TRUE((I.array() == -1).all());
    EXPECT_THROW(remove_unreferenced(V, (Eigen::MatrixXi(1, 3) << 0, 1, 6).finished(), NV, NF, I, J),
                 std::invalid_argument);
}

// An empty face or point list, also a default-constructed 0 x 0 matrix (what a caller gets from a
// selection that kept nothing), is an empty mesh for every routine, never a shape error.
TEST(EmptyMeshes, EmptyMatricesOfAnyWidthAreEmptyMeshes) {
    const Eigen::MatrixXd V = (Eigen::MatrixXd(3, 3) << 0, 0, 0, 1, 0, 0, 0, 1, 0).finished();
    const Eigen::MatrixXd noV;
    const Eigen::MatrixXi noF;
    EXPECT_EQ(doublearea(V, noF).size(), 0);
    EXPECT_EQ(doublearea(noV, noF).sum(), 0.0);
    EXPECT_EQ(barycenter(V, noF).rows(), 0);
    Eigen::MatrixXd NV;
    Eigen::MatrixXi NF;
    Eigen::VectorXi I, J;
    remove_unreferenced(V, noF, NV, NF, I, J);
    EXPECT_EQ(NV.rows(), 0);
    EXPECT_EQ(NF.rows(), 0);
    EXPECT_EQ(I.size(), 3);
    EXPECT_EQ(winding_number(noV, noF, Eigen::RowVector3d(1, 2, 3)), 0.0);
    Eigen::VectorXd W;
    // Here the empty matrix is the list of query points, so there is no value to return.
    winding_number(V, noF, noV, W);
    EXPECT_EQ(W.size(), 0);
    Eigen::VectorXd D;
    Eigen::MatrixXd C;
    point_mesh_squared_distance(V, noV, noF, D, I, C);
    ASSERT_EQ(D.size(), 3);
    // With no face to measure to, the distance is infinite, but there is still one entry per
    // point.
    EXPECT_TRUE(std::isinf(D(0)));
    point_mesh_squared_distance(noV, V, (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished(), D, I, C);
    EXPECT_EQ(D.size(), 0);
    Eigen::VectorXi L;
    boundary_loop(noF, L);
    EXPECT_EQ(L.size(), 0);
    // Rows with the wrong width still are errors.
    EXPECT_THROW(doublearea(V, Eigen::MatrixXi::Zero(1, 4)), std::invalid_argument);
    // The face list is empty, yet V has three rows of width 2, so its width is checked all the
    // same.
    EXPECT_THROW(winding_number(Eigen::MatrixXd::Zero(3, 2), noF, Eigen::RowVector3d::Zero()), std::invalid_argument);
}

}  // namespace
}  // namespace veltrim::geometry
