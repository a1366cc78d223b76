// Horn-Schunck flow: derivatives at the border, the neighbour average, the volume operators, the
// fused iteration against a plain voxel-by-voxel reference, refusals, and the flow of a shifted blob.
#include "tests/support/MakeVolume.h"
#include "tests/track/ReferenceFlow.h"
#include "track/OpticalFlow.h"

#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>

namespace veltrim {
namespace {

image_t Random(int rows, int cols, int slices, unsigned seed) {
    std::mt19937 rng(seed);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    return test::MakeVolume(rows, cols, slices, [&](double, double, double) { return u(rng); });
}

double MaxAbs(const image_t& v) {
    double m = 0;
    for (const auto& s : v) m = std::max(m, s.cwiseAbs().maxCoeff());
    return m;
}

double MaxDiff(const image_t& a, const image_t& b) {
    EXPECT_EQ(a.size(), b.size());
    double m = 0;
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i) m = std::max(m, (a[i] - b[i]).cwiseAbs().maxCoeff());
    return m;
}

TEST(OpticalFlow, IdenticalVolumesOrNoIterationsGiveExactlyZeroFlow) {
    const image_t a = Random(9, 7, 5, 1), b = Random(9, 7, 5, 2);
    struct Case {
        const image_t* second;
        int iterations;
    };
    for (const Case c : {Case{&a, 1}, Case{&a, 40}, Case{&b, 0}, Case{&b, -3}}) {
        image_t vx, vy, vz;
        OpticalFlow::RunOpticalFlow(a, *c.second, 0.1, c.iterations, vx, vy, vz);
        for (const image_t* v : {&vx, &vy, &vz}) {
            ASSERT_EQ(v->size(), 5u);
            EXPECT_EQ((*v)[4].rows(), 9);
            EXPECT_EQ((*v)[4].cols(), 7);
            EXPECT_EQ(MaxAbs(*v), 0.0) << "iterations " << c.iterations;
        }
    }
}

TEST(OpticalFlow, DerivativesOfTheCornerVoxelAndOfRamps) {
    const image_t i1 = Random(4, 5, 3, 3), i2 = Random(4, 5, 3, 4);
    image_t ex, ey, ez, et;
    OpticalFlow::ComputePartialDerivative(i1, i2, ex, ey, ez, et);
    // Only the voxel itself lies inside the backward cube of (0, 0, 0).
    const double s = i1[0](0, 0) + i2[0](0, 0);
    EXPECT_DOUBLE_EQ(ex[0](0, 0), -s / 8);
    EXPECT_DOUBLE_EQ(ey[0](0, 0), -s / 8);
    EXPECT_DOUBLE_EQ(ez[0](0, 0), -s / 8);
    EXPECT_DOUBLE_EQ(et[0](0, 0), (i1[0](0, 0) - i2[0](0, 0)) / 8);

    // Inside the volume a ramp of slope 1 along one axis gives -1 on that axis and 0 on the others;
    // a brightness rise of 1 between the frames gives Et = -1.
    struct Ramp {
        int axis;
        double want[4];
    };
    for (const Ramp r : {Ramp{0, {-1, 0, 0, 0}}, Ramp{1, {0, -1, 0, 0}}, Ramp{2, {0, 0, -1, 0}}, Ramp{3, {0, 0, 0, -1}}}) {
        auto f = [&](double x, double y, double z) { return r.axis == 0 ? x : r.axis == 1 ? y : r.axis == 2 ? z : 0.5; };
        const image_t a = test::MakeVolume(5, 6, 4, f);
        const image_t b = test::MakeVolume(5, 6, 4, [&](double x, double y, double z) { return f(x, y, z) + (r.axis == 3); });
        OpticalFlow::ComputePartialDerivative(a, b, ex, ey, ez, et);
        const image_t* e[4] = {&ex, &ey, &ez, &et};
        for (int k = 0; k < 4; ++k)
            for (int z = 1; z < 4; ++z)
                for (int y = 1; y < 6; ++y)
                    for (int x = 1; x < 5; ++x) ASSERT_NEAR((*e[k])[z](x, y), r.want[k], 1e-14) << r.axis << " " << k;
    }
}

TEST(OpticalFlow, OneSliceComparesWithTheZeroSliceBelow) {
    const image_t i1 = Random(5, 4, 1, 5), i2 = Random(5, 4, 1, 6);
    image_t ex, ey, ez, et;
    OpticalFlow::ComputePartialDerivative(i1, i2, ex, ey, ez, et);
    ASSERT_EQ(ez.size(), 1u);
    for (int x = 1; x < 5; ++x)
        for (int y = 1; y < 4; ++y) {
            double s = 0;
            for (const image_t* i : {&i1, &i2}) s += (*i)[0].block(x - 1, y - 1, 2, 2).sum();
            EXPECT_NEAR(ez[0](x, y), -s / 8, 1e-15);
        }
    image_t vx, vy, vz, rx, ry, rz;
    OpticalFlow::RunOpticalFlow(i1, i2, 0.5, 7, vx, vy, vz);
    test::ElementwiseOpticalFlow(i1, i2, 0.5, 7, rx, ry, rz);
    EXPECT_GT(MaxAbs(vz), 0.0);
    EXPECT_LE(MaxDiff(vz, rz), 1e-12);
}

TEST(OpticalFlow, NeighbourAverageOfASingleVoxel) {
    struct Case {
        int x, y, z, inside;  // the voxel and how many of its face neighbours lie inside
    };
    for (const Case c : {Case{2, 3, 1, 6}, Case{0, 0, 0, 3}, Case{4, 5, 2, 3}, Case{0, 3, 1, 5}}) {
        image_t v;
        Initialize3DMatrix(v, 3, 5, 6);
        v[c.z](c.x, c.y) = 1.0;
        image_t bar;
        OpticalFlow::ComputeAverageFlow(v, bar);
        double sum = 0;
        int nonzero = 0;
        for (const auto& s : bar) {
            sum += s.sum();
            nonzero += static_cast<int>((s.array() != 0).count());
        }
        EXPECT_EQ(bar[c.z](c.x, c.y), 0.0);
        EXPECT_EQ(nonzero, c.inside);
        EXPECT_NEAR(sum, c.inside / 6.0, 1e-15);  // the factor stays 1/6 at the border
        if (c.x + 1 < 5) {
            EXPECT_EQ(bar[c.z](c.x + 1, c.y), 0.16666666666666666);
        }
        if (c.z > 0) {
            EXPECT_EQ(bar[c.z - 1](c.x, c.y), 0.16666666666666666);
        }
    }
}

TEST(OpticalFlow, VolumeOperatorsAndTheQuotientAsAProductWithTheInverse) {
    const image_t a = Random(3, 4, 2, 7), b = Random(3, 4, 2, 8);
    const image_t q = a / b, p = a * b, s = a + b, d = a - b;
    for (int z = 0; z < 2; ++z)
        for (int y = 0; y < 4; ++y)
            for (int x = 0; x < 3; ++x) {
                const double l = a[z](x, y), r = b[z](x, y);
                EXPECT_EQ(q[z](x, y), l * (1.0 / r));
                EXPECT_EQ(p[z](x, y), l * r);
                EXPECT_EQ(s[z](x, y), l + r);
                EXPECT_EQ(d[z](x, y), l - r);
            }
    // 49 / 49 = 1 but 49 * (1 / 49) is not.
    image_t n, m;
    Initialize3DMatrix(n, 1, 1, 2);
    Initialize3DMatrix(m, 1, 1, 2);
    n[0] << 49.0, 1.0;
    m[0] << 49.0, 0.0;
    const image_t r = n / m;
    EXPECT_NE(r[0](0, 0), 1.0);
    EXPECT_EQ(r[0](0, 1), std::numeric_limits<double>::infinity());  // no guard against zero

    // Every slice of the left operand; a right operand with fewer slices or other sizes is refused.
    image_t shortVol(a.begin(), a.begin() + 1);
    EXPECT_EQ((shortVol * a).size(), 1u);
    EXPECT_THROW(a * shortVol, std::invalid_argument);
    EXPECT_THROW(a + Random(4, 3, 2, 9), std::invalid_argument);
}

// The fused passes give the numbers of the plain voxel-by-voxel reference, also at the faces and at
// the edges of the column tiles and slabs (more than 16 columns, 16 slices and more), for odd and
// even step counts, on one or many threads.
TEST(OpticalFlow, FusedIterationEqualsTheElementwiseForm) {
    struct Case {
        int rows, cols, slices, iterations;
        double alpha;
    };
    for (const Case c : {Case{7, 5, 4, 12, 0.1}, Case{1, 6, 3, 5, 0.3}, Case{6, 1, 1, 5, 1.0}, Case{2, 2, 2, 9, 0.05},
                         Case{11, 9, 6, 30, -0.2}, Case{9, 37, 17, 7, 0.2}, Case{3, 33, 24, 4, 0.1}}) {
        const image_t i1 = Random(c.rows, c.cols, c.slices, 10), i2 = Random(c.rows, c.cols, c.slices, 11);
        image_t rx, ry, rz;
        test::ElementwiseOpticalFlow(i1, i2, c.alpha, c.iterations, rx, ry, rz);
        ASSERT_GT(MaxAbs(rx) + MaxAbs(ry) + MaxAbs(rz), 0.0);
        for (int threads : {1, 4}) {
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
            image_t vx, vy, vz;
            OpticalFlow::RunOpticalFlow(i1, i2, c.alpha, c.iterations, vx, vy, vz);
            EXPECT_LE(MaxDiff(vx, rx), 1e-12) << c.rows << "x" << c.cols << "x" << c.slices << " threads " << threads;
            EXPECT_LE(MaxDiff(vy, ry), 1e-12);
            EXPECT_LE(MaxDiff(vz, rz), 1e-12);
        }
    }
}

TEST(OpticalFlow, RefusesAlphaZeroAndVolumesOfDifferentSizes) {
    const image_t a = Random(4, 4, 3, 12);
    image_t vx, vy, vz;
    for (double alpha : {0.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity()})
        EXPECT_THROW(OpticalFlow::RunOpticalFlow(a, a, alpha, 3, vx, vy, vz), std::invalid_argument) << alpha;
    for (const image_t& b : {Random(4, 4, 2, 13), Random(4, 5, 3, 13), Random(5, 4, 3, 13)}) {
        EXPECT_THROW(OpticalFlow::RunOpticalFlow(a, b, 0.1, 3, vx, vy, vz), std::invalid_argument);
        image_t ex, ey, ez, et;
        EXPECT_THROW(OpticalFlow::ComputePartialDerivative(a, b, ex, ey, ez, et), std::invalid_argument);
    }
    image_t ragged = a;
    ragged[1].resize(3, 4);
    EXPECT_THROW(OpticalFlow::RunOpticalFlow(ragged, ragged, 0.1, 3, vx, vy, vz), std::invalid_argument);
    // Empty volumes give empty flow, slices without rows or columns flow of their size.
    OpticalFlow::RunOpticalFlow(image_t(), image_t(), 0.1, 3, vx, vy, vz);
    EXPECT_TRUE(vx.empty() && vy.empty() && vz.empty());
    for (const Eigen::MatrixXd& slice : {Eigen::MatrixXd(0, 5), Eigen::MatrixXd(5, 0)}) {
        const image_t flat(3, slice);
        OpticalFlow::RunOpticalFlow(flat, flat, 0.1, 3, vx, vy, vz);
        ASSERT_EQ(vz.size(), 3u);
        EXPECT_EQ(vz[2].rows(), slice.rows());
        EXPECT_EQ(vz[2].cols(), slice.cols());
    }
}

// A smooth blob moved by half a voxel along one axis: the flow at its centre points along that axis
// with about that magnitude, and the other two components stay small.
TEST(OpticalFlow, HalfVoxelShiftOfASmoothBlob) {
    const int rows = 28, cols = 26, slices = 24;
    const double cx = 13.2, cy = 12.7, cz = 11.6, sigma = 3.0;
    for (int axis = 0; axis < 3; ++axis)
        for (double shift : {0.5, -0.5}) {
            auto blob = [&](double dx, double dy, double dz) {
                return [=](double x, double y, double z) {
                    const double d2 = (x - cx - dx) * (x - cx - dx) + (y - cy - dy) * (y - cy - dy) +
                                      (z - cz - dz) * (z - cz - dz);
                    return 0.1 + 0.8 * std::exp(-d2 / (2 * sigma * sigma));
                };
            };
            const image_t i1 = test::MakeVolume(rows, cols, slices, blob(0, 0, 0));
            const image_t i2 = test::MakeVolume(rows, cols, slices, blob(axis == 0 ? shift : 0, axis == 1 ? shift : 0,
                                                                         axis == 2 ? shift : 0));
            image_t v[3];
            OpticalFlow::RunOpticalFlow(i1, i2, 0.1, 200, v[0], v[1], v[2]);
            const int x = static_cast<int>(std::round(cx)), y = static_cast<int>(std::round(cy)),
                      z = static_cast<int>(std::round(cz));
            for (int k = 0; k < 3; ++k) {
                const double got = v[k][z](x, y);
                if (k == axis) {
                    EXPECT_NEAR(got, shift, 0.3 * std::abs(shift)) << "axis " << axis << " shift " << shift;
                } else {
                    EXPECT_LT(std::abs(got), 0.1 * std::abs(shift)) << "axis " << axis << " component " << k;
                }
            }
        }
}

}  // namespace
}  // namespace veltrim
