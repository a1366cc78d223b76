#include "detect/DepthCorrection.h"
#include "tests/detect/DetectFixture.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

using namespace veltrim;

namespace {

// Trial tables of one marker at loc whose fits stay where they start (no xy move), with energies e.
DepthTrials Table(const Eigen::RowVector4d& loc, int K, double gap, const std::vector<double>& e) {
    const int t = 2 * K + 1;
    EXPECT_EQ(static_cast<int>(e.size()), t);
    DepthTrials tr;
    tr.x = Eigen::MatrixXd::Constant(1, t, loc(0));
    tr.y = Eigen::MatrixXd::Constant(1, t, loc(1));
    tr.r = Eigen::MatrixXd::Constant(1, t, loc(3));
    tr.z.resize(1, t);
    tr.energy.resize(1, t);
    const Eigen::VectorXd o = DepthOffsets(K, gap);
    for (int j = 0; j < t; ++j) {
        tr.z(0, j) = loc(2) + o(j);
        tr.energy(0, j) = e[static_cast<std::size_t>(j)];
    }
    return tr;
}

DepthPassSettings Settings(int K, double gap) {
    DepthPassSettings s;
    s.frame = 3;
    s.trialNum = K;
    s.gap = gap;
    return s;
}

std::vector<double> Scaled(std::vector<double> v, double k) {
    for (double& x : v) x *= k;
    return v;
}

const Eigen::RowVector4d kLoc(10.0, 20.0, 5.0, 4.0);
const Eigen::VectorXd kEnergy = Eigen::VectorXd::Constant(1, -0.05);

// K = 4: the smoothed minimum lies at trial 4 with one second difference above 0.005 in its window
// (trial 4); the raw energies are lower at trial 3.
const std::vector<double> kOneBump = {-0.0625, -0.03125, -0.03125, -0.125, -0.09375, -0.0625, -0.09375, -0.0625, -0.0625};

}  // namespace

TEST(DepthCorrection, Offsets) {
    const Eigen::VectorXd o = DepthOffsets(2, 0.2);
    ASSERT_EQ(o.size(), 5);
    EXPECT_EQ(o(0), -2 * 0.2);
    EXPECT_EQ(o(2), 0.0);
    EXPECT_EQ(o(4), 2 * 0.2);
    EXPECT_EQ(DepthOffsets(0, 0.0).size(), 1);
}

TEST(DepthCorrection, OneLargeSecondDifferenceIsFineAndTheRawWalkMovesTheDepth) {
    DepthTrials tr = Table(kLoc, 4, 0.25, kOneBump);
    const DepthPassResult r = ChooseDepths(tr, kLoc, kEnergy, Settings(4, 0.25));
    EXPECT_EQ(r.status[0], kDepthFine);
    EXPECT_TRUE(r.valid[0]);
    EXPECT_TRUE(r.ok);
    // Smoothed best 4, then the raw energy of trial 3 (-0.125) is lower: z = 5 + (3 - 4) 0.25.
    EXPECT_EQ(r.loc.row(0), Eigen::RowVector4d(10.0, 20.0, 4.75, 4.0));
    EXPECT_EQ(r.energy(0), -0.125);
}

TEST(DepthCorrection, TwoLargeSecondDifferencesMarkTheMarkerInvalid) {
    test::LogCapture log;
    DepthTrials tr = Table(kLoc, 4, 0.25, Scaled(kOneBump, 2.0));  // differences double: four above 0.005
    const DepthPassResult r = ChooseDepths(tr, kLoc, kEnergy, Settings(4, 0.25));
    EXPECT_EQ(r.status[0], kDepthAbnormalCurve);
    EXPECT_FALSE(r.valid[0]);
    EXPECT_TRUE(r.ok);  // status 3 does not fail the pass
    EXPECT_EQ(r.loc(0, 2), 4.75);  // the marker still moves
    const auto lines = log.lines();
    EXPECT_EQ(test::LogCapture::count(lines, spdlog::level::debug,
                                      "> [note] Abnormal second derivative: Frame 3, Marker index 0 at [10.00, 20.00, 5.00]."),
              1);
}

TEST(DepthCorrection, MinimumAtTheFirstTrialExceedsTheRange) {
    test::LogCapture log;
    // A gentle ramp: the smoothed minimum is trial 0, the second differences stay small.
    std::vector<double> ramp;
    for (int j = 0; j < 7; ++j) ramp.push_back(-0.05 + 0.01 * j);
    DepthTrials tr = Table(kLoc, 3, 0.2, ramp);
    const DepthPassResult r = ChooseDepths(tr, kLoc, kEnergy, Settings(3, 0.2));
    EXPECT_EQ(r.status[0], kDepthRangeExceeded);
    EXPECT_TRUE(r.valid[0]);
    EXPECT_FALSE(r.ok);
    EXPECT_NEAR(r.loc(0, 2), 5.0 - 3 * 0.2, 1e-12);
    EXPECT_EQ(r.energy(0), -0.05);
    const auto lines = log.lines();
    EXPECT_EQ(test::LogCapture::count(lines, spdlog::level::warn,
                                      "> [warning] Exceed search range limit: Frame 3, Marker index 0 at [10.00, 20.00, 5.00]."),
              1);
}

TEST(DepthCorrection, MinimumAtTheLastButOneTrialIsInRange) {
    // Smoothed trials 7 and 8 are equal; the first wins, so the best is 2K - 1 and not the edge.
    const std::vector<double> e = Scaled({-0.25, -0.25, -0.5, -0.25, -0.25, 0.0, -0.25, -0.375, -0.375}, 0.125);
    DepthTrials tr = Table(kLoc, 4, 0.1, e);
    const DepthPassResult r = ChooseDepths(tr, kLoc, kEnergy, Settings(4, 0.1));
    EXPECT_EQ(r.status[0], kDepthFine);
    EXPECT_TRUE(r.ok);
    EXPECT_NEAR(r.loc(0, 2), 5.0 + 3 * 0.1, 1e-12);  // trial 7
}

TEST(DepthCorrection, NoValidEnergyKeepsTheMarker) {
    test::LogCapture log;
    // Invalid trials (1.0) never count, and neither do trials that moved too far in xy (they become 1.2).
    DepthTrials invalid = Table(kLoc, 1, 0.2, {1.0, 1.0, 1.0});
    DepthPassResult r = ChooseDepths(invalid, kLoc, kEnergy, Settings(1, 0.2));
    EXPECT_EQ(r.status[0], kDepthNoValidEnergy);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.loc.row(0), kLoc);
    EXPECT_EQ(r.energy(0), -0.05);

    DepthTrials moved = Table(kLoc, 1, 0.2, {-0.3, -0.4, -0.3});
    moved.x.setConstant(10.0 + 4.01);  // farther than maxXYDisplacement 4
    r = ChooseDepths(moved, kLoc, kEnergy, Settings(1, 0.2));
    EXPECT_EQ(r.status[0], kDepthNoValidEnergy);
    EXPECT_EQ(moved.energy, Eigen::MatrixXd::Constant(1, 3, 1.2));
    const auto lines = log.lines();
    EXPECT_EQ(test::LogCapture::count(
                  lines, spdlog::level::warn,
                  "> [warning] No valid energy. Too close to the boundary or other failures: Frame 3, Marker index 0 at "
                  "[10.00, 20.00, 5.00]."),
              2);
}

TEST(DepthCorrection, SingleTrialIsClampedAndHasNoRangeTest) {
    struct Case {
        double e;
        int status;
        double energy;
    };
    for (const Case c : {Case{-0.3, kDepthFine, -0.3}, Case{-1.5, kDepthFine, -1.5}, Case{1.0, kDepthNoValidEnergy, -0.05}}) {
        DepthTrials tr = Table(kLoc, 0, 0.0, {c.e});
        tr.x(0, 0) = 10.5;  // the refit moved the centre
        const DepthPassResult r = ChooseDepths(tr, kLoc, kEnergy, Settings(0, 0.0));
        EXPECT_EQ(r.status[0], c.status) << c.e;
        EXPECT_EQ(r.energy(0), c.energy) << c.e;
        EXPECT_EQ(r.loc(0, 0), c.status == kDepthFine ? 10.5 : 10.0) << c.e;
    }
}

TEST(DepthCorrection, TrialsOnTheModel) {
    const bspline& b = test::OneMarkerSpline();
    Eigen::MatrixXd loc(2, 4);
    loc << 20.2, 19.7, 4.2, 4.0,  // the marker's base is slice 5
        2.0, 20.0, 5.0, 3.0;     // too close to the border: every trial is invalid
    const Eigen::VectorXd energy = Eigen::VectorXd::Constant(2, -0.2);
    DepthPassSettings s = Settings(20, 0.2);
    s.frame = 0;
    const DepthPassResult r = DepthCorrectionPass(b, loc, energy, s);
    EXPECT_NE(r.status[0], kDepthNoValidEnergy);
    EXPECT_NE(r.status[0], kDepthRangeExceeded);
    EXPECT_NEAR(r.loc(0, 2), 5.0, 0.5);
    EXPECT_NEAR(r.loc(0, 0), 20.3, 0.2);
    EXPECT_LT(r.energy(0), -0.3);
    EXPECT_EQ(r.status[1], kDepthNoValidEnergy);
    EXPECT_EQ(r.loc.row(1), loc.row(1));
    EXPECT_FALSE(r.ok);
}

TEST(DepthCorrection, MinimiserFailuresCountAsEnergyOne) {
    test::LogCapture log;
    const bspline& b = test::OneMarkerSpline();
    Eigen::MatrixXd loc(1, 4);
    loc << 20.2, 19.7, 4.2, 4.0;
    DepthPassSettings s = Settings(2, 0.2);
    s.epsilon = -1.0;  // refused by the minimiser
    DepthPassResult r;
    ASSERT_NO_THROW(r = DepthCorrectionPass(b, loc, Eigen::VectorXd::Constant(1, -0.2), s));
    EXPECT_EQ(r.status[0], kDepthNoValidEnergy);
    EXPECT_EQ(r.loc.row(0), loc.row(0));
    int warnings = 0;
    for (const auto& l : log.lines())
        warnings += l.level == spdlog::level::warn && l.text.rfind("Depth correction: 5 of 5 trial fits failed", 0) == 0;
    EXPECT_EQ(warnings, 1);
}

TEST(DepthCorrection, NeighbourRepair) {
    test::LogCapture log;
    Eigen::MatrixXd loc(5, 4);
    loc << 0, 0, 2.0, 3,  //
        1, 0, 4.0, 3,     //
        0, 1, 9.0, 3,     // bad
        1, 1, 6.0, 3,     // bad
        5, 5, 7.0, 3;     // bad, in no triangle
    Eigen::MatrixXi F(4, 3);
    F << 0, 1, 2,  //
        1, 3, 2,   //
        2, 3, 9,   // an index that does not exist: ignored
        -1, 3, 0;
    RepairDepthFromNeighbours(loc, F, {true, true, false, false, false});
    EXPECT_DOUBLE_EQ(loc(2, 2), (2.0 + 4.0 + 6.0) / 3);      // neighbours 0, 1, 3
    EXPECT_DOUBLE_EQ(loc(3, 2), (4.0 + loc(2, 2)) / 2);       // neighbours 1 and the repaired 2
    EXPECT_EQ(loc(4, 2), 7.0);
    const auto lines = log.lines();
    EXPECT_EQ(test::LogCapture::count(lines, spdlog::level::warn, "No adjacent marker found for a bad marker. Marker index 4"), 1);

    // Neighbour depths summing to exactly 0 also count as no neighbours; the depth stays.
    Eigen::MatrixXd flat(3, 4);
    flat << 0, 0, 0.0, 3, 1, 0, 0.0, 3, 0, 1, 5.0, 3;
    Eigen::MatrixXi tri(1, 3);
    tri << 0, 1, 2;
    RepairDepthFromNeighbours(flat, tri, {true, true, false});
    EXPECT_EQ(flat(2, 2), 5.0);
}
