/*
 * Checks how an intensity threshold is picked from a volume and how voxels are then scaled by such
 * a threshold. QuantileImage is compared with a full sort on volumes of distinct values, and with
 * QuantileImageHeap on ties, special values and several thread limits. NormalizeImage is compared
 * with a voxel-by-voxel reference and with small hand-worked matrices. The random volumes use
 * fixed seeds, and each expected value comes from the same volume that is passed to the tested
 * call or from its known contents.
 */
#include "app/GUI.h"
#include "image/Quantile.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <tbb/global_control.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <cmath>
#include <functional>
#include <limits>
#include <random>

namespace veltrim {
namespace {

using test::LogCapture;

// slices x rows x cols of distinct values in (0, 1), shuffled.
image_t DistinctVolume(int slices, int rows, int cols, unsigned seed) {
    const int n = slices * rows * cols;
    std::vector<double> v(n);
    // Dividing by n + 1 keeps both ends out: 48 voxels give 1/49 up to 48/49. With no ties, each
    // rank belongs to exactly one value, so a rank that is off by one changes the result.
    for (int i = 0; i < n; ++i) v[i] = (i + 1.0) / (n + 1.0);
    std::mt19937 rng(seed);
    std::shuffle(v.begin(), v.end(), rng);
    image_t img;
    for (int z = 0, i = 0; z < slices; ++z) {
        Eigen::MatrixXd s(rows, cols);
        for (int k = 0; k < rows * cols; ++k) s.data()[k] = v[i++];
        img.push_back(s);
    }
    return img;
}

// The k-th largest value of slices b..e by sorting.
double KthLargest(const image_t& img, int b, int e, size_t k) {
    std::vector<double> v;
    for (int z = b; z <= e; ++z) v.insert(v.end(), img[z].data(), img[z].data() + img[z].size());
    std::sort(v.begin(), v.end(), std::greater<double>());
    return v[std::min(k, v.size()) - 1];
}

TEST(QuantileImage, TakesKFromTheWholeVolumeEvenOnAPartialRange) {
    const image_t img = DistinctVolume(10, 100, 100, 1);
    // All ten slices hold 100000 voxels, and 0.5% of them is k = 500. Slices 0..4 hold half of
    // that, so a rank taken from the range itself would be 250 and give a larger value.
    EXPECT_EQ(QuantileImage(img, 0.995, 0, 4), KthLargest(img, 0, 4, 500));
    EXPECT_EQ(QuantileImage(img, 0.995, 0, 9), KthLargest(img, 0, 9, 500));
    EXPECT_EQ(QuantileImage(img, 0.85, 2, 6), KthLargest(img, 2, 6, 15000));
    EXPECT_EQ(QuantileImage(img, 0.995, 3, -1), KthLargest(img, 0, 9, 500)) << "either bound -1: all slices";
    EXPECT_EQ(QuantileImage(img, 0.995, -1, 2), KthLargest(img, 0, 9, 500));
    // A range of fewer voxels than k: its minimum.
    EXPECT_EQ(QuantileImage(img, 0.5, 7, 7), KthLargest(img, 7, 7, 10000));
}

TEST(QuantileImage, QuantileOneIsTheMaximumAndZeroTheMinimum) {
    const image_t img = DistinctVolume(6, 13, 17, 2);
    // The rank formula gives 0 for q = 1, yet the maximum is expected, so the rank has to be held
    // at 1 or more.
    EXPECT_EQ(QuantileImage(img, 1.0, 0, 5), KthLargest(img, 0, 5, 1));
    EXPECT_EQ(QuantileImage(img, 1.0, 2, 3), KthLargest(img, 2, 3, 1));
    double mn = 1;
    for (const auto& s : img) mn = std::min(mn, s.minCoeff());
    EXPECT_EQ(QuantileImage(img, 0.0, -1, -1), mn);
    // For q = 0 the rank is all 6 * 221 = 1326 voxels, more than the 442 in these two slices, so
    // the result is their minimum.
    EXPECT_EQ(QuantileImage(img, 0.0, 1, 2), std::min(img[1].minCoeff(), img[2].minCoeff()));
    // k = floor(rows * cols * (slices * (1 - q))): 13 * 17 * (6 * 0.25) = 331.5 -> 331
    EXPECT_EQ(QuantileImage(img, 0.75, 0, 5), KthLargest(img, 0, 5, 331));
}

TEST(QuantileImage, EqualValuesCountSeparately) {
    image_t same(4, Eigen::MatrixXd::Constant(9, 8, 0.3));
    for (double q : {0.0, 0.5, 0.85, 0.995, 1.0}) EXPECT_EQ(QuantileImage(same, q, 0, 3), 0.3) << q;
    // Many ties at the top: 0.9 twice as often as k needs.
    image_t ties(1, Eigen::MatrixXd::Constant(10, 10, 0.1));
    // 20 of the 100 voxels hold 0.9. A tenth of the volume stays within them, while a quarter, 25
    // voxels, reaches past them to 0.1. Counting distinct values instead of voxels would give 0.1
    // in both cases.
    for (int i = 0; i < 20; ++i) ties[0].data()[i] = 0.9;
    EXPECT_EQ(QuantileImage(ties, 0.9, 0, 0), 0.9);  // k = 10
    EXPECT_EQ(QuantileImage(ties, 0.75, 0, 0), 0.1);  // k = 25
}

TEST(QuantileImage, EmptyOrOutOfRangeSlicesGiveZeroWithAWarning) {
    const image_t img = DistinctVolume(3, 4, 4, 3);
    struct Case {
        const char* name;
        image_t img;
        int b, e;
        std::string warning;
    };
    // -1 is the one negative bound that means all slices; -2 is rejected like any other bad range.
    // The texts are matched in full, so rewording a warning means changing it here too.
    const std::vector<Case> cases = {
        {"no slice", {}, -1, -1, "QuantileImage: the volume has no slice; the quantile is taken as 0"},
        {"end past the volume", img, 0, 3, "QuantileImage: slices 0..3 are not a range of the volume's 3 slices; the quantile is taken as 0"},
        {"begin after end", img, 2, 1, "QuantileImage: slices 2..1 are not a range of the volume's 3 slices; the quantile is taken as 0"},
        {"negative begin", img, -2, 1, "QuantileImage: slices -2..1 are not a range of the volume's 3 slices; the quantile is taken as 0"},
        {"empty slices", image_t(2, Eigen::MatrixXd(0, 0)), 0, 1, "QuantileImage: slices 0..1 hold no voxel; the quantile is taken as 0"},
    };
    for (const Case& c : cases) {
        // Created before the call and anew for each case, so that the warning is looked for,
        // exactly once, among the lines of that case.
        LogCapture log;
        EXPECT_EQ(QuantileImage(c.img, 0.995, c.b, c.e), 0.0) << c.name;
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::warn, c.warning), 1) << c.name;
    }
    // q outside [0, 1] still reads a defined value.
    EXPECT_EQ(QuantileImage(img, 1.5, 0, 2), KthLargest(img, 0, 2, 1));
    // With q = -1 the formula gives 16 * (3 * 2) = 96, which is capped at the 48 voxels and yields
    // the minimum. A NaN q is expected to act like rank 1 and yield the maximum.
    EXPECT_EQ(QuantileImage(img, -1.0, 0, 2), KthLargest(img, 0, 2, 48));
    EXPECT_EQ(QuantileImage(img, std::numeric_limits<double>::quiet_NaN(), 0, 2), KthLargest(img, 0, 2, 1));
}

// The parallel selection gives the bits of the serial heap, whatever the number of threads, on odd
// sizes, ties, signed zeros, infinities and partial ranges; a NaN in the range takes the heap.
TEST(QuantileImage, ParallelSelectionEqualsTheHeap) {
    const double inf = std::numeric_limits<double>::infinity(), nan = std::numeric_limits<double>::quiet_NaN();
    std::mt19937 rng(11);
    // Kind 0 draws from a continuous range, kind 1 from seven multiples of 1/8, kind 2 from the
    // special values, and kind 3 is kind 1 with one NaN in the first slice.
    auto volume = [&](int slices, int rows, int cols, int kind) {
        std::uniform_real_distribution<double> u(-1.0, 2.0);
        std::uniform_int_distribution<int> level(0, 6);
        image_t img(static_cast<size_t>(slices), Eigen::MatrixXd(rows, cols));
        for (auto& s : img)
            for (Eigen::Index k = 0; k < s.size(); ++k) {
                double v = kind == 0 ? u(rng) : level(rng) / 8.0;  // kind 1: a few levels, many ties
                if (kind == 2) {
                    // Seven entries match the indices 0..6 that level draws, so the two must
                    // change together. The 1e-310 values are subnormal doubles.
                    const double special[] = {0.0, -0.0, inf, -inf, 1e-310, -1e-310, 0.5};
                    v = special[level(rng)];
                }
                s.data()[k] = v;
            }
        if (kind == 3) img[0](0, 0) = nan;
        return img;
    };
    struct Case { int slices, rows, cols, kind, b, e; };
    for (const Case c : {Case{1, 1, 1, 0, -1, -1}, Case{3, 7, 5, 0, -1, -1}, Case{5, 1, 97, 1, 1, 3},
                         Case{2, 131, 1, 2, -1, -1}, Case{7, 301, 257, 0, 2, 5}, Case{4, 257, 263, 1, 0, 3},
                         Case{3, 65, 1031, 2, 1, 1}, Case{3, 9, 11, 3, -1, -1}}) {
        const image_t img = volume(c.slices, c.rows, c.cols, c.kind);
        for (double q : {0.0, 0.3, 0.85, 0.995, 1.0}) {
            const double ref = QuantileImageHeap(img, q, c.b, c.e);
            for (int threads : {1, 8}) {
                // The limit lasts as long as this object, so it covers the call below and ends
                // with the iteration. It is an upper bound on parallelism, not a promise that
                // eight threads run.
                tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
                const double got = QuantileImage(img, q, c.b, c.e);
                // NaN is unequal to itself, so a NaN result has to be matched separately.
                EXPECT_TRUE(got == ref || (std::isnan(got) && std::isnan(ref)))
                    << c.slices << "x" << c.rows << "x" << c.cols << " kind " << c.kind << " q " << q << ": " << got
                    << " against " << ref;
            }
        }
    }
}

TEST(NormalizeImage, ParallelEqualsEveryVoxelOnItsOwn) {
    GUI gui;
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(-0.5, 1.5);
    for (const auto& [slices, rows, cols] : {std::array<int, 3>{1, 1, 1}, {3, 1, 77}, {5, 263, 257}, {2, 1031, 67}}) {
        image_t img(static_cast<size_t>(slices), Eigen::MatrixXd(rows, cols));
        for (auto& s : img)
            for (Eigen::Index k = 0; k < s.size(); ++k) s.data()[k] = u(rng);
        // Set before the copy, so both volumes start with the same NaN. It fails the >= test and
        // goes through the division, staying NaN.
        img[0](0, 0) = std::numeric_limits<double>::quiet_NaN();
        image_t ref = img;
        for (auto& s : ref)
            for (Eigen::Index k = 0; k < s.size(); ++k) s.data()[k] = s.data()[k] >= 0.7 ? 1.0 : s.data()[k] / 0.7;
        gui.NormalizeImage(img, 0.7);
        // Comparing bytes lets the NaN match and allows no rounding difference: multiplying by 1 /
        // 0.7 instead of dividing could change a last bit and fail here.
        for (size_t z = 0; z < img.size(); ++z)
            EXPECT_EQ(std::memcmp(img[z].data(), ref[z].data(), sizeof(double) * img[z].size()), 0) << slices << " " << z;
    }
}

TEST(NormalizeImage, ClipsAtTheThresholdAndDividesTheRest) {
    GUI gui;
    // The comma initializer fills row by row, so 0.8 lands at (1, 0) and tests a voxel equal to
    // the threshold, which must become 1. The slices differ in shape, so each must be walked by
    // its own size.
    image_t img{(Eigen::MatrixXd(2, 2) << 0.1, 0.5, 0.8, 0.9).finished(), Eigen::MatrixXd::Constant(1, 3, 0.4)};
    gui.NormalizeImage(img, 0.8);
    EXPECT_DOUBLE_EQ(img[0](0, 0), 0.125);
    EXPECT_DOUBLE_EQ(img[0](0, 1), 0.625);
    EXPECT_EQ(img[0](1, 0), 1.0);
    EXPECT_EQ(img[0](1, 1), 1.0);
    EXPECT_DOUBLE_EQ(img[1](0, 2), 0.5);

    image_t zero{(Eigen::MatrixXd(1, 3) << 0.0, 0.3, std::numeric_limits<double>::quiet_NaN()).finished()};
    // With threshold 0, the voxel 0.0 passes the >= test and becomes 1, so 0 / 0 is never formed.
    // NaN fails that test and stays NaN.
    gui.NormalizeImage(zero, 0.0);
    EXPECT_EQ(zero[0](0, 0), 1.0);
    EXPECT_EQ(zero[0](0, 1), 1.0);
    EXPECT_TRUE(std::isnan(zero[0](0, 2)));
}

}  // namespace
}  // namespace veltrim
