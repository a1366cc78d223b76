// The ICP class: the greedy x-y matching (against the plain scan), the Kabsch fit and the iteration
// with its standard-output lines, stopping rule and refusals.
#include "track/ICP.h"
#include "tests/track/GreedyMatchReference.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <numeric>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace veltrim {
namespace {

// Splits at newlines; std::getline drops the terminator, so text ending in a newline gives no
// extra empty line, while an empty line in the middle is kept and would show up in a comparison.
std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream s(text);
    for (std::string l; std::getline(s, l);) out.push_back(l);
    return out;
}

// Builds the 3 x N layout the ICP class takes, one point per column.
Eigen::MatrixXd Points(std::initializer_list<std::array<double, 3>> pts) {
    Eigen::MatrixXd P(3, static_cast<Eigen::Index>(pts.size()));
    Eigen::Index j = 0;
    for (const auto& p : pts) P.col(j++) << p[0], p[1], p[2];
    return P;
}

// The plain x-y rule on cases worked out by hand: sources are served in column order and each
// takes its nearest target that is still free, so an earlier source can push a later one to a
// farther target.
TEST(IcpMatch, GreedyInColumnOrderLowestIndexOnTiesAndZIgnored) {
    ICP icp;
    Eigen::VectorXi idx;
    Eigen::VectorXd d2;
    // Source 0 lies midway between targets 1 and 2 (tie: 1 wins); source 1 is nearest to target 1,
    // which is taken, so it gets target 2; source 2 is far above target 0 in z but on it in x-y.
    const Eigen::MatrixXd target = Points({{0, 0, 1}, {10, 0, 1}, {12, 0, 1}});
    // Squared x-y distances: source 0 has 1 to both target 1 and target 2; source 1 has 0.04 to
    // target 1, which is taken, then 3.24 to target 2 against 104.04 to target 0; source 2 has
    // 0.25 to target 0, its 39 units of z left out.
    const Eigen::MatrixXd source = Points({{11, 0, 1}, {10.2, 0, -3}, {0.5, 0, 40}});
    icp.MatchPoints(source, target, idx, d2);
    EXPECT_EQ(idx, Eigen::Vector3i(1, 2, 0));
    EXPECT_EQ(d2(0), 1.0);
    EXPECT_NEAR(d2(1), 1.8 * 1.8, 1e-12);
    EXPECT_EQ(d2(2), 0.25);

    // Fewer targets than sources: the last source finds none.
    icp.MatchPoints(source, target.leftCols(2), idx, d2);
    // With target 2 gone, source 1 falls back to target 0 although it is 10.2 away: the matching
    // has no distance limit. A source left without a target is marked by index -1 and the largest
    // double, so callers must check the index before using it as a column.
    EXPECT_EQ(idx, Eigen::Vector3i(1, 0, -1));
    EXPECT_EQ(d2(2), std::numeric_limits<double>::max());
}

// Point sets on which the fast matching must give the plain scan's result exactly.
struct MatchCase {
    const char* name;
    // Fills the source first and the target second, the same order as the MatchPoints arguments.
    std::function<void(std::mt19937&, Eigen::MatrixXd&, Eigen::MatrixXd&)> make;
};

// Draws n points from the given x-y rectangle, with z spread over [-5, 5). Equal bounds are
// allowed and give a constant coordinate, which the collinear case uses for y = 7.
Eigen::MatrixXd Uniform(std::mt19937& rng, int n, double x0, double x1, double y0, double y1) {
    std::uniform_real_distribution<double> ux(x0, x1), uy(y0, y1), uz(-5, 5);
    Eigen::MatrixXd P(3, n);
    for (int j = 0; j < n; ++j) P.col(j) << ux(rng), uy(rng), uz(rng);
    return P;
}

// Runs the class and the plain scan on the same points and demands identical indices and bit-equal
// distances, with no tolerance. The cases aim at what a spatial shortcut gets wrong most easily:
// ties, empty regions, degenerate extents, used-up neighbourhoods and values that do not compare.
TEST(IcpMatch, FastMatchingEqualsThePlainScan) {
    const std::vector<MatchCase> cases = {
        {"uniform", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             s = Uniform(r, 700, 0, 100, 0, 60);
             t = Uniform(r, 900, 0, 100, 0, 60);
         }},
        {"integer grid, half-integer and integer sources (ties everywhere)",
         [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             t.resize(3, 1600);
             // Integer division makes a 40 x 40 grid. A source such as (0.5, 0.5) is at squared
             // distance 0.5 from four targets at once, and these numbers are exact in binary, so
             // the ties are real and only the index order decides them.
             for (int j = 0; j < 1600; ++j) t.col(j) << j % 40, j / 40, 0;
             std::uniform_int_distribution<int> u(0, 78);
             s.resize(3, 1200);
             for (int j = 0; j < 1200; ++j) s.col(j) << u(r) * 0.5, u(r) * 0.5, 3;
         }},
        {"duplicated targets", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             const Eigen::MatrixXd base = Uniform(r, 200, 0, 30, 0, 30);
             t.resize(3, 800);
             // Each position occurs four times, at indices k, k + 200, k + 400 and k + 600.
             // Several sources may therefore settle on the same spot, and the copies must be used
             // up from the lowest index.
             for (int k = 0; k < 4; ++k) t.middleCols(200 * k, 200) = base;
             s = Uniform(r, 700, 0, 30, 0, 30);
         }},
        {"sources far outside the targets", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             t = Uniform(r, 500, 0, 50, 0, 50);
             s.resize(3, 400);
             // The two blocks are set side by side: 200 sources well away from every target, then
             // 200 among them. The far ones come first in column order and so take border targets
             // before the near ones choose.
             s << Uniform(r, 200, 200, 400, -300, -100), Uniform(r, 200, 10, 40, 10, 40);
         }},
        {"more sources than targets", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             t = Uniform(r, 300, 0, 50, 0, 50);
             // 450 sources compete for 300 targets, so at least 150 must end without one and the
             // search has to report that correctly once everything is taken.
             s = Uniform(r, 450, 0, 50, 0, 50);
         }},
        {"non-finite targets and sources", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             t = Uniform(r, 400, 0, 50, 0, 50);
             s = Uniform(r, 300, 0, 50, 0, 50);
             const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
             // Every seventh target gets one bad value, in x for even j and in y for odd j:
             // infinity where j is a multiple of 3, NaN elsewhere. That spoils 58 of 400 targets
             // and still leaves 342 finite ones for the 300 sources.
             for (int j = 0; j < 400; j += 7) t(j % 2, j) = j % 3 ? nan : inf;
             for (int j = 0; j < 300; j += 29) s(0, j) = nan;
         }},
        {"two tight clusters far apart", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             t.resize(3, 600);
             // The targets fill two squares 0.01 wide at opposite ends of a 1000 x 500 extent, so
             // a search structure sized from the overall extent finds almost all of its space
             // empty and the rest crowded.
             t << Uniform(r, 300, 0, 0.01, 0, 0.01), Uniform(r, 300, 1000, 1000.01, 500, 500.01);
             s = Uniform(r, 500, -10, 1010, -10, 510);
         }},
        {"collinear targets", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             // All targets share y = 7, which leaves their extent in y with zero height.
             t = Uniform(r, 500, 0, 100, 7, 7);
             s = Uniform(r, 400, 0, 100, 0, 14);
         }},
        {"far from the origin", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             // Near 1e7 neighbouring doubles are about 2e-9 apart, but near its square, 1e14,
             // about 0.016. Distances must come from coordinate differences; expanding the square
             // would change the result.
             t = Uniform(r, 500, 1e7, 1e7 + 80, -3e6, -3e6 + 80);
             s = Uniform(r, 450, 1e7, 1e7 + 80, -3e6, -3e6 + 80);
         }},
        {"rotated lattice with jittered markers", [](std::mt19937& r, Eigen::MatrixXd& s, Eigen::MatrixXd& t) {
             t = test::TriangularLattice(40, 40, 9.0);
             std::normal_distribution<double> jitter(0, 1.5);
             const Eigen::Matrix3d R = Eigen::AngleAxisd(0.07, Eigen::Vector3d::UnitZ()).toRotationMatrix();
             s.resize(3, 1000);
             for (int j = 0; j < 1000; ++j)
                 s.col(j) = R * t.col((j * 37) % 1600) + Eigen::Vector3d(3 + jitter(r), -2 + jitter(r), 4);
         }},
    };
    ICP icp;
    for (const MatchCase& c : cases) {
        // Every case restarts from the same seed, so adding, removing or reordering cases leaves
        // the points of the others as they were.
        std::mt19937 rng(17);
        Eigen::MatrixXd source, target;
        c.make(rng, source, target);
        Eigen::VectorXi fast, plain;
        Eigen::VectorXd fastD, plainD;
        icp.MatchPoints(source, target, fast, fastD);
        test::GreedyMatchReference(source, target, plain, plainD);
        // Checked before the loop, which indexes both results by this size.
        ASSERT_EQ(fast.size(), source.cols()) << c.name;
        // Mismatches are counted so that a broken case reports one number instead of hundreds of
        // failures. Two NaN distances count as equal, since NaN never equals itself.
        int differing = 0;
        for (Eigen::Index i = 0; i < fast.size(); ++i)
            differing += fast(i) != plain(i) || !(fastD(i) == plainD(i) || (std::isnan(fastD(i)) && std::isnan(plainD(i))));
        EXPECT_EQ(differing, 0) << c.name;
    }
}

// The fit maps its first set onto its second, B = R A + T, with columns paired by index. The axis
// is normalized because AngleAxisd needs a unit vector.
TEST(IcpTransform, KabschRecoversARigidMotionAndDoesNotTestForReflections) {
    std::mt19937 rng(3);
    // The z spread keeps the points out of a common plane. In a flat set a rotation and its
    // mirrored twin would fit equally well, and neither R nor the determinant below would be
    // settled.
    const Eigen::MatrixXd A = Uniform(rng, 40, -20, 20, -20, 20);
    const Eigen::Matrix3d R0 = Eigen::AngleAxisd(0.4, Eigen::Vector3d(1, 2, 3).normalized()).toRotationMatrix();
    const Eigen::Vector3d T0(5, -7, 2.5);
    const Eigen::MatrixXd B = (R0 * A).colwise() + T0;
    ICP icp;
    Eigen::Matrix3d R;
    Eigen::Vector3d T;
    icp.CalcTransMat(A, B, R, T);
    EXPECT_LT((R - R0).norm(), 1e-12);
    EXPECT_LT((T - T0).norm(), 1e-11);

    // A mirror image is fitted by the mirror itself.
    const Eigen::MatrixXd mirrored = Eigen::Vector3d(1, 1, -1).asDiagonal() * A;
    icp.CalcTransMat(A, mirrored, R, T);
    // A determinant of -1 shows that the fit does not force a proper rotation. Code that uses the
    // result cannot take R for a rotation when the pairs are mirrored.
    EXPECT_NEAR(R.determinant(), -1.0, 1e-12);
    EXPECT_LT((R - Eigen::Matrix3d(Eigen::Vector3d(1, 1, -1).asDiagonal())).norm(), 1e-12);

    // No points: the identity.
    icp.CalcTransMat(Eigen::MatrixXd(3, 0), Eigen::MatrixXd(3, 0), R, T);
    EXPECT_EQ(R, Eigen::Matrix3d::Identity());
    EXPECT_EQ(T, Eigen::Vector3d::Zero());
}

TEST(IcpRun, MarkersOnTheLatticeMatchWithZeroErrorAndStopAfterTheSecondIteration) {
    const Eigen::MatrixXd lattice = test::TriangularLattice(6, 7, 10.0);
    // 30 of the 42 points, shuffled, all at slice 5.
    std::vector<int> pick(42);
    std::iota(pick.begin(), pick.end(), 0);
    // The permutation for a given seed may differ between standard libraries; the test holds for
    // any of them because it compares with pick itself.
    std::shuffle(pick.begin(), pick.end(), std::mt19937(9));
    pick.resize(30);
    Eigen::MatrixXd markers(3, 30);
    for (int j = 0; j < 30; ++j) markers.col(j) << lattice(0, pick[j]), lattice(1, pick[j]), 5.0;

    ICP icp;
    Eigen::Matrix3d R;
    Eigen::Vector3d T;
    Eigen::VectorXi idx;
    testing::internal::CaptureStdout();
    const double err = icp.RunICP(markers, lattice, R, T, idx);
    const std::vector<std::string> out = Lines(testing::internal::GetCapturedStdout());
    EXPECT_LT(err, 1e-12);  // the second matching sees the first step's rounding only
    // The printed error covers x and y only: the markers start 4 units away in z, yet iteration 0
    // reports zero. A zero error does not end the run at once; one more iteration is made and
    // printed.
    EXPECT_EQ(out, (std::vector<std::string>{"====== ICP ======", "iter = 0   RMSE = 0.000000",
                                             "iter = 1   RMSE = 0.000000", "================="}));
    ASSERT_EQ(idx.size(), 30);
    for (int j = 0; j < 30; ++j) EXPECT_EQ(idx(j), pick[j]);
    EXPECT_LT((R - Eigen::Matrix3d::Identity()).norm(), 1e-12);
    EXPECT_NEAR(T.z(), -4.0, 1e-12);  // the markers' slice onto the pattern's z
}

// Starts from a real misalignment, so the result has to be built up over the iterations. The outer
// two rows and columns of the lattice stay without markers, which gives even the border markers
// wrong neighbours they could be matched to.
TEST(IcpRun, RecoversASmallRotationAndShift) {
    const Eigen::MatrixXd lattice = test::TriangularLattice(12, 12, 10.0);
    // Markers: the inner 8 x 8 points turned by 2 degrees about the lattice centre and shifted.
    const Eigen::Matrix3d R0 = Eigen::AngleAxisd(0.035, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    const Eigen::Vector3d c(55, 47, 1), shift(2.5, -1.5, 6.0);
    std::vector<int> truth;
    Eigen::MatrixXd markers(3, 64);
    for (int i = 0; i < 8; ++i)
        for (int k = 0; k < 8; ++k) {
            // Index of the inner point in the 12-wide lattice: i = k = 0 gives 26 and i = k = 7
            // gives 117.
            const int p = (i + 2) * 12 + k + 2;
            truth.push_back(p);
            markers.col(i * 8 + k) = R0 * (lattice.col(p) - c) + c + shift;
        }
    ICP icp;
    Eigen::Matrix3d R;
    Eigen::Vector3d T;
    Eigen::VectorXi idx;
    testing::internal::CaptureStdout();
    const double err = icp.RunICP(markers, lattice, R, T, idx);
    const std::vector<std::string> out = Lines(testing::internal::GetCapturedStdout());
    EXPECT_LT(err, 1e-6);
    for (int j = 0; j < 64; ++j) EXPECT_EQ(idx(j), truth[static_cast<size_t>(j)]) << j;
    // Applies R and T to the markers as they were passed in, so the returned transform must be the
    // whole motion from start to end and not just the last step.
    const Eigen::MatrixXd moved = (R * markers).colwise() + T;
    for (int j = 0; j < 64; ++j) EXPECT_LT((moved.col(j) - lattice.col(truth[static_cast<size_t>(j)])).norm(), 1e-6);
    // Header, footer and at least two iterations make 4 lines; the upper bound of 52 leaves room
    // for 50 iterations. The lower bound is an ASSERT because out[1] is read below.
    ASSERT_GE(out.size(), 4u);
    EXPECT_LE(out.size(), 52u);
    EXPECT_EQ(out.front(), "====== ICP ======");
    EXPECT_EQ(out.back(), "=================");
    EXPECT_NE(out[1], "iter = 0   RMSE = 0.000000");  // the first matching sees the shift
}

TEST(IcpRun, RefusesSetsItCannotMatch) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const Eigen::MatrixXd lattice = test::TriangularLattice(3, 3, 10.0);
    Eigen::MatrixXd withNaN = lattice.leftCols(4);
    withNaN(1, 2) = nan;
    Eigen::MatrixXd huge = lattice.leftCols(4);
    // Finite by itself, but its square, 1e400, is beyond the double range, so a test of the
    // coordinates for finiteness alone would let it through.
    huge(0, 0) = 1e200;
    struct Case {
        const char* name;
        Eigen::MatrixXd source, target;
    };
    // Each entry breaks one condition. The NaN pattern has 4 points for 2 markers, for instance,
    // so it cannot be refused for its size.
    const std::vector<Case> cases = {
        {"no marker", Eigen::MatrixXd(3, 0), lattice},
        {"no pattern point", lattice.leftCols(3), Eigen::MatrixXd(3, 0)},
        {"fewer pattern points than markers", lattice, lattice.leftCols(8)},
        {"a NaN marker", withNaN, lattice},
        {"a NaN pattern point", lattice.leftCols(2), withNaN},
        {"a value whose square overflows", huge, lattice},
        {"two rows", lattice.topRows(2), lattice.topRows(2)},
    };
    ICP icp;
    for (const Case& c : cases) {
        // Start values that no refusal would write: they tell an R and T that were reset from ones
        // left alone, and show that idx keeps both its size and its content.
        Eigen::Matrix3d R = Eigen::Matrix3d::Constant(7);
        Eigen::Vector3d T = Eigen::Vector3d::Constant(7);
        Eigen::VectorXi idx = Eigen::VectorXi::Constant(2, 42);
        testing::internal::CaptureStdout();
        // A negative result is the only sign of refusal, as a real error cannot be below zero. Not
        // even the header line is printed, and R and T come back as a transform that moves
        // nothing.
        EXPECT_EQ(icp.RunICP(c.source, c.target, R, T, idx), -1.0) << c.name;
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(R, Eigen::Matrix3d::Identity()) << c.name;
        EXPECT_EQ(T, Eigen::Vector3d::Zero()) << c.name;
        EXPECT_EQ(idx, Eigen::VectorXi::Constant(2, 42)) << c.name;
    }
}

}  // namespace
}  // namespace veltrim
