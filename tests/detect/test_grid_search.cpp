#include "detect/Cylinder.h"
#include "detect/GridSearch.h"
#include "detect/MembraneArea.h"
#include "tests/detect/DetectFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <set>
#include <utility>

using namespace veltrim;

namespace {

std::vector<double> ToVector(const Eigen::RowVectorXd& r) { return {r.data(), r.data() + r.size()}; }

}  // namespace

TEST(RadiusArray, StepsOfTheSearch) {
    struct Case {
        double gap;
        std::vector<double> radii;
    };
    const Case cases[] = {
        {1.0, {3, 4, 5, 6}},
        {0.8, {3, 3.8, 4.6, 5.4, 6}},  // 6.2 clamped
        {0.7, {3, 3.7, 4.4, 5.1, 5.8}},  // 6 is not searched
        {2.0, {3, 5, 6}},                // 7 clamped
    };
    for (const Case& c : cases) {
        const std::vector<double> got = ToVector(RadiusArray(3.0, 6.0, c.gap));
        ASSERT_EQ(got.size(), c.radii.size()) << "gap " << c.gap;
        for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.radii[i], 1e-12) << "gap " << c.gap;
    }
    EXPECT_EQ(RadiusArray(6.0, 3.0, 1.0).size(), 0);  // round(-2) radii
}

TEST(GridSearch, PositionsAlongAnAxis) {
    EXPECT_EQ(GridPositionCount(512, 512 / 100.0), 100);
    EXPECT_EQ(GridPositionCount(110, 110 / 100.0), 99);  // floor(110 / 1.1) is 99 in doubles
    EXPECT_EQ(GridPositionCount(100, 1.0), 100);
    EXPECT_EQ(GridPositionCount(0, 1.0), 0);
}

// Up to 512 pixels the first-entry gap is n / 100; larger slices get 4.5, finer than 5.12 (the gap of
// 512 pixels), which missed markers there.
TEST(GridSearch, DefaultGapsBySliceSize) {
    struct Case {
        int n;
        double gap;
    };
    for (const Case c : {Case{101, 1.01}, Case{120, 1.2}, Case{176, 1.76}, Case{300, 3.0}, Case{450, 4.5},
                         Case{512, 5.12}, Case{513, 4.5}, Case{1024, 4.5}, Case{2048, 4.5}, Case{8192, 4.5}})
        EXPECT_DOUBLE_EQ(DefaultGridGap(c.n), c.gap) << c.n << " pixels";
    EXPECT_EQ(kLargeSliceGridGap, 4.5);
}

TEST(GridSearch, WarnsWhenAGapExceedsTheSmallestRadius) {
    EXPECT_EQ(CoarseGridWarning(3.0, 3.0, 3.0), "");  // not strict
    EXPECT_EQ(CoarseGridWarning(1.0, 1.2, 3.0), "");
    for (const auto& [gx, gy] : {std::pair{3.01, 1.0}, std::pair{1.0, 5.12}, std::pair{10.24, 10.24}}) {
        const std::string w = CoarseGridWarning(gx, gy, 3.0);
        EXPECT_NE(w.find("exceed the smallest radius searched (3.00)"), std::string::npos) << w;
        EXPECT_NE(w.find(fmt::format("row {:.2f}, col {:.2f}", gx, gy)), std::string::npos) << w;
    }
    EXPECT_NE(CoarseGridWarning(2.5, 2.5, 2.0), "");
    EXPECT_EQ(CoarseGridWarning(5.12, 5.12, 6.0), "");
}

TEST(GridSearch, RefusesGridsThatCannotBeSearched) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        double gx, gy, gz, rmin, rmax, rgap;
    };
    const Case refused[] = {
        {0, 1, 1, 3, 6, 1},    {1, -1, 1, 3, 6, 1},   {1, 1, 0, 3, 6, 1},  {1, 1, 1, 3, 6, 0},
        {1, 1, 1, 3, 6, -0.5}, {1, 1, 1, 6, 3, 1},    {nan, 1, 1, 3, 6, 1}, {1, 1, 1, 3, nan, 1},
        {1, 1, 1, 3, 6, 1e-9}, {1e-7, 1e-7, 1, 3, 6, 1}, {1e-300, 1, 1, 3, 6, 1},
    };
    for (const Case& c : refused)
        EXPECT_FALSE(GridSearchRefusal(c.gx, c.gy, c.gz, c.rmin, c.rmax, c.rgap, 100, 100, 20).empty())
            << c.gx << " " << c.gy << " " << c.gz << " " << c.rmin << " " << c.rmax << " " << c.rgap;
    EXPECT_EQ(GridSearchRefusal(1, 1, 1, 3, 6, 1, 100, 100, 20), "");
    EXPECT_EQ(GridSearchRefusal(5.12, 5.12, 1, 3, 6, 0.7, 512, 512, 60), "");
    EXPECT_EQ(GridSearchRefusal(1, 1, 1, 3, 6, 1, 0, 0, 0), "");  // nothing to search is no error
}

TEST(GridSearch, EnumeratesValidPointsInNestingOrder) {
    bspline b;  // only the sample counts matter to the validity test
    b.Nx = 12;
    b.Ny = 11;
    b.Nz = 5;
    const image_t img;  // unused with the membrane check skipped
    const Eigen::RowVectorXd radii = RadiusArray(2.0, 3.0, 1.0);
    const Eigen::MatrixXd s = EnumerateGridSamples(img, b, 1.5, 1.0, 0.5, radii, true, 0.0);

    std::vector<std::array<double, 4>> want;
    for (int ix = 0; ix < 8; ++ix)      // floor(12 / 1.5) = 8
        for (int iy = 0; iy < 11; ++iy)
            for (int iz = 0; iz < 10; ++iz)  // floor(5 / 0.5) = 10
                for (double r : {2.0, 3.0})
                    if (cylinder::IsValid(b, 1.5 * ix, iy, 0.5 * iz, r, cylinder::H)) want.push_back({1.5 * ix, 1.0 * iy, 0.5 * iz, r});
    ASSERT_GT(want.size(), 0u);
    ASSERT_EQ(s.rows(), static_cast<Eigen::Index>(want.size()));
    for (Eigen::Index i = 0; i < s.rows(); ++i)
        for (int k = 0; k < 4; ++k) EXPECT_EQ(s(i, k), want[static_cast<std::size_t>(i)][static_cast<std::size_t>(k)]);
    // z + 2.5 < 4 leaves z = 0, 0.5 and 1.
    EXPECT_EQ(s.col(2).maxCoeff(), 1.0);
    EXPECT_EQ(s(0, 0), 3.0);  // x - 1.5 r >= 0 first holds at ix = 2 (r = 2)
}

TEST(MembraneArea, RingOffsetsBySize) {
    // The eight voxels read for each radius: darkening one of them plus one more known sample fails the
    // test (6 of 8), darkening any other voxel does not.
    struct Case {
        double r;
        int a, b;
    };
    const Case cases[] = {{3, 4, 3}, {4, 5, 3}, {5, 6, 4}, {6, 7, 5}};
    const double x = 20.0, y = 21.0;
    for (const Case& c : cases) {
        std::set<std::pair<int, int>> ring = {{-c.b, -c.b}, {-c.a, 0}, {-c.b, c.b}, {0, c.a},
                                              {c.b, c.b},   {c.a, 0},  {c.b, -c.b}, {0, -c.a}};
        for (int dx = -9; dx <= 9; ++dx)
            for (int dy = -9; dy <= 9; ++dy) {
                if (dx == 0 && dy == -c.a) continue;
                image_t img(4, Eigen::MatrixXd::Constant(45, 45, 1.0));
                img[1](static_cast<Eigen::Index>(x), static_cast<Eigen::Index>(y - c.a)) = 0.0;  // a known sample
                img[1](static_cast<Eigen::Index>(x + dx), static_cast<Eigen::Index>(y + dy)) = 0.0;
                EXPECT_EQ(InMembraneArea(img, 0.5, x, y, 0.0, c.r), ring.count({dx, dy}) == 0)
                    << "r " << c.r << " offset " << dx << ", " << dy;
            }
    }
}

TEST(MembraneArea, SliceAndCountRule) {
    // Only slice s bright: z = 0 reads slice 1, z = 1 slice 2.
    for (int s : {1, 2}) {
        image_t img(5, Eigen::MatrixXd::Zero(30, 30));
        img[static_cast<std::size_t>(s)].setConstant(1.0);
        EXPECT_TRUE(InMembraneArea(img, 0.5, 15, 15, s - 1, 4));
        EXPECT_FALSE(InMembraneArea(img, 0.5, 15, 15, s, 4));
    }
    // 7 of 8 brighter passes, 6 fails, a sample equal to the threshold does not count.
    image_t img(4, Eigen::MatrixXd::Constant(30, 30, 0.9));
    img[1](15 - 4, 15) = 0.5;  // (x - a, y), r = 3
    EXPECT_TRUE(InMembraneArea(img, 0.5, 15, 15, 0, 3));
    img[1](15, 15 + 4) = 0.5;  // (x, y + a)
    EXPECT_FALSE(InMembraneArea(img, 0.5, 15, 15, 0, 3));
    // Truncation toward zero: x = 15.9 reads row 15 + offset truncated.
    image_t trunc(4, Eigen::MatrixXd::Constant(30, 30, 0.9));
    trunc[1](15 + 4, 15) = 0.0;  // row trunc(15.9 + 4) = 19
    trunc[1](15, 15 + 4) = 0.0;  // column trunc(15.2 + 4) = 19
    EXPECT_FALSE(InMembraneArea(trunc, 0.5, 15.9, 15.2, 0.2, 3));
}

TEST(MembraneArea, SamplesOutsideTheVolumeDoNotCount) {
    image_t img(4, Eigen::MatrixXd::Constant(10, 10, 1.0));
    EXPECT_TRUE(InMembraneArea(img, 0.5, 5, 5, 0, 3));
    EXPECT_FALSE(InMembraneArea(img, 0.5, 1, 5, 0, 3));    // rows -2 and -3 do not exist
    EXPECT_FALSE(InMembraneArea(img, 0.5, 5, 5, 10, 3));   // slice 11 does not exist
    EXPECT_FALSE(InMembraneArea(img, 0.5, 5, 5, -2, 3));   // slice -1
    EXPECT_FALSE(InMembraneArea(image_t(), 0.5, 5, 5, 0, 3));
}

TEST(SelectCandidates, StrictlyBelowTheThreshold) {
    Eigen::MatrixXd samples(4, 4);
    samples << 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16;
    Eigen::MatrixXd energies(4, 1);
    energies << -0.2, static_cast<double>(-0.1f), -0.30000001, 0.4;
    pointRecord_t rec;
    rec.numOptim = 1;
    rec.optimOutput = Eigen::MatrixXd::Constant(9, 6, 7.0);
    rec.cylKeep = {false};
    SelectCandidates(samples, energies, static_cast<double>(-0.1f), rec);
    ASSERT_EQ(rec.numOptim, 2);  // the energy equal to the threshold is out
    EXPECT_EQ(rec.cylKeep, std::vector<bool>({true, true}));
    Eigen::MatrixXd in(2, 5);
    in << 1, 2, 3, 4, -0.2, 9, 10, 11, 12, -0.30000001;
    EXPECT_EQ(rec.optimInput, in);
    EXPECT_EQ(rec.optimOutput, Eigen::MatrixXd::Zero(2, 6));

    SelectCandidates(samples, energies, -1.0, rec);
    EXPECT_EQ(rec.numOptim, 0);
    EXPECT_EQ(rec.optimInput.rows(), 0);
    EXPECT_TRUE(rec.cylKeep.empty());
}

TEST(GridSearch, ParallelEnergiesMatchOneByOne) {
    const bspline& b = test::OneMarkerSpline();
    const Eigen::MatrixXd s = EnumerateGridSamples(test::OneMarkerVolume(), b, 2.0, 2.0, 1.0, RadiusArray(3, 6, 1),
                                                   false, 0.5);
    ASSERT_GT(s.rows(), 50);
    const Eigen::MatrixXd e = GridSearchEnergies(b, s, false);
    const Eigen::MatrixXd er = GridSearchEnergies(b, s, true);
    ASSERT_EQ(e.rows(), s.rows());
    for (Eigen::Index i = 0; i < s.rows(); ++i) {
        double want = 0.0;
        cylinder::EvaluateCylinder(b, s(i, 0), s(i, 1), s(i, 2), s(i, 3), cylinder::H, want, false);
        EXPECT_EQ(e(i, 0), want);
        EXPECT_EQ(er(i, 0), -want);
    }
    // The dark marker gives the lowest energy near its axis and base.
    Eigen::Index best;
    e.col(0).minCoeff(&best);
    EXPECT_NEAR(s(best, 0), 20.3, 1.5);
    EXPECT_NEAR(s(best, 1), 19.6, 1.5);
    EXPECT_EQ(GridSearchEnergies(b, Eigen::MatrixXd(0, 4), false).rows(), 0);
}
