/*
 * Checks how slices of a frame are projected into 8-bit textures, by maximum or by mean, calling
 * the GUI's compute methods directly and reading compressedImgTexture. Each projection takes the
 * slices layerBegin to layerEnd, both included, divides by a darken factor and stores the result
 * transposed, so texture (c, r) is image (r, c). The tests build small synthetic frames whose grey
 * values can be worked out by hand. Refused input is recognised by a message on stderr together
 * with a texture that was left alone.
 */
#include "app/GUI.h"
#include "app/ProjectionTexture.h"
#include "tests/app/HeadlessImGui.h"

#include <gtest/gtest.h>

namespace veltrim {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// 100 rows x 60 columns, 4 slices: slice z holds (r + c + z) % 7 / 6 at (r, c).
image_t Frame100x60() {
    return test::MakeFrame(100, 60, 4, [](int r, int c, int z) { return ((r + c + z) % 7) / 6.0; });
}

// The frame is not square, so a missing transpose shows in the texture's size already.
TEST(ProjectionTexture, MaxIsTheTransposedBrightestSliceDarkened) {
    GUI g;
    const image_t frame = Frame100x60();
    g.layerBegin = 1;
    g.layerEnd = 3;
    g.ComputeCompressedTextureMax(frame, 0);
    const Texture8& T = g.compressedImgTexture[0];
    ASSERT_EQ(T.rows(), 60);
    ASSERT_EQ(T.cols(), 100);
    for (int r = 0; r < 100; r += 7)
        for (int c = 0; c < 60; c += 5) {
            // Slice 0 lies outside the range and is left out. At (0, 0) slices 1 to 3 hold 1/6,
            // 2/6 and 3/6, so the grey is 0.5 * 255 / 1.4 = 91.07, stored as 91.
            const double m = std::max({frame[1](r, c), frame[2](r, c), frame[3](r, c)});
            // The factor is the GUI's default, held as a float. Widening 1.4f repeats its
            // rounding; a double 1.4 differs slightly and could truncate to another grey.
            EXPECT_EQ(T(c, r), static_cast<int>(m * 255.0 / static_cast<double>(1.4f))) << r << ", " << c;
        }
}

TEST(ProjectionTexture, DarkenFactorMapsFullIntensityAndLowFactorsAreClamped) {
    struct Case {
        float darken;
        int grey;  // of intensity 1
    };
    // 255 / 1.4 = 182.1 gives 182 and 255 / 3 gives 85. Factors below 1 count as 1: without that,
    // 0.5 would ask for 510, and 0 would divide by zero.
    for (const Case& c : {Case{1.4f, 182}, Case{1.f, 255}, Case{3.f, 85}, Case{0.5f, 255}, Case{0.f, 255},
                          Case{-2.f, 255}}) {
        GUI g;
        const image_t ones = test::MakeFrame(3, 2, 1, [](int r, int, int) { return r == 0 ? 1.0 : 0.6; });
        g.darkenFactorMax = g.darkenFactorMean = c.darken;
        g.ComputeCompressedTextureMax(ones, 0);
        EXPECT_EQ(g.compressedImgTexture[0](0, 0), c.grey) << "max, darken " << c.darken;
        // 0.6 stays 0.6 * 255 / max(darken, 1): never wraps past 255.
        EXPECT_EQ(g.compressedImgTexture[0](1, 2), static_cast<int>(0.6 * 255 / std::max(1.0, double(c.darken))));
        g.ComputeCompressedTextureAvg(ones, 0);
        EXPECT_EQ(g.compressedImgTexture[0](0, 0), c.grey) << "mean, darken " << c.darken;
    }
}

TEST(ProjectionTexture, MeanOfOneSliceIsThatSliceAndOfSeveralTheirAverage) {
    GUI g;
    const image_t frame = Frame100x60();
    g.darkenFactorMean = 1.f;
    // Equal bounds mean one slice, not an empty range.
    g.layerBegin = g.layerEnd = 2;
    g.ComputeCompressedTextureAvg(frame, 0);
    for (int r = 0; r < 100; r += 9)
        for (int c = 0; c < 60; c += 7)
            EXPECT_EQ(g.compressedImgTexture[0](c, r), static_cast<int>(frame[2](r, c) * 255.0));
    g.layerBegin = 0;
    g.layerEnd = 3;
    g.ComputeCompressedTextureAvg(frame, 0);
    // At (5, 9) the slices hold 0, 1/6, 2/6 and 3/6, which sum to 1; 1 * 255 / 4 = 63.75 is stored
    // as 63.
    const double sum = frame[0](5, 9) + frame[1](5, 9) + frame[2](5, 9) + frame[3](5, 9);
    EXPECT_EQ(g.compressedImgTexture[0](9, 5), static_cast<int>(sum * (255.0 / 4.0)));
}

TEST(ProjectionTexture, EmptySliceRangeGivesAZeroTextureForBothProjections) {
    GUI g;
    // All ones, so any slice read by mistake would give a value above zero. Both bounds are valid
    // indexes; only their order makes the range empty, which is accepted, unlike the bounds in the
    // next test.
    const image_t frame = test::MakeFrame(5, 4, 4, [](int, int, int) { return 1.0; });
    g.layerBegin = 3;
    g.layerEnd = 1;
    g.ComputeCompressedTextureAvg(frame, 0);
    ASSERT_EQ(g.compressedImgTexture[0].rows(), 4);
    EXPECT_EQ(g.compressedImgTexture[0].cast<int>().maxCoeff(), 0);
    g.ComputeCompressedTextureMax(frame, 0);
    EXPECT_EQ(g.compressedImgTexture[0].cast<int>().maxCoeff(), 0);
}

TEST(ProjectionTexture, SliceRangeOutsideTheFrameLeavesTheTextureAndSaysWhy) {
    struct Case {
        int slices, begin, end;
        const char* message;
    };
    // The checks run in the order count, begin, end, and the first failure is the one reported.
    // With no slices, begin 0 is out of range too, yet the message is about the count.
    const Case cases[] = {
        {0, 0, 0, "ERROR: assert(num > 0)"},
        {4, -1, 2, "ERROR: assert(layerBegin >= 0 && layerBegin < num)"},
        {4, 4, 3, "ERROR: assert(layerBegin >= 0 && layerBegin < num)"},
        {4, 0, 4, "ERROR: assert(layerEnd >=0 && layerEnd < num)"},
        {4, 0, -1, "ERROR: assert(layerEnd >=0 && layerEnd < num)"},
    };
    for (const Case& c : cases) {
        for (bool mean : {false, true}) {
            GUI g;
            // The 7s mark the earlier content, so both a cleared and a recomputed texture would be
            // noticed.
            g.compressedImgTexture[0] = Texture8::Constant(2, 2, 7);
            const image_t frame = test::MakeFrame(3, 3, c.slices, [](int, int, int) { return 0.5; });
            g.layerBegin = c.begin;
            g.layerEnd = c.end;
            CaptureStderr();
            if (mean) g.ComputeCompressedTextureAvg(frame, 0);
            else g.ComputeCompressedTextureMax(frame, 0);
            // Compared whole, so a second message after the first would fail as well.
            EXPECT_EQ(GetCapturedStderr(), std::string(c.message) + "\n");
            EXPECT_EQ(g.compressedImgTexture[0], Texture8::Constant(2, 2, 7));
        }
    }
}

TEST(ProjectionTexture, SlicesOfAnotherSizeAreRefusedNotRead) {
    GUI g;
    image_t frame = test::MakeFrame(6, 5, 3, [](int, int, int) { return 0.5; });
    // Assigning shrinks this slice to 2 x 2 while the others stay 6 x 5; reading it with the first
    // slice's size would run past its end.
    frame[2] = Eigen::MatrixXd::Ones(2, 2);
    g.layerBegin = 0;
    g.layerEnd = 2;
    CaptureStderr();
    g.ComputeCompressedTextureMax(frame, 0);
    EXPECT_NE(GetCapturedStderr().find("slice 2"), std::string::npos);
    EXPECT_EQ(g.compressedImgTexture[0].size(), 0);
    g.layerEnd = 1;  // the odd slice is not used
    g.ComputeCompressedTextureMax(frame, 0);
    EXPECT_EQ(g.compressedImgTexture[0].rows(), 5);
}

TEST(ProjectionTexture, TextureIndexGrowsTheListAndANegativeIndexWritesNothing) {
    GUI g;
    const image_t frame = test::MakeFrame(3, 2, 1, [](int, int, int) { return 1.0; });
    // Writing index 3 has to extend the list to 4 entries first, since a new GUI holds fewer.
    g.ComputeCompressedTextureMax(frame, 3);
    ASSERT_EQ(g.compressedImgTexture.size(), 4u);
    EXPECT_EQ(g.compressedImgTexture[3].rows(), 2);
    CaptureStderr();
    g.ComputeCompressedTextureAvg(frame, -1);
    EXPECT_NE(GetCapturedStderr().find("negative"), std::string::npos);
    EXPECT_EQ(g.compressedImgTexture.size(), 4u);
}

TEST(ProjectionTexture, AllLoadedFramesFollowTheModeAndStayInsideTheHeldFrames) {
    GUI g;
    // Each frame is bright in a different slice, so the two modes are easy to tell apart: the mean
    // is 127.5, stored as 127, and the maximum is 255.
    g.imgData = {test::MakeFrame(2, 2, 2, [](int, int, int z) { return z == 0 ? 1.0 : 0.0; }),
                 test::MakeFrame(2, 2, 2, [](int, int, int z) { return z == 0 ? 0.0 : 1.0; })};
    g.layerBegin = 0;
    g.layerEnd = 1;
    g.darkenFactorMax = g.darkenFactorMean = 1.f;
    g.framesLoaded = 5;  // more than held: only the held frames are read
    g.textureMode = 1;
    g.ComputeCompressedTextureForAllLoadedFrames();
    ASSERT_EQ(g.compressedImgTexture.size(), 2u);
    EXPECT_EQ(g.compressedImgTexture[0](0, 0), 127);
    EXPECT_EQ(g.compressedImgTexture[1](0, 0), 127);
    g.textureMode = 0;
    g.ComputeCompressedTextureForAllLoadedFrames();
    EXPECT_EQ(g.compressedImgTexture[1](0, 0), 255);
    g.textureMode = 2;  // no such mode: nothing recomputed
    // A value neither mode would produce here; recomputing would overwrite it with 127 or 255.
    g.compressedImgTexture[1](0, 0) = 9;
    g.ComputeCompressedTextureForAllLoadedFrames();
    EXPECT_EQ(g.compressedImgTexture[1](0, 0), 9);
}

TEST(ProjectionTexture, GreyValuesTruncateAndClamp) {
    EXPECT_EQ(ToGrey(182.9), 182);
    EXPECT_EQ(ToGrey(255.0), 255);
    EXPECT_EQ(ToGrey(300.0), 255);
    EXPECT_EQ(ToGrey(-3.0), 0);
    // NaN needs its own case because it fails every comparison, and converting it to an integer is
    // undefined in C++.
    EXPECT_EQ(ToGrey(std::nan("")), 0);
}

}  // namespace
}  // namespace veltrim
