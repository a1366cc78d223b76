/*
 * Checks the energy of a cylinder placed in a fitted spline volume, and the rule for where a
 * cylinder may be placed. The energy acts as a contrast: zero in a constant volume, negative on a
 * dark cylinder, and with the sign turned when reverse is set. It is evaluated once with plain
 * doubles and once with a type that carries derivatives, and the two forms are compared with each
 * other. The tests on a dark cylinder share one spline, which is fitted on first use and then only
 * read.
 */
#include "detect/Cylinder.h"
#include "image/Bspline.h"
#include "tests/support/MakeVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

using veltrim::bspline;
using veltrim::cylinder;
using veltrim::image_t;
using DS = veltrim::fem::DScalar1;

namespace {

using veltrim::test::MakeVolume;

double Energy(const bspline& b, double x, double y, double z, double r, bool reverse = false) {
    double e = 0.0;
    cylinder::EvaluateCylinder(b, x, y, z, r, cylinder::H, e, reverse);
    return e;
}

// Only x, y and r are variables, with gradient entries 0, 1 and 2 in that order. z and the height
// go in as plain numbers, so the gradient says nothing about depth.
DS EnergyDS(const bspline& b, double x, double y, double z, double r, bool reverse = false) {
    DS e;
    cylinder::EvaluateCylinder(b, DS(std::size_t{0}, x), DS(std::size_t{1}, y), z, DS(std::size_t{2}, r), cylinder::H,
                               e, reverse);
    return e;
}

// A bright layer (0.8) with a dark (0.2) cylinder of radius 4 around (20.3, 19.6), slices 3 to 8.
const bspline& DarkCylinder() {
    static const bspline b = [] {
        const image_t v = MakeVolume(40, 40, 12, [](double x, double y, double z) {
            const double d = std::hypot(x - 20.3, y - 19.6);
            // The edge is a logistic step: at distance 4 inside is 0.5 and the volume has 0.8 -
            // 0.3 = 0.5, while near the axis it comes close to 0.2.
            const double inside = 1.0 / (1.0 + std::exp((d - 4.0) * 3.0));  // soft edge
            return (z >= 3 && z <= 8) ? 0.8 - 0.6 * inside : 0.8;
        });
        bspline s;
        s.tolerance = 1e-9;
        // EXPECT and not ASSERT, because a failing ASSERT returns without a value and this lambda
        // must return the spline.
        EXPECT_TRUE(s.CalcControlPts(v, 0.7, 0.7, 0.7, 2));
        return s;
    }();
    return b;
}

}  // namespace

// Exact equality is fine since 2.5 has an exact binary form. The limits 6.5 and 0.5 in the
// validity test depend on this height.
TEST(Cylinder, HeightIsTwoAndAHalf) { EXPECT_EQ(cylinder::H, 2.5); }

TEST(Cylinder, ConstantModelGivesZeroEnergy) {
    bspline b;
    b.tolerance = 1e-10;
    ASSERT_TRUE(b.CalcControlPts(MakeVolume(30, 30, 8, [](double, double, double) { return 0.7; }), 0.7, 0.7, 0.7, 2));
    for (bool reverse : {false, true}) {
        EXPECT_NEAR(Energy(b, 14.2, 15.1, 2.0, 4.0, reverse), 0.0, 1e-8);
        const DS e = EnergyDS(b, 14.2, 15.1, 2.0, 4.0, reverse);
        EXPECT_NEAR(e.getValue(), 0.0, 1e-8);
        EXPECT_LT(e.getGradient().cwiseAbs().maxCoeff(), 1e-7);
    }
}

TEST(Cylinder, DarkCylinderIsFoundAtItsCentre) {
    const bspline& b = DarkCylinder();
    // From z = 4 the cylinder reaches 6.5, well within the dark slices 3 to 8. From z = 0 it ends
    // at 2.5, below them.
    const double z = 4.0, r = 4.0;
    const double atCentre = Energy(b, 20.3, 19.6, z, r);
    EXPECT_LT(atCentre, -0.3);
    // All shifts are about 3 pixels long, the diagonal one 2.1 x 1.414 = 2.97, so the energy must
    // rise by a similar step in each direction.
    for (auto [dx, dy] : {std::pair{3.0, 0.0}, {-3.0, 0.0}, {0.0, 3.0}, {0.0, -3.0}, {2.1, 2.1}})
        EXPECT_GT(Energy(b, 20.3 + dx, 19.6 + dy, z, r), atCentre + 0.1) << dx << " " << dy;
    EXPECT_GT(Energy(b, 20.3, 19.6, z, r, true), 0.3);
    // Outside the dark slices the energy is near zero.
    EXPECT_NEAR(Energy(b, 20.3, 19.6, 0.0, r), 0.0, 0.08);
}

TEST(Cylinder, ReverseColorFlipsValueAndGradientExactly) {
    const bspline& b = DarkCylinder();
    const DS e = EnergyDS(b, 19.1, 21.4, 3.7, 3.6);
    const DS f = EnergyDS(b, 19.1, 21.4, 3.7, 3.6, true);
    // No tolerance is needed, because changing the sign of a double loses nothing. This holds as
    // long as reverse negates the finished result.
    EXPECT_EQ(f.getValue(), -e.getValue());
    for (int i = 0; i < 3; ++i) EXPECT_EQ(f.getGradient()(i), -e.getGradient()(i));
    EXPECT_EQ(Energy(b, 19.1, 21.4, 3.7, 3.6, true), -Energy(b, 19.1, 21.4, 3.7, 3.6));
}

TEST(Cylinder, DerivativeFormMatchesDoubleForm) {
    const bspline& b = DarkCylinder();
    const double x = 18.7, y = 21.2, z = 3.9, r = 3.4, h = 1e-6;
    const DS e = EnergyDS(b, x, y, z, r);
    EXPECT_NEAR(e.getValue(), Energy(b, x, y, z, r), 1e-14);
    // Central differences with h = 1e-6 carry a rounding error of about 1e-10, well below the
    // tolerance of 1e-6.
    EXPECT_NEAR(e.getGradient()(0), (Energy(b, x + h, y, z, r) - Energy(b, x - h, y, z, r)) / (2 * h), 1e-6);
    EXPECT_NEAR(e.getGradient()(1), (Energy(b, x, y + h, z, r) - Energy(b, x, y - h, z, r)) / (2 * h), 1e-6);
    EXPECT_NEAR(e.getGradient()(2), (Energy(b, x, y, z, r + h) - Energy(b, x, y, z, r - h)) / (2 * h), 1e-6);
    // The point is off the centre on purpose of this check: a gradient near zero would let the
    // comparisons above pass without proving much.
    EXPECT_GT(e.getGradient().norm(), 1e-3);
}

TEST(Cylinder, EnergyHelperIntegratesTheModel) {
    bspline b;
    b.tolerance = 1e-10;
    ASSERT_TRUE(b.CalcControlPts(MakeVolume(30, 30, 8, [](double, double, double) { return 0.5; }), 0.7, 0.7, 0.7, 2));
    double I = 0.0;
    cylinder::EnergyHelper(b, {1.0, 1.5, 2.0, 2.5}, 3.0, 15.0, 15.0, I);
    // The expected value is 0.5 x 3.1416 x 2 = 3.1416. The radius 3 does not enter it, so the
    // helper's result is not scaled by the disk's real area.
    EXPECT_NEAR(I, 0.5 * M_PI * 2.0, 1e-7);  // disk weights sum to pi, height weights to 2
}

TEST(Cylinder, ValidityBoundaries) {
    bspline b;
    ASSERT_TRUE(b.CalcControlPts(MakeVolume(40, 30, 10, [](double, double, double) { return 0.5; }), 0.7, 0.7, 0.7, 2));
    const double h = cylinder::H, r = 4.0, m = 6.0;
    struct Case {
        double x, y, z, r;
        bool valid;
    };
    // The volume allows x up to 39, y up to 29 and a top below 9. The top case steps back by 1e-9
    // because the double just below 6.5 gives exactly 9 once 2.5 is added. NaN fails every ordered
    // comparison, so the rule has to ask whether the position is inside, not whether it is
    // outside.
    const Case cases[] = {
        {m, m, 0.0, r, true},                         // x = 1.5 r, y = 1.5 r, z = 0 exactly
        {39.0 - m, 29.0 - m, 0.0, r, true},           // x + 1.5 r = Nx - 1, y + 1.5 r = Ny - 1
        {20.0, 15.0, 6.5 - 1e-9, r, true},            // top just below the last slice
        {20.0, 15.0, 6.5, r, false},                  // z + h = Nz - 1 exactly
        {20.0, 15.0, -1e-12, r, false},               // z < 0
        {std::nextafter(m, 0.0), 15.0, 1.0, r, false},
        {20.0, std::nextafter(m, 0.0), 1.0, r, false},
        {std::nextafter(39.0 - m, 99.0), 15.0, 1.0, r, false},
        {20.0, std::nextafter(29.0 - m, 99.0), 1.0, r, false},
        {20.0, 15.0, 1.0, 2.0, true},                 // r = 2 exactly
        {20.0, 15.0, 1.0, std::nextafter(2.0, 0.0), false},
        {std::nan(""), 15.0, 1.0, r, false},
    };
    for (const Case& c : cases) EXPECT_EQ(cylinder::IsValid(b, c.x, c.y, c.z, c.r, h), c.valid) << c.x << " " << c.y << " " << c.z << " " << c.r;
    // Four slices: only z < 0.5 fits; three slices: nothing.
    bspline four, three;
    // The room for z is slices - 1 - 2.5: 0.5 with four slices, -0.5 with three, where even z = 0
    // is too high. In x and y 10 - 3 and 10 + 3 lie well inside, so z alone decides.
    ASSERT_TRUE(four.CalcControlPts(MakeVolume(20, 20, 4, [](double, double, double) { return 0.5; }), 0.7, 0.7, 0.7, 2));
    ASSERT_TRUE(three.CalcControlPts(MakeVolume(20, 20, 3, [](double, double, double) { return 0.5; }), 0.7, 0.7, 0.7, 2));
    EXPECT_TRUE(cylinder::IsValid(four, 10, 10, 0.49, 2.0, h));
    EXPECT_FALSE(cylinder::IsValid(four, 10, 10, 0.5, 2.0, h));
    EXPECT_FALSE(cylinder::IsValid(three, 10, 10, 0.0, 2.0, h));
    // An unfitted spline accepts nothing.
    EXPECT_FALSE(cylinder::IsValid(bspline(), 10, 10, 0.0, 2.0, h));
}
