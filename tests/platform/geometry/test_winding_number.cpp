#include "platform/geometry/winding_number.h"

#include "tests/platform/geometry/test_meshes.h"

#include <gtest/gtest.h>

#include <cmath>

namespace veltrim::geometry {
namespace {

TEST(WindingNumber, OpenDiskIsMinusHalfAboveAndPlusHalfBelow) {
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    testing::disk(720, 1.0, V, F);
    for (const double h : {1e-4, 1e-3, 0.5}) {
        // A disk of radius R subtends 2 pi (1 - h / sqrt(h^2 + R^2)) at height h on its axis.
        const double expected = 0.5 * (1.0 - h / std::sqrt(h * h + 1.0));
        EXPECT_NEAR(winding_number(V, F, Eigen::RowVector3d(0.0, 0.0, h)), -expected, 1e-4) << "h " << h;
        EXPECT_NEAR(winding_number(V, F, Eigen::RowVector3d(0.0, 0.0, -h)), expected, 1e-4) << "h " << h;
    }
    // Off the axis but far from the rim, just above and below the sheet.
    EXPECT_NEAR(winding_number(V, F, Eigen::RowVector3d(0.3, -0.2, 1e-6)), -0.5, 1e-5);
    EXPECT_NEAR(winding_number(V, F, Eigen::RowVector3d(0.3, -0.2, -1e-6)), 0.5, 1e-5);
    // In the disk's plane outside it, and far away.
    EXPECT_NEAR(winding_number(V, F, Eigen::RowVector3d(3.0, 0.0, 0.0)), 0.0, 1e-15);
    EXPECT_NEAR(winding_number(V, F, Eigen::RowVector3d(0.0, 0.0, 1e4)), 0.0, 1e-8);
}

TEST(WindingNumber, ClosedCubeIsOneInsideZeroOutside) {
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    testing::cube(0.0, 1.0, V, F);
    const Eigen::MatrixXd inside = (Eigen::MatrixXd(4, 3) << 0.5, 0.5, 0.5, 1e-6, 0.5, 0.5, 0.999, 0.999, 0.001, 0.2,
                                    0.7, 0.9)
                                       .finished();
    const Eigen::MatrixXd outside = (Eigen::MatrixXd(4, 3) << 1.5, 0.5, 0.5, -1e-6, 0.5, 0.5, 2.0, 3.0, -4.0, 0.5, 0.5,
                                     1.001)
                                        .finished();
    Eigen::VectorXd wi, wo;
    winding_number(V, F, inside, wi);
    winding_number(V, F, outside, wo);
    for (int i = 0; i < 4; ++i) {
        // Rounding grows near a face (the points at 1e-6 from it).
        EXPECT_NEAR(wi(i), 1.0, 1e-9) << "inside " << i;
        EXPECT_NEAR(wo(i), 0.0, 1e-9) << "outside " << i;
        EXPECT_DOUBLE_EQ(wi(i), winding_number(V, F, inside.row(i)));
    }
    // Turned inside out, the inside counts -1.
    Eigen::MatrixXi R = F;
    R.col(1).swap(R.col(2));
    EXPECT_NEAR(winding_number(V, R, Eigen::RowVector3d(0.5, 0.5, 0.5)), -1.0, 1e-12);
}

TEST(WindingNumber, FiniteOnTheSurfaceAndEmptyForNoPoints) {
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    testing::cube(0.0, 1.0, V, F);
    EXPECT_TRUE(std::isfinite(winding_number(V, F, Eigen::RowVector3d(0.0, 0.0, 0.0))));   // a corner
    EXPECT_TRUE(std::isfinite(winding_number(V, F, Eigen::RowVector3d(0.5, 0.5, 0.0))));   // a face
    Eigen::VectorXd W = Eigen::VectorXd::Ones(2);
    winding_number(V, F, Eigen::MatrixXd(0, 3), W);
    EXPECT_EQ(W.size(), 0);
    EXPECT_EQ(winding_number(V, Eigen::MatrixXi(0, 3), Eigen::RowVector3d(0.5, 0.5, 0.5)), 0.0);
    EXPECT_THROW(winding_number(V, (Eigen::MatrixXi(1, 3) << 0, 1, 8).finished(), Eigen::RowVector3d::Zero()),
                 std::invalid_argument);
}

}  // namespace
}  // namespace veltrim::geometry
