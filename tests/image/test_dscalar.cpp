/*
 * Checks a value-plus-three-derivatives scalar: its layout, the gradients its operators carry
 * along, its per-thread variable count and its use as an Eigen element.
 */
#include "platform/fem/DScalar.h"

#include <gtest/gtest.h>

#include <thread>
#include <type_traits>

using DS = veltrim::fem::DScalar1;
using veltrim::fem::DiffScalarBase;

TEST(DScalar1, FixedSizeConstantsAndVariables) {
    static_assert(sizeof(DS) == 4 * sizeof(double), "value and three gradient entries, no heap");
    static_assert(std::is_trivially_destructible_v<DS>);
    const DS c(2.5);
    EXPECT_EQ(c.getValue(), 2.5);
    EXPECT_EQ(c.getGradient(), Eigen::Vector3d::Zero());
    // The index picks the gradient entry set to 1, so variable 2 starts with (0, 0, 1).
    const DS r(std::size_t{2}, 4.0);
    EXPECT_EQ(r.getGradient(), Eigen::Vector3d(0, 0, 1));
}

// f(x, y, r) with every operation, against its hand-derived gradient.
TEST(DScalar1, ArithmeticPropagatesGradients) {
    const double xv = 1.3, yv = -0.7, rv = 2.2;
    const DS x(std::size_t{0}, xv), y(std::size_t{1}, yv), r(std::size_t{2}, rv);
    DS f = x * y + r / 2.0 - 3.0 * x + (y - 1.0) / r + 2.0 / r - (4.0 - x) * 0.5 + (1.0 + y) - r * x / y;
    f += x;
    f += 0.25;
    DS g = -f;
    g -= y;
    g *= 2.0;
    g /= 4.0;
    const double fv = xv * yv + rv / 2 - 3 * xv + (yv - 1) / rv + 2 / rv - (4 - xv) * 0.5 + (1 + yv) - rv * xv / yv + xv + 0.25;
    // The x entry collects y from x * y, -3, +0.5 from -(4 - x) * 0.5, -r / y from the last
    // quotient, and +1 from f += x.
    const Eigen::Vector3d fg(yv - 3 + 0.5 - rv / yv + 1, xv + 1 / rv + 1 + rv * xv / (yv * yv),
                             0.5 - (yv - 1) / (rv * rv) - 2 / (rv * rv) - xv / yv);
    EXPECT_NEAR(f.getValue(), fv, 1e-14);
    EXPECT_LT((f.getGradient() - fg).cwiseAbs().maxCoeff(), 1e-14);
    // Times 2 and then over 4 leaves a factor of 0.5 on -f - y.
    EXPECT_NEAR(g.getValue(), (-fv - yv) * 0.5, 1e-14);
    EXPECT_LT((g.getGradient() - (-fg - Eigen::Vector3d(0, 1, 0)) * 0.5).cwiseAbs().maxCoeff(), 1e-14);
    EXPECT_TRUE(x < y + 3.0);
    EXPECT_TRUE(x > 1.0);
}

TEST(DScalar1, VariableCountIsPerThread) {
    DiffScalarBase::setVariableCount(3);
    // Starts at 99 so that reading 0 proves the thread wrote it; the join comes before the read.
    std::size_t other = 99;
    std::thread t([&] { other = DiffScalarBase::getVariableCount(); });
    t.join();
    EXPECT_EQ(other, 0u);
    EXPECT_EQ(DiffScalarBase::getVariableCount(), 3u);
}

TEST(DScalar1, HeldInEigenVectors) {
    Eigen::Matrix<DS, -1, 1> v(5);
    for (int i = 0; i < 5; ++i) EXPECT_EQ(v[i].getValue(), 0.0);
    v[2] = DS(std::size_t{1}, 3.0);
    v.resize(57);
    EXPECT_EQ(v.size(), 57);
}
