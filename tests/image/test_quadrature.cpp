/*
 * Checks the shared quad_ object, which pairs a 57-point rule on the unit disk with a 4-point rule
 * along the height. DiskSum applies the disk rule to a monomial and DiskExact gives the
 * closed-form integral, so most accuracy tests reduce to comparing the two. Other tests pin point
 * order, stored values and symmetry, which a sum alone would not reveal.
 */
#include "image/Quadrature.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <set>
#include <tuple>
#include <utility>

using veltrim::quad_;

namespace {

// Since pow(0, 0) is 1, DiskSum(0, 0) is the plain sum of the weights, even with a point at the
// origin.
double DiskSum(int a, int b) {
    double s = 0.0;
    for (int k = 0; k < quad_.numDiskPts; ++k)
        s += quad_.weightArray(k) * std::pow(quad_.xyArray(k, 0), a) * std::pow(quad_.xyArray(k, 1), b);
    return s;
}

// Integral of x^a y^b over the unit disk.
double DiskExact(int a, int b) {
    // An odd power cancels between mirrored halves of the disk. Otherwise the Gamma formula
    // applies: for a = 2, b = 0 it gives 2 * (pi / 2) / 4 = pi / 4.
    if (a % 2 == 1 || b % 2 == 1) return 0.0;
    return 2.0 * std::tgamma((a + 1) / 2.0) * std::tgamma((b + 1) / 2.0) / ((a + b + 2) * std::tgamma((a + b + 2) / 2.0));
}

}  // namespace

TEST(Quadrature, SizesAndShape) {
    EXPECT_EQ(quad_.numDiskPts, 57);
    EXPECT_EQ(quad_.numHeightPts, 4);
    EXPECT_EQ(quad_.xyArray.rows(), 57);
    EXPECT_EQ(quad_.weightArray.size(), 57);
    EXPECT_EQ(quad_.heightLocArray.size(), 4);
    EXPECT_EQ(quad_.heightWeight.size(), 4);
    for (int k = 0; k < 57; ++k) EXPECT_LE(quad_.xyArray.row(k).norm(), 1.0) << k;
}

TEST(Quadrature, OrbitOrderAndValues) {
    EXPECT_EQ(quad_.xyArray(0, 0), 0.0);
    // EXPECT_EQ treats -0.0 and 0.0 as equal, so the sign bit needs its own check.
    EXPECT_FALSE(std::signbit(quad_.xyArray(0, 0)));
    EXPECT_EQ(quad_.xyArray(1, 0), 0.886967663163937);
    EXPECT_EQ(quad_.xyArray(2, 0), -0.886967663163937);
    EXPECT_EQ(quad_.xyArray(3, 1), 0.886967663163937);
    EXPECT_EQ(quad_.xyArray(4, 1), -0.886967663163937);
    EXPECT_FALSE(std::signbit(quad_.xyArray(4, 0)));
    EXPECT_EQ(quad_.xyArray(14, 0), -0.687853540826993);
    EXPECT_EQ(quad_.xyArray(14, 1), 0.687853540826993);
    EXPECT_EQ(quad_.xyArray(25, 0), 0.31294754888344);
    EXPECT_EQ(quad_.xyArray(25, 1), 0.548940255237015);
    EXPECT_EQ(quad_.xyArray(29, 0), 0.548940255237015);
    EXPECT_EQ(quad_.xyArray(29, 1), 0.31294754888344);
    EXPECT_EQ(quad_.xyArray(56, 0), -0.462700565982938);
    EXPECT_EQ(quad_.xyArray(56, 1), -0.849372904096328);
    EXPECT_EQ(quad_.weightArray(0), 0.114983341799986);
    EXPECT_EQ(quad_.weightArray(40), 0.020201237989565);
    EXPECT_EQ(quad_.weightArray(56), 0.024268628331346);
}

TEST(Quadrature, ConstantQuadraticAndProductRule) {
    double w = 0.0;
    for (int k = 0; k < 57; ++k) w += quad_.weightArray(k);
    EXPECT_NEAR(w, M_PI, 6e-15);
    EXPECT_NEAR(DiskSum(2, 0), M_PI / 4.0, 2e-15);
    EXPECT_NEAR(DiskSum(0, 2), M_PI / 4.0, 2e-15);
    EXPECT_NEAR(DiskSum(2, 2), M_PI / 24.0, 2e-15);
    double product = 0.0;
    // Disk weights sum to pi and height weights to 2, so the product rule yields 2 pi, the volume
    // of a unit cylinder of height 2.
    for (int i = 0; i < 4; ++i) product += quad_.heightWeight(i) * w;
    EXPECT_NEAR(product, 2.0 * M_PI, 2e-14);
}

TEST(Quadrature, OddMonomialsVanish) {
    const std::pair<int, int> cases[] = {{1, 0}, {0, 1}, {1, 1}, {0, 3}, {3, 4}, {5, 2}, {2, 7}, {9, 9}, {1, 16}};
    // The comparison with zero has no tolerance: mirrored points need identical magnitudes and
    // weights, and the order of summation must let them cancel without rounding. That is why {9,
    // 9} vanishes too, although its degree is 18.
    for (auto [a, b] : cases) EXPECT_EQ(DiskSum(a, b), 0.0) << a << " " << b;
}

TEST(Quadrature, ExactUpToDegree17NotAt18) {
    for (int deg = 0; deg <= 17; ++deg)
        for (int a = 0; a <= deg; ++a) EXPECT_NEAR(DiskSum(a, deg - a), DiskExact(a, deg - a), 1e-14) << a << " " << deg - a;
    // One degree-18 monomial missing by more than the tolerance used above is enough to show that
    // exactness ends at 17.
    double worst = 0.0;
    for (int a = 0; a <= 18; ++a) worst = std::max(worst, std::abs(DiskSum(a, 18 - a) - DiskExact(a, 18 - a)));
    EXPECT_GT(worst, 1e-14);
}

TEST(Quadrature, SymmetricUnderSwapAndSignFlips) {
    std::set<std::tuple<double, double, double>> pts;
    for (int k = 0; k < 57; ++k) pts.insert({quad_.xyArray(k, 0), quad_.xyArray(k, 1), quad_.weightArray(k)});
    // A set drops equal tuples, so 57 entries prove the points distinct; the lookups below then
    // compare coordinates and weights exactly.
    ASSERT_EQ(pts.size(), 57u);
    auto plus0 = [](double v) { return v == 0.0 ? 0.0 : v; };
    for (int k = 0; k < 57; ++k) {
        const double x = quad_.xyArray(k, 0), y = quad_.xyArray(k, 1), w = quad_.weightArray(k);
        EXPECT_TRUE(pts.count({y, x, w})) << k;
        EXPECT_TRUE(pts.count({plus0(-x), y, w})) << k;
        EXPECT_TRUE(pts.count({x, plus0(-y), w})) << k;
    }
}

TEST(Quadrature, GaussLegendreHeightRule) {
    double w = 0.0;
    for (int i = 0; i < 4; ++i) {
        w += quad_.heightWeight(i);
        if (i > 0) {
            EXPECT_LT(quad_.heightLocArray(i - 1), quad_.heightLocArray(i));
        }
    }
    EXPECT_NEAR(w, 2.0, 1e-15);
    for (int p = 0; p <= 7; ++p) {
        double s = 0.0;
        for (int i = 0; i < 4; ++i) s += quad_.heightWeight(i) * std::pow(quad_.heightLocArray(i), p);
        // Four Gauss-Legendre nodes integrate up to degree 2 * 4 - 1 = 7 on [-1, 1]. Odd powers
        // give 0 and even ones 2 / (p + 1), for example 2/3 for p = 2.
        EXPECT_NEAR(s, p % 2 ? 0.0 : 2.0 / (p + 1), 1e-15) << p;
    }
}

// A type without a disk rule still gets the four height points.
TEST(Quadrature, UnknownTypeGivesEmptyDiskRule) {
    veltrim::quadrature q(3);
    EXPECT_EQ(q.numDiskPts, 0);
    EXPECT_EQ(q.numHeightPts, 4);
}
