#include "platform/geometry/boundary_loop.h"

#include "tests/platform/geometry/test_meshes.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <vector>

namespace veltrim::geometry {
namespace {

// Equal as cycles: same vertices in the same cyclic order, any starting point.
bool same_cycle(const std::vector<int>& a, std::vector<int> b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t r = 0; r < b.size(); ++r) {
        if (a == b)
            return true;
        std::rotate(b.begin(), b.begin() + 1, b.end());
    }
    return a.empty();
}

// 4 x 4 vertices (vertex i + 4 j at (i, j)), the 3 x 3 cells without the middle one.
Eigen::MatrixXi square_with_hole() {
    Eigen::MatrixXd V;
    Eigen::MatrixXi G;
    testing::grid(4, V, G);
    Eigen::MatrixXi F(16, 3);
    int r = 0;
    for (int f = 0; f < G.rows(); ++f)
        if (f / 2 != 4)  // cell (1, 1)
            F.row(r++) = G.row(f);
    return F;
}

TEST(BoundaryLoop, SquareWithHoleHasOuterAndInnerLoop) {
    std::vector<std::vector<int>> loops;
    boundary_loop(square_with_hole(), loops);
    ASSERT_EQ(loops.size(), 2u);
    // Counter-clockwise triangles: the outer rim counter-clockwise, the hole's rim clockwise.
    EXPECT_TRUE(same_cycle(loops[0], {0, 1, 2, 3, 7, 11, 15, 14, 13, 12, 8, 4}));
    EXPECT_TRUE(same_cycle(loops[1], {5, 9, 10, 6}));
    // The first boundary edge in F is (0, 1) of the first triangle.
    EXPECT_EQ(loops[0].front(), 0);

    Eigen::VectorXi L;
    boundary_loop(square_with_hole(), L);
    EXPECT_EQ(std::vector<int>(L.data(), L.data() + L.size()), loops[0]);
}

TEST(BoundaryLoop, StartsAtTheFirstBoundaryEdgeOfF) {
    Eigen::VectorXi L;
    boundary_loop((Eigen::MatrixXi(1, 3) << 2, 0, 1).finished(), L);
    EXPECT_EQ(std::vector<int>(L.data(), L.data() + L.size()), (std::vector<int>{2, 0, 1}));
}

TEST(BoundaryLoop, ClosedOrEmptyMeshHasNone) {
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    testing::cube(0, 1, V, F);
    std::vector<std::vector<int>> loops{{1}};
    boundary_loop(F, loops);
    EXPECT_TRUE(loops.empty());
    Eigen::VectorXi L = Eigen::VectorXi::Ones(3);
    boundary_loop(Eigen::MatrixXi(0, 3), L);
    EXPECT_EQ(L.size(), 0);
}

TEST(BoundaryLoop, LongestOfSeveralComponentsFirstOnTies) {
    // A single triangle (3 rim vertices) before a 3 x 3 grid (8 rim vertices), then a second triangle.
    Eigen::MatrixXd V;
    Eigen::MatrixXi G;
    testing::grid(3, V, G);
    Eigen::MatrixXi F(G.rows() + 2, 3);
    F.row(0) << 20, 21, 22;
    F.middleRows(1, G.rows()) = G;
    F.row(G.rows() + 1) << 30, 31, 32;
    Eigen::VectorXi L;
    boundary_loop(F, L);
    EXPECT_EQ(L.size(), 8);
    F.middleRows(1, G.rows()).setConstant(40);  // collapsed triangles bound nothing
    boundary_loop(F, L);
    EXPECT_EQ(std::vector<int>(L.data(), L.data() + L.size()), (std::vector<int>{20, 21, 22}));
}

TEST(BoundaryLoop, PinchedVertexBelongsToBothLoops) {
    const Eigen::MatrixXi F = (Eigen::MatrixXi(2, 3) << 0, 1, 2, 0, 3, 4).finished();
    std::vector<std::vector<int>> loops;
    boundary_loop(F, loops);
    ASSERT_EQ(loops.size(), 2u);
    EXPECT_EQ(loops[0], (std::vector<int>{0, 1, 2}));
    EXPECT_EQ(loops[1], (std::vector<int>{0, 3, 4}));
}

TEST(BoundaryLoop, InconsistentOrientationStillGivesOneClosedLoop) {
    // Both triangles run 0 -> 1 along their shared edge.
    const Eigen::MatrixXi F = (Eigen::MatrixXi(2, 3) << 0, 1, 2, 0, 1, 3).finished();
    std::vector<std::vector<int>> loops;
    boundary_loop(F, loops);
    ASSERT_EQ(loops.size(), 1u);
    EXPECT_TRUE(same_cycle(loops[0], {1, 2, 0, 3}));
}

TEST(BoundaryLoop, LargeIndicesNeedNoVertexTable) {
    Eigen::VectorXi L;
    boundary_loop((Eigen::MatrixXi(1, 3) << 2000000000, 5, 2100000000).finished(), L);
    EXPECT_EQ(std::vector<int>(L.data(), L.data() + L.size()), (std::vector<int>{2000000000, 5, 2100000000}));
}

TEST(BoundaryLoop, RejectsNegativeIndexAndWrongShape) {
    Eigen::VectorXi L;
    EXPECT_THROW(boundary_loop((Eigen::MatrixXi(1, 3) << 0, -1, 2).finished(), L), std::invalid_argument);
    EXPECT_THROW(boundary_loop(Eigen::MatrixXi::Zero(2, 4), L), std::invalid_argument);
}

}  // namespace
}  // namespace veltrim::geometry
