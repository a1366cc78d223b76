/*
 * Checks the distance from a point to one triangle, and from many points to a mesh, against worked
 * cases and a slow reference that tries each face. The mesh queries return a squared distance, a
 * face index and a closest point per row, and the tests check that these three agree with each
 * other. Further tests cover equal results under different thread limits, the choice of face on
 * ties, flat triangles, and empty or invalid input.
 */
#include "platform/geometry/point_mesh_squared_distance.h"
#include "platform/geometry/point_triangle_squared_distance.h"

#include "tests/platform/geometry/test_meshes.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <Eigen/Geometry>

#include <cmath>
#include <limits>
#include <random>

namespace veltrim::geometry {
namespace {

// Brute force, by another road: the foot on the plane when it falls inside (barycentric test),
// otherwise the nearest point of the three edges.
double brute_triangle(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                      const Eigen::Vector3d& c) {
    // Projects p on the line through u and v and clamps the parameter to the segment. For u =
    // (0,0,0), v = (1,0,0) and p = (2,0,0), t is 2, clamped to 1, and the result is 1. A segment
    // of zero length takes t = 0, which avoids 0 / 0 and measures to u.
    auto segment = [&](const Eigen::Vector3d& u, const Eigen::Vector3d& v) {
        const Eigen::Vector3d d = v - u;
        const double t = d.squaredNorm() > 0 ? std::clamp((p - u).dot(d) / d.squaredNorm(), 0.0, 1.0) : 0.0;
        return (u + t * d - p).squaredNorm();
    };
    double best = std::min({segment(a, b), segment(b, c), segment(c, a)});
    const Eigen::Vector3d n = (b - a).cross(c - a);
    // The squared normal is the square of twice the area. At or below 1e-20 its direction is
    // mostly rounding noise, so the distance to the edges stands alone.
    if (n.squaredNorm() > 1e-20) {
        const Eigen::Vector3d q = p - n * (n.dot(p - a) / n.squaredNorm());
        // Each value has the sign of one barycentric weight of q. When none is negative, q is
        // inside the triangle or on its border and the plane distance counts.
        const double wa = (b - q).cross(c - q).dot(n), wb = (c - q).cross(a - q).dot(n), wc = (a - q).cross(b - q).dot(n);
        if (wa >= 0 && wb >= 0 && wc >= 0)
            best = std::min(best, (q - p).squaredNorm());
    }
    return best;
}

TEST(PointTriangleSquaredDistance, FaceEdgeAndVertexRegions) {
    const Eigen::Vector3d a(0, 0, 0), b(1, 0, 0), c(0, 1, 0);
    struct Case {
        const char* region;
        Eigen::Vector3d p, closest;
        double d2;
    };
    // Each region of the triangle appears with a distance that is easy to check: for edge bc the
    // offset from (1,1,0) to (0.5,0.5,0) gives 0.25 + 0.25 = 0.5, and for vertex c the offset
    // (1,-2,0) gives 1 + 4 = 5.
    const Case cases[] = {
        {"face", {0.25, 0.25, 2.0}, {0.25, 0.25, 0.0}, 4.0},
        {"on the face", {0.2, 0.3, 0.0}, {0.2, 0.3, 0.0}, 0.0},
        {"edge ab", {0.5, -1.0, 1.0}, {0.5, 0.0, 0.0}, 2.0},
        {"edge bc", {1.0, 1.0, 0.0}, {0.5, 0.5, 0.0}, 0.5},
        {"edge ca", {-2.0, 0.5, 0.0}, {0.0, 0.5, 0.0}, 4.0},
        {"vertex a", {-1.0, -1.0, -1.0}, {0.0, 0.0, 0.0}, 3.0},
        {"vertex b", {2.0, -1.0, 0.0}, {1.0, 0.0, 0.0}, 2.0},
        {"vertex c", {-1.0, 3.0, 0.0}, {0.0, 1.0, 0.0}, 5.0},
    };
    for (const Case& k : cases) {
        Eigen::Vector3d q;
        EXPECT_NEAR(point_triangle_squared_distance(k.p, a, b, c, q), k.d2, 1e-15) << k.region;
        EXPECT_LT((q - k.closest).norm(), 1e-15) << k.region;
        // The triangle's corner order does not matter.
        EXPECT_NEAR(point_triangle_squared_distance(k.p, c, a, b, q), k.d2, 1e-15) << k.region;
    }
}

TEST(PointTriangleSquaredDistance, DegenerateTrianglesGiveNoNaN) {
    Eigen::Vector3d q;
    const Eigen::Vector3d a(0, 0, 0), b(1, 0, 0), c(2, 0, 0);
    // All corners lie on the x axis from 0 to 2. The foot of the point is (1.5,0,0), one unit
    // away.
    EXPECT_DOUBLE_EQ(point_triangle_squared_distance({1.5, 1.0, 0.0}, a, b, c, q), 1.0);   // a segment
    // Here the corner in the middle of the segment comes last, so the longest edge is ab and not
    // ca.
    EXPECT_DOUBLE_EQ(point_triangle_squared_distance({3.0, 0.0, 0.0}, a, c, b, q), 1.0);
    EXPECT_DOUBLE_EQ(point_triangle_squared_distance({0.5, 0.0, 2.0}, a, a, b, q), 4.0);   // two corners equal
    const Eigen::Vector3d s(1, 1, 1);
    EXPECT_DOUBLE_EQ(point_triangle_squared_distance({1.0, 1.0, 3.0}, s, s, s, q), 4.0);   // a point
    EXPECT_TRUE(q.isApprox(s));
}

// A bumpy sheet and a soup of random triangles (some needles and slivers), against brute force.
TEST(PointMeshSquaredDistance, MatchesBruteForceOnRandomMeshes) {
    // The fixed seed repeats the engine's sequence on each run, so a failing point can be found
    // again.
    std::mt19937 rng(7);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Eigen::MatrixXd sheetV;
    Eigen::MatrixXi sheetF;
    testing::grid(12, sheetV, sheetF);
    for (int i = 0; i < sheetV.rows(); ++i)
        sheetV(i, 2) = 0.3 * std::sin(sheetV(i, 0)) * std::cos(0.7 * sheetV(i, 1));
    Eigen::MatrixXd soupV(600, 3);
    Eigen::MatrixXi soupF(200, 3);
    for (int f = 0; f < 200; ++f) {
        const Eigen::RowVector3d a(5 * u(rng), 5 * u(rng), 5 * u(rng));
        soupV.row(3 * f) = a;
        soupV.row(3 * f + 1) = a + Eigen::RowVector3d(u(rng), u(rng), u(rng));
        const Eigen::RowVector3d step(u(rng), u(rng), u(rng));
        // The test for 10 comes first, so face 70 is collinear although 7 divides it too. Faces
        // such as 7 and 14 get a third corner about 1e-6 from the first. They are thin, but mostly
        // still above the area limit in brute_triangle.
        if (f % 10 == 0)
            soupV.row(3 * f + 2) = 0.5 * (soupV.row(3 * f + 1) + a);  // collinear
        else
            soupV.row(3 * f + 2) = a + step * (f % 7 == 0 ? 1e-6 : 1.0);  // slivers among them
        soupF.row(f) << 3 * f, 3 * f + 1, 3 * f + 2;
    }
    struct Case {
        Eigen::MatrixXd V;
        Eigen::MatrixXi F;
        Eigen::RowVector3d centre, half;  // box of the query points
    };
    // The sheet covers 0 to 11 in x and y and its query box runs from -2.5 to 13.5, so points
    // beyond the border are tested as well as points above and below.
    const Case cases[] = {{sheetV, sheetF, {5.5, 5.5, 0.0}, {8.0, 8.0, 3.0}},
                          {soupV, soupF, {0.0, 0.0, 0.0}, {8.0, 8.0, 8.0}}};
    for (const Case& k : cases) {
        const Eigen::MatrixXd& V = k.V;
        const Eigen::MatrixXi& F = k.F;
        Eigen::MatrixXd P(3000, 3);
        for (int i = 0; i < P.rows(); ++i)
            P.row(i) = k.centre + Eigen::RowVector3d(u(rng), u(rng), u(rng)).cwiseProduct(k.half);
        Eigen::VectorXd D;
        Eigen::VectorXi I;
        Eigen::MatrixXd C;
        point_mesh_squared_distance(P, V, F, D, I, C);
        ASSERT_EQ(D.size(), P.rows());
        for (int i = 0; i < P.rows(); ++i) {
            const Eigen::Vector3d p = P.row(i);
            double best = std::numeric_limits<double>::infinity();
            for (int f = 0; f < F.rows(); ++f)
                best = std::min(best, brute_triangle(p, V.row(F(f, 0)), V.row(F(f, 1)), V.row(F(f, 2))));
            // The tolerance is absolute near the surface and grows with the squared distance
            // farther out.
            ASSERT_NEAR(D(i), best, 1e-12 * (1.0 + best)) << "point " << i;
            // The index is used as a row of F below, so a value of -1 must end the test here.
            ASSERT_GE(I(i), 0);
            const Eigen::Vector3d c = C.row(i);
            EXPECT_NEAR((c - p).squaredNorm(), D(i), 1e-12 * (1.0 + best));
            // The closest point lies on the face that was named.
            EXPECT_NEAR(brute_triangle(c, V.row(F(I(i), 0)), V.row(F(I(i), 1)), V.row(F(I(i), 2))), 0.0, 1e-20);
        }
    }
}

TEST(PointMeshSquaredDistance, OneThreadAndManyAgreeExactly) {
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    testing::grid(40, V, F);
    for (int i = 0; i < V.rows(); ++i)
        V(i, 2) = std::sin(0.3 * V(i, 0) + 0.2 * V(i, 1));
    // Eigen draws from -1 to 1, so the points fill a cube from -25 to 25 and many lie far from the
    // sheet, which covers 0 to 39 in x and y.
    const Eigen::MatrixXd P = Eigen::MatrixXd::Random(20000, 3) * 25.0;
    Eigen::VectorXd D1, D8;
    Eigen::VectorXi I1, I8;
    Eigen::MatrixXd C1, C8;
    // One tree serves both runs, so the thread limit affects the queries and not the build.
    const AABB tree(V, F);
    {
        // The limit lasts as long as this object. TBB applies the smallest of the limits in force,
        // so without the braces the limit of 1 would also hold for the second run.
        tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
        point_mesh_squared_distance(tree, P, D1, I1, C1);
    }
    {
        tbb::global_control many(tbb::global_control::max_allowed_parallelism, 8);
        point_mesh_squared_distance(tree, P, D8, I8, C8);
    }
    // Exact equality requires that no result depends on how the points are divided among threads.
    EXPECT_EQ(D1, D8);
    EXPECT_EQ(I1, I8);
    EXPECT_EQ(C1, C8);
}

TEST(PointMeshSquaredDistance, EqualDistancesNameTheLowestFace) {
    // Two triangles sharing the edge (1,0,0)-(0,1,0); the point lies above its middle.
    const Eigen::MatrixXd V = (Eigen::MatrixXd(4, 3) << 0, 0, 0, 1, 0, 0, 0, 1, 0, 1, 1, 0).finished();
    Eigen::MatrixXi F = (Eigen::MatrixXi(2, 3) << 0, 1, 2, 1, 3, 2).finished();
    const Eigen::MatrixXd P = (Eigen::MatrixXd(1, 3) << 0.5, 0.5, 1.0).finished();
    Eigen::VectorXd D;
    Eigen::VectorXi I;
    Eigen::MatrixXd C;
    point_mesh_squared_distance(P, V, F, D, I, C);
    EXPECT_EQ(D(0), 1.0);
    EXPECT_EQ(I(0), 0);
    // The swap exchanges the numbers of the two triangles while the geometry stays the same. The
    // answer must still be 0, so the tie is decided by index and not by position or visiting
    // order.
    F.row(0).swap(F.row(1));
    point_mesh_squared_distance(P, V, F, D, I, C);
    EXPECT_EQ(I(0), 0);
}

TEST(PointMeshSquaredDistance, NoTrianglesAndBadInput) {
    const Eigen::MatrixXd P = Eigen::MatrixXd::Zero(2, 3);
    Eigen::VectorXd D;
    Eigen::VectorXi I;
    Eigen::MatrixXd C;
    point_mesh_squared_distance(P, Eigen::MatrixXd(0, 3), Eigen::MatrixXi(0, 3), D, I, C);
    // Without faces each point gets an infinite distance, the index -1, which is no valid row, and
    // NaN for the closest point.
    EXPECT_TRUE(std::isinf(D(0)) && D(0) > 0);
    EXPECT_EQ(I(1), -1);
    EXPECT_TRUE(C.array().isNaN().all());
    const Eigen::MatrixXd V = Eigen::MatrixXd::Zero(3, 3);
    EXPECT_THROW(point_mesh_squared_distance(P, V, (Eigen::MatrixXi(1, 3) << 0, 1, 3).finished(), D, I, C),
                 std::invalid_argument);
    Eigen::MatrixXd Vnan = V;
    Vnan(1, 1) = std::nan("");
    // Comparisons with NaN are false, so bounding boxes over such a vertex would have no usable
    // order. The constructor has to refuse it.
    EXPECT_THROW(AABB(Vnan, (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished()), std::invalid_argument);
    // The width of the query points is checked even though the mesh has no faces.
    EXPECT_THROW(point_mesh_squared_distance(Eigen::MatrixXd::Zero(2, 2), V, Eigen::MatrixXi(0, 3), D, I, C),
                 std::invalid_argument);
}

}  // namespace
}  // namespace veltrim::geometry
