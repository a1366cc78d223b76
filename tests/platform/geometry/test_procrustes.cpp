/*
 * Builds point sets related by a known motion and checks that procrustes finds it again. Points
 * are rows and R multiplies from the right, so a wrong convention shows up as a transposed matrix.
 * The remaining tests cover mirrored data with reflections forbidden and allowed, plane points,
 * and sets too small to fix a rotation or a scale.
 */
#include "platform/geometry/procrustes.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <stdexcept>

namespace veltrim::geometry {
namespace {

Eigen::MatrixXd random_points(int n) {
    // Eigen's Random draws from the C generator seeded here, so calls with the same n return the
    // same points, with coordinates from -10 to 10.
    std::srand(11);
    return Eigen::MatrixXd::Random(n, 3) * 10.0;
}

// Y = s X R + 1 t^T for a known R (not symmetric, so a transposed result would show).
TEST(Procrustes, RecoversRotationTranslationAndScale) {
    const Eigen::MatrixXd X = random_points(20);
    const Eigen::Matrix3d R0 = Eigen::AngleAxisd(0.7, Eigen::Vector3d(1, -2, 0.5).normalized()).toRotationMatrix();
    const Eigen::RowVector3d t0(3.0, -1.0, 12.5);
    for (const double s0 : {1.0, 1.7}) {
        const Eigen::MatrixXd Y = (s0 * X * R0).rowwise() + t0;
        double s = 0;
        Eigen::MatrixXd R;
        Eigen::VectorXd t;
        // Scaling is requested just for 1.7. In the pass with 1.0 the scale is fixed.
        procrustes(X, Y, s0 != 1.0, false, s, R, t);
        EXPECT_NEAR(s, s0, 1e-12);
        EXPECT_TRUE(R.isApprox(R0, 1e-12)) << R;
        EXPECT_TRUE(t.isApprox(t0.transpose(), 1e-12)) << t.transpose();
    }
    // Without scaling the scale stays 1 even when the data are scaled.
    const Eigen::MatrixXd Y = (2.0 * X * R0).rowwise() + t0;
    double s = 0;
    Eigen::MatrixXd R;
    Eigen::VectorXd t;
    procrustes(X, Y, false, false, s, R, t);
    // s starts at 0, so the call itself must have written the 1.
    EXPECT_EQ(s, 1.0);
    EXPECT_TRUE(R.isApprox(R0, 1e-12));
}

TEST(Procrustes, PureTranslationAndIdentity) {
    const Eigen::MatrixXd Y = random_points(8);  // frame 0
    const Eigen::RowVector3d d(0.5, -2.0, 1.0);
    const Eigen::MatrixXd X = Y.rowwise() + d;  // the frame, moved by d
    double s = 0;
    Eigen::MatrixXd R;
    Eigen::VectorXd t;
    procrustes(X, Y, false, false, s, R, t);
    EXPECT_TRUE(R.isApprox(Eigen::Matrix3d::Identity(), 1e-12));
    // X is Y moved by d, so the way back from X to Y is -d.
    EXPECT_TRUE(t.isApprox(-d.transpose(), 1e-12));
    procrustes(Y, Y, false, false, s, R, t);
    EXPECT_TRUE(R.isApprox(Eigen::Matrix3d::Identity(), 1e-12));
    // A relative comparison with a zero vector would accept nothing but exact zeros, so the length
    // is bounded instead.
    EXPECT_LT(t.norm(), 1e-12);
}

TEST(Procrustes, NeverReturnsAReflectionUnlessAllowed) {
    const Eigen::MatrixXd X = random_points(12);
    const Eigen::Matrix3d M = Eigen::Vector3d(1, 1, -1).asDiagonal();  // a mirror
    const Eigen::MatrixXd Y = X * M;
    double s = 0;
    Eigen::MatrixXd R;
    Eigen::VectorXd t;
    for (const bool scaling : {false, true}) {
        procrustes(X, Y, scaling, false, s, R, t);
        EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
        EXPECT_TRUE((R.transpose() * R).isApprox(Eigen::Matrix3d::Identity(), 1e-12));
        // In three dimensions a negative scale times a rotation is a mirror image, so a negative s
        // would bring the reflection back in.
        EXPECT_GE(s, 0.0);
    }
    procrustes(X, Y, false, true, s, R, t);
    EXPECT_TRUE(R.isApprox(M, 1e-12));
    // Planar data mirrored inside their plane: a half turn about the x axis does the same, so the
    // fit without reflections is still exact (the flipped axis is the plane's normal).
    Eigen::MatrixXd P = X;
    P.col(2).setZero();
    const Eigen::Matrix3d My = Eigen::Vector3d(1, -1, 1).asDiagonal();
    procrustes(P, P * My, false, false, s, R, t);
    EXPECT_NEAR(R.determinant(), 1.0, 1e-12);
    // The mapped points are compared and not the matrices: R must turn the normal over to keep
    // determinant 1, while My leaves it alone.
    EXPECT_TRUE((P * R).isApprox(P * My, 1e-10));
}

TEST(Procrustes, TwoDimensionsAndDegenerateSets) {
    const Eigen::MatrixXd X = (Eigen::MatrixXd(3, 2) << 0, 0, 2, 0, 0, 1).finished();
    const Eigen::Matrix2d R0 = Eigen::Rotation2Dd(0.3).toRotationMatrix();
    double s = 0;
    Eigen::MatrixXd R;
    Eigen::VectorXd t;
    procrustes(X, X * R0, false, false, s, R, t);
    EXPECT_TRUE(R.isApprox(R0, 1e-12));

    const Eigen::MatrixXd one = (Eigen::MatrixXd(1, 3) << 1, 2, 3).finished();
    // A single point has no spread, so neither rotation nor scale is determined, and a scale
    // computed as a ratio would be 0 / 0. The identity and 1 are expected, and t is (2,3,4) -
    // (1,2,3).
    procrustes(one, one.array() + 1.0, true, false, s, R, t);
    EXPECT_EQ(s, 1.0);
    EXPECT_EQ(R, Eigen::MatrixXd::Identity(3, 3));
    EXPECT_TRUE(t.isApprox(Eigen::Vector3d::Ones()));
    // With no rows there is no mean to take, and the size of R and t comes from the three columns.
    procrustes(Eigen::MatrixXd(0, 3), Eigen::MatrixXd(0, 3), false, false, s, R, t);
    EXPECT_EQ(R, Eigen::MatrixXd::Identity(3, 3));
    EXPECT_EQ(t, Eigen::VectorXd::Zero(3));
    EXPECT_THROW(procrustes(one, Eigen::MatrixXd::Zero(2, 3), false, false, s, R, t), std::invalid_argument);
}

}  // namespace
}  // namespace veltrim::geometry
