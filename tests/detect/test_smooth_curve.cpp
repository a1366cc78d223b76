/*
 * Checks SmoothCurve, which smooths each row over a window of up to two columns either side and
 * averages what is left after dropping the largest and smallest value.
 */
#include "detect/SmoothCurve.h"

#include <gtest/gtest.h>

using namespace veltrim;

namespace {

void ExpectRowNear(const Eigen::MatrixXd& m, Eigen::Index row, std::initializer_list<double> want) {
    Eigen::Index i = 0;
    for (double w : want) EXPECT_NEAR(m(row, i++), w, 1e-12) << "column " << i - 1;
    // Catches an expected list shorter than the row.
    EXPECT_EQ(i, m.cols());
}

}  // namespace

TEST(SmoothCurve, TrimmedMeanByHand) {
    Eigen::MatrixXd in(2, 6);
    in << 0.1, 0.5, -0.2, 0.3, 0.0, 2.0,  //
        -0.4, -0.4, -0.4, -0.4, -0.4, -0.4;
    Eigen::MatrixXd out;
    SmoothCurve(in, out);
    // Column 3: window 0.5 -0.2 0.3 0.0 2.0 without 2.0 and -0.2 gives 0.8 / 3.
    ExpectRowNear(out, 0, {0.1, 0.2, 0.4 / 3, 0.8 / 3, 0.15, 0.3});
    // A constant row stays unchanged, and the rows do not mix.
    ExpectRowNear(out, 1, {-0.4, -0.4, -0.4, -0.4, -0.4, -0.4});
}

TEST(SmoothCurve, InPlaceReadsTheNewColumns) {
    Eigen::MatrixXd m(1, 6);
    m << 0.1, 0.5, -0.2, 0.3, 0.0, 2.0;
    // Column 3 then averages 0.2, 0.1 and 0.3 after dropping 2.0 and 0.0, which gives 0.2.
    SmoothCurve(m, m);
    // Column 2 sees the new 0.1 and 0.2 to its left: (0.1 + 0.2 - 0.2 + 0.3 + 0.0) without 0.3 and -0.2.
    ExpectRowNear(m, 0, {0.1, 0.2, 0.1, 0.2, 0.15, 0.2});
}

TEST(SmoothCurve, OneColumnIsClamped) {
    Eigen::MatrixXd in(3, 1);
    in << 1.7, -3.0, 0.4;
    Eigen::MatrixXd out;
    SmoothCurve(in, out);
    EXPECT_EQ(out(0, 0), 1.0);
    EXPECT_EQ(out(1, 0), -1.0);
    EXPECT_NEAR(out(2, 0), 0.4, 1e-15);
}

TEST(SmoothCurve, ThreeColumnsKeepTheMiddleValue) {
    Eigen::MatrixXd in(1, 3);
    in << 0.3, -0.5, 0.1;
    Eigen::MatrixXd out;
    SmoothCurve(in, out);
    // Each window covers the whole row, so 0.3 and -0.5 drop out everywhere.
    ExpectRowNear(out, 0, {0.1, 0.1, 0.1});
}
