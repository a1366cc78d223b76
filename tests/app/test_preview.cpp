/*
 * Checks how a TIFF stack is loaded for the preview and what the viewer then shows of it.
 * LoadPreviewImage takes the slice, channel and frame counts from the description, puts channel 0
 * of the first frame into imgData[0] and scales it by a high quantile of its brightness;
 * Draw3DImage then turns the chosen slice range into the main layer's picture. A load that fails
 * has to leave the earlier stack whole, and one that succeeds must not leave the earlier picture
 * on screen. The tests write their small stacks into the working directory first.
 */
#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/support/LogCapture.h"
#include "tests/app/TiffFixture.h"

#include <gtest/gtest.h>

#include <fstream>

namespace veltrim {
namespace {

using testing::internal::CaptureStderr;
using testing::internal::GetCapturedStderr;

// 2 channels x 3 slices x 2 frames of 10 x 12: channel 0 of slice z holds 10 (z + 1) + r, channel 1 250.
void WriteTwoChannelStack(const std::string& path) {
    // Channels vary fastest, then slices, then frames: p = channel + 2 * slice + 6 * frame. Page 4
    // is channel 0 of slice 2, as (4 / 2) % 3 = 2, and holds 30 + r.
    test::WriteTiff8(path, test::MakePages(12, 10, 12, [](int p, int r, int) {
                         return p % 2 == 1 ? 250 : 10 * ((p / 2) % 3 + 1) + r;
                     }),
                     "ImageJ=1.53\nimages=12\nchannels=2\nslices=3\nframes=2\n");
}

TEST(PreviewLoad, ReadsTheDescriptionAndChannelZeroOfFrameZeroNormalisedAtItsQuantile) {
    WriteTwoChannelStack("two_channels.tif");
    GUI g;
    // Not the default range start, so that the load can be seen to keep it while it moves layerEnd
    // to the last slice.
    g.layerBegin = 1;
    ASSERT_TRUE(g.LoadPreviewImage("two_channels.tif"));
    EXPECT_EQ(g.layerPerImg, 3);
    EXPECT_EQ(g.channelPerSlice, 2);
    EXPECT_EQ(g.frameNum, 2);
    EXPECT_EQ(g.imgRows, 10);
    EXPECT_EQ(g.imgCols, 12);
    EXPECT_EQ(g.framesLoaded, 1);
    EXPECT_EQ(g.layerBegin, 1);  // kept
    EXPECT_EQ(g.layerEnd, 2);
    // 360 voxels, k = floor(360 * 0.005) = 1: the brightest voxel, 39 / 255.
    EXPECT_DOUBLE_EQ(g.previewQuantileValue, 39.0 / 255.0);
    ASSERT_EQ(g.imgData[0].size(), 3u);
    // Slice 2, row 9 holds 30 + 9 = 39, the quantile itself, and so becomes 1; the 255 cancels
    // out, which leaves 10 / 39 and 25 / 39 below. Had channel 1 slipped in, its 250 would have
    // set the scale.
    EXPECT_DOUBLE_EQ(g.imgData[0][2](9, 4), 1.0);
    EXPECT_NEAR(g.imgData[0][0](0, 0), 10.0 / 39.0, 1e-12);
    EXPECT_NEAR(g.imgData[0][1](5, 7), 25.0 / 39.0, 1e-12);
}

// The description promises 30 slices but the file has 28 pages. The count has to follow the pages,
// or layerEnd would point past the end of imgData[0].
TEST(PreviewLoad, AShortStackSetsTheSliceCountToTheSlicesRead) {
    test::WriteTiff8("short.tif", test::MakePages(28, 4, 5, [](int p, int, int) { return p; }), "slices=30\n");
    GUI g;
    ASSERT_TRUE(g.LoadPreviewImage("short.tif"));
    EXPECT_EQ(g.layerPerImg, 28);
    EXPECT_EQ(g.layerEnd, 27);
    EXPECT_EQ(g.imgData[0].size(), 28u);
}

// The quantile is 0 here, and a plain 0 / 0 would give NaN; the voxels come out as 1 instead, like
// any voxel that equals the quantile.
TEST(PreviewLoad, ABlackStackBecomesAllOnes) {
    test::WriteTiff8("black.tif", test::MakePages(2, 3, 3, [](int, int, int) { return 0; }), "slices=2");
    GUI g;
    ASSERT_TRUE(g.LoadPreviewImage("black.tif"));
    EXPECT_EQ(g.previewQuantileValue, 0.0);
    ASSERT_EQ(g.imgData[0].size(), 2u);
    EXPECT_EQ(g.imgData[0][1].minCoeff(), 1.0);
}

TEST(PreviewLoad, AFailedLoadLeavesTheOpenStackAndItsDescriptionAsTheyWere) {
    WriteTwoChannelStack("good.tif");
    // Plain text with description keys in it: if they were taken over before the pages are read,
    // 7, 3 and 9 would show in the fields checked below.
    std::ofstream("not_a_tiff.tif") << "slices=7 channels=3 frames=9\n";
    // A description that parses, over pages that cannot make a frame (slice 1 has another size).
    std::vector<test::Page8> pages = test::MakePages(6, 4, 5, [](int, int, int) { return 9; });
    // With 3 channels, page 1 * 3 + 0 = 3 is channel 0 of slice 1, so the mismatch lies among the
    // pages that the preview reads.
    pages[3] = test::Page8::Zero(6, 6);
    test::WriteTiff8("odd_pages.tif", pages, "slices=5\nchannels=3\nframes=4\n");
    test::LogCapture log;
    GUI g;
    ASSERT_TRUE(g.LoadPreviewImage("good.tif"));
    // A copy, so that the comparison after each failed load is against the pixels as they were.
    const image_t frame0 = g.imgData[0];
    const double q = g.previewQuantileValue;
    for (const char* bad : {"missing.tif", "not_a_tiff.tif", "odd_pages.tif"}) {
        CaptureStderr();
        EXPECT_FALSE(g.LoadPreviewImage(bad)) << bad;
        EXPECT_NE(GetCapturedStderr().find("Error open tiff image\n"), std::string::npos) << bad;
        EXPECT_EQ(g.imgData[0], frame0) << bad;
        EXPECT_EQ(g.layerPerImg, 3) << bad;
        EXPECT_EQ(g.channelPerSlice, 2) << bad;
        EXPECT_EQ(g.frameNum, 2) << bad;
        EXPECT_EQ(g.imgRows, 10) << bad;
        EXPECT_EQ(g.imgCols, 12) << bad;
        EXPECT_EQ(g.layerEnd, 2) << bad;
        EXPECT_EQ(g.framesLoaded, 1) << bad;
        EXPECT_EQ(g.previewQuantileValue, q) << bad;
    }
    EXPECT_NE(log.text().find("Error open tiff image"), std::string::npos);
}

// Both stacks have the same size and slice range and differ only in which columns are bright, so a
// redraw decided by the range alone would keep the first picture.
TEST(PreviewLoad, ANewStackReplacesTheShownProjectionEvenWithTheSameSliceRange) {
    test::WriteTiff8("first.tif", test::MakePages(3, 4, 5, [](int, int, int c) { return c < 2 ? 200 : 20; }), "");
    test::WriteTiff8("second.tif", test::MakePages(3, 4, 5, [](int, int, int c) { return c < 2 ? 20 : 200; }), "");
    GUI g;
    test::SetUpLayers(g);
    ASSERT_TRUE(g.LoadPreviewImage("first.tif"));
    g.Draw3DImage();
    // The texture is indexed by column first, hence 5 rows for images 5 columns wide. (0, 0) lies
    // in the bright columns of the first stack and (4, 0) in the dark ones; the second stack swaps
    // them.
    ASSERT_EQ(g.viewer.data().texture_R.rows(), 5);
    EXPECT_GT(g.viewer.data().texture_R(0, 0), g.viewer.data().texture_R(4, 0));
    ASSERT_TRUE(g.LoadPreviewImage("second.tif"));
    g.Draw3DImage();
    EXPECT_LT(g.viewer.data().texture_R(0, 0), g.viewer.data().texture_R(4, 0));
}

TEST(PreviewLoad, AStackWithFewerSlicesThanTheRangeStartShowsNoStalePicture) {
    test::WriteTiff8("deep.tif", test::MakePages(8, 4, 5, [](int, int, int) { return 100; }), "slices=8");
    test::WriteTiff8("thin.tif", test::MakePages(2, 4, 5, [](int, int, int) { return 100; }), "slices=2");
    GUI g;
    test::SetUpLayers(g);
    ASSERT_TRUE(g.LoadPreviewImage("deep.tif"));
    // Valid for the 8 slices of this stack, beyond the end of the next.
    g.layerBegin = 5;
    g.Draw3DImage();
    EXPECT_EQ(g.viewer.data().V.rows(), 4);
    ASSERT_TRUE(g.LoadPreviewImage("thin.tif"));  // layerBegin 5 stays, beyond its 2 slices
    CaptureStderr();
    g.Draw3DImage();
    EXPECT_NE(GetCapturedStderr().find("ERROR: assert(layerBegin >= 0 && layerBegin < num)"), std::string::npos);
    // The mesh had the 4 corners of the image quad; none are left, so the deep stack's picture is
    // gone although the range was refused.
    EXPECT_EQ(g.viewer.data().V.rows(), 0);
}

// The warning depends on stage1Done and on the load succeeding. It names the previous file too, so
// that path has to be read before imagePath is replaced.
TEST(FileLoad, AfterStageOneWarnsThatTheHeldResultsBelongToThePreviousStack) {
    WriteTwoChannelStack("first.tif");
    WriteTwoChannelStack("second.tif");
    const std::string warning =
        "Loaded second.tif after stage 1: the markers, splines and results held belong to the previous stack "
        "first.tif.";
    GUI g;
    {
        test::LogCapture log;
        ASSERT_TRUE(g.LoadStackFromMenu("first.tif"));
        for (const auto& l : log.lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.text;
    }
    EXPECT_EQ(g.imagePath, "first.tif");
    g.stage1Done = true;
    {
        test::LogCapture log;
        CaptureStderr();
        EXPECT_FALSE(g.LoadStackFromMenu("missing.tif"));
        // Called just to end the capture, which also keeps the expected error text out of the
        // test's output.
        GetCapturedStderr();
        EXPECT_EQ(g.imagePath, "first.tif");
        EXPECT_EQ(test::LogCapture::count(log.lines(), spdlog::level::warn, warning), 0);
    }
    {
        test::LogCapture log;
        ASSERT_TRUE(g.LoadStackFromMenu("second.tif"));
        EXPECT_EQ(g.imagePath, "second.tif");
        EXPECT_EQ(test::LogCapture::count(log.lines(), spdlog::level::warn, warning), 1);
    }
}

}  // namespace
}  // namespace veltrim
