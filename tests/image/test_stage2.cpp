// Stage 2 headless: histogram, normalisation, first-frame fit, solver tolerance, later frames.
#include "app/GUI.h"
#include "image/HistogramPlot.h"
#include "image/Quantile.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/support/LogCapture.h"
#include "tests/app/TiffFixture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>

namespace veltrim {
namespace {

// Slice z of a frame: value 0.1 * z + 0.01 * (r + c) (4 x 5 slices).
image_t SmallFrame(int slices) {
    return test::MakeFrame(4, 5, slices, [](int r, int c, int z) { return 0.1 * z + 0.01 * (r + c); });
}

// A dark disk in a bright, slightly graded layer; rows x cols, values in [0, 1].
double Sample(int r, int c, int z, int frame) {
    // The disk is centred at row 11 + frame, column 9. The largest value in the third frame, 0.7 +
    // 0.004 * 23 + 0.04 + 0.02 = 0.852, stays below 1, so the conversion to 8 bits does not clip.
    const double d = std::hypot(r - 11.0 - frame, c - 9.0);
    return (d < 4.0 ? 0.25 : 0.7) + 0.004 * r + 0.02 * (z % 3) + 0.01 * frame;
}

// frames x slices pages of 24 x 20 pixels (8 bit).
void WriteStack(const std::string& path, int frames, int slices, int pagesToWrite = -1) {
    // The description promises frames * slices pages even when pagesToWrite asks for fewer; that
    // is how a truncated stack is made.
    const int pages = pagesToWrite >= 0 ? pagesToWrite : frames * slices;
    test::WriteTiff8(path, test::MakePages(pages, 24, 20, [&](int p, int r, int c) {
                         return static_cast<int>(std::lround(255.0 * Sample(r, c, p % slices, p / slices)));
                     }),
                     "ImageJ=1.53\nimages=" + std::to_string(frames * slices) + "\nslices=" + std::to_string(slices) +
                         "\nframes=" + std::to_string(frames) + "\n");
}

// Selects the whole slice range of the frame; a test that wants a narrower range or a crop sets it
// afterwards. A failed load leaves this helper, not the test that called it.
void LoadFrame0(GUI& g, const std::string& path, int slices) {
    ASSERT_TRUE(g.LoadPreviewImage(path));
    g.imagePath = path;
    g.layerPerImg = slices;
    g.layerBegin = 0;
    g.layerEnd = slices - 1;
}

}  // namespace

// Before any quantile: thres is 0, and the panel draws with it (no image yet).
TEST(Stage2, ThresholdIsZeroBeforeTheFirstQuantile) {
    test::LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    EXPECT_EQ(g.thres, 0.0f);
    EXPECT_EQ(g.preparedFrames, 0);
    EXPECT_FALSE(g.framesPrepared);
    // The flag makes the next DrawStage2 compute the histogram and the preview; without an image
    // both have to cope with an empty frame 0.
    g.stage2Entered = true;
    imgui.frame([&] {
        ImGui::Begin("panel");
        g.DrawStage2();
        ImGui::End();
    });
    EXPECT_EQ(g.thres, 0.0f);  // the preview had no frame to take it from
    EXPECT_EQ(g.imgHist.hist.sum(), 0.0f);
    EXPECT_NE(log.text().find("Normalization preview: no image loaded"), std::string::npos);
}

TEST(Stage2, HistogramOverTheSliceRange) {
    GUI g;
    const image_t f = SmallFrame(3);
    g.layerBegin = 1;
    g.layerEnd = 2;
    g.ComputeImgHist(f);
    ASSERT_EQ(g.imgHist.hist.rows(), 50);
    EXPECT_EQ(g.imgHist.hist.sum(), 40.0f);  // two slices of 20 voxels
    // Slice 1 starts at 0.1 and slice 2 ends at 0.2 + 0.01 * (3 + 4) = 0.27. The margin of 1e-4 on
    // both sides keeps the largest value inside: with w = 0.1702 / 50 = 0.003404 it lands in bin
    // floor(0.1701 / 0.003404) = 49, where without a margin it would reach 50.
    EXPECT_DOUBLE_EQ(g.imgHist.minValue, 0.1 - 1e-4);
    EXPECT_DOUBLE_EQ(g.imgHist.maxValue, 0.2 + 0.07 + 1e-4);
    const double w = (g.imgHist.maxValue - g.imgHist.minValue) / 50;
    Eigen::MatrixXf expect = Eigen::MatrixXf::Zero(50, 1);
    for (int z = 1; z <= 2; ++z)
        for (int k = 0; k < 20; ++k) expect(static_cast<int>(std::floor((f[z].data()[k] - g.imgHist.minValue) / w)), 0) += 1;
    EXPECT_EQ(g.imgHist.hist, expect);

    // Slices beyond the frame are skipped; an empty range gives zero counts.
    g.layerEnd = 9;
    g.ComputeImgHist(f);
    EXPECT_EQ(g.imgHist.hist.sum(), 40.0f);
    g.layerBegin = 2;
    g.layerEnd = 1;
    g.ComputeImgHist(f);
    EXPECT_EQ(g.imgHist.hist.rows(), 50);
    EXPECT_EQ(g.imgHist.hist.sum(), 0.0f);
}

// The line's x on screen for threshold t (the last primitive on the window's draw list).
TEST(Stage2, ThresholdLineIsClampedIntoThePlot) {
    test::HeadlessImGui imgui;
    hist_t h;
    h.hist = Eigen::MatrixXf::Constant(50, 1, 3.0f);
    h.minValue = 0.2;
    h.maxValue = 0.7;
    struct Case {
        double t, u;
    };
    // u is the position as a share of the plot, (t - 0.2) / 0.5 limited to 0..1: 0.3 gives 0.2,
    // while -3 and 9 stop at the two ends.
    for (const Case c : {Case{0.45, 0.5}, Case{0.2, 0.0}, Case{-3.0, 0.0}, Case{0.7, 1.0}, Case{9.0, 1.0}, Case{0.3, 0.2}}) {
        float x0 = 0, x = 0, width = 0;
        imgui.frame([&] {
            ImGui::SetNextWindowSize(ImVec2(300, 400));
            ImGui::Begin("panel");
            width = ImGui::GetWindowWidth();
            x0 = ImGui::GetCursorScreenPos().x;
            PlotHistogramWithThreshold(h, c.t);
            const ImDrawList* list = ImGui::GetWindowDrawList();
            const int n = list->VtxBuffer.Size;
            // The line is the last thing drawn and ends the buffer with four vertices; their mean
            // x is its centre, whatever its thickness.
            x = 0.25f * (list->VtxBuffer[n - 1].pos.x + list->VtxBuffer[n - 2].pos.x + list->VtxBuffer[n - 3].pos.x +
                         list->VtxBuffer[n - 4].pos.x);
            ImGui::End();
        });
        // The plot takes 0.75 of the window less 2 pixels: for 300 pixels that is 223, so u = 0.2
        // lies 44.6 pixels right of x0.
        EXPECT_NEAR(x, x0 + (0.75f * width - 2.0f) * c.u, 0.6) << c.t;
    }
}

TEST(Stage2, ComputeBsplineNormalisesFrameZeroAndFitsDegreeTwo) {
    GUI g;
    g.imgData[0] = test::MakeFrame(30, 26, 8, [](int r, int c, int z) { return 0.01 * ((r * 7 + c * 3 + z) % 50); });
    g.layerBegin = 1;
    g.layerEnd = 6;
    g.normalizeQuantile = 0.9f;
    g.bsplineDegree = 3;  // the slider only keeps its value
    const image_t before = g.imgData[0];
    // Taken beforehand, as the fit normalises frame 0 in place. The quantile looks at slices 1 to
    // 6, but the result is applied to all 8.
    const double t = QuantileImage(before, 0.9f, 1, 6);
    ASSERT_TRUE(g.ComputeFirstFrameBspline(0.7, 0.6, 0.8));
    EXPECT_EQ(g.thres, static_cast<float>(t));
    EXPECT_TRUE(g.stage2Done);
    for (size_t z = 0; z < before.size(); ++z)
        for (Eigen::Index k = 0; k < before[z].size(); ++k) {
            const double v = before[z].data()[k];
            EXPECT_EQ(g.imgData[0][z].data()[k], v >= g.thres ? 1.0 : v / g.thres);
        }
    const bspline& b = g.bsplv[0];
    EXPECT_TRUE(b.IsFitted());
    EXPECT_EQ(b.degree, 2);
    // numX and numY are the image size times the given ratio, rounded up: 30 * 0.7 = 21, and 26 *
    // 0.6 = 15.6 becomes 16.
    EXPECT_EQ(b.numX, 21);
    EXPECT_EQ(b.numY, 16);
    EXPECT_EQ(b.tolerance, g.bsplineSolverTol);
    EXPECT_EQ(g.compressedImgTexture[0].rows(), 26);  // columns x rows
    EXPECT_EQ(g.compressedImgTexture[0].cols(), 30);
}

// Three refusals in turn: no frame, a slice range ending at 5 in a frame of 3 slices, and a frame
// of one row. stage2Done stays false throughout, and the bad range is noticed before pixels are
// changed.
TEST(Stage2, ComputeBsplineRefusedWithoutUsableFrame) {
    test::LogCapture log;
    GUI g;
    EXPECT_FALSE(g.ComputeFirstFrameBspline(0.7, 0.7, 0.7));
    EXPECT_FALSE(g.stage2Done);
    g.imgData[0] = SmallFrame(3);
    g.layerBegin = 0;
    g.layerEnd = 5;  // beyond the frame
    EXPECT_FALSE(g.ComputeFirstFrameBspline(0.7, 0.7, 0.7));
    EXPECT_FALSE(g.stage2Done);
    EXPECT_EQ(g.imgData[0][0](1, 1), 0.02);  // not normalised
    g.imgData[0] = test::MakeFrame(1, 30, 6, [](int, int, int) { return 0.5; });  // one row: too small to fit
    g.layerEnd = 5;
    EXPECT_FALSE(g.ComputeFirstFrameBspline(0.7, 0.7, 0.7));
    EXPECT_FALSE(g.stage2Done);
    const std::string text = log.text();
    EXPECT_NE(text.find("Compute B-spline: no image loaded"), std::string::npos);
    EXPECT_NE(text.find("does not lie inside frame 0"), std::string::npos);
    EXPECT_NE(text.find("B-spline fit refused"), std::string::npos);
}

TEST(Stage2, SolverToleranceMustBePositive) {
    GUI g;
    // NaN compares false with every number, so a plain test for <= 0 would let it through, and
    // infinity is positive; both need a refusal of their own. A refused value leaves the old
    // tolerance in the GUI and in the spline.
    for (double bad : {0.0, -1e-6, std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()}) {
        EXPECT_FALSE(g.SetBsplineSolverTol(bad));
        EXPECT_EQ(g.bsplineSolverTol, 1e-7);
        EXPECT_EQ(g.bsplv[0].tolerance, 1e-7);
    }
    EXPECT_TRUE(g.SetBsplineSolverTol(3e-5));
    EXPECT_EQ(g.bsplineSolverTol, 3e-5);
    EXPECT_EQ(g.bsplv[0].tolerance, 3e-5);
}

TEST(Stage2, EnteringComputesHistogramAndPreviewOnly) {
    test::HeadlessImGui imgui;
    GUI g;
    g.imgData[0] = test::MakeFrame(20, 16, 5, [](int r, int c, int z) { return 0.002 * (r * 16 + c) + 0.01 * z; });
    g.layerEnd = 4;
    g.stage2Entered = true;
    g.cropArea[0].showCropArea = true;
    const image_t before = g.imgData[0];
    imgui.frame([&] {
        ImGui::Begin("panel");
        g.DrawStage2();
        ImGui::End();
    });
    // The flag is consumed, so the work is done on entering and not again on later draws of the
    // panel.
    EXPECT_FALSE(g.stage2Entered);
    EXPECT_FALSE(g.cropArea[0].showCropArea);
    EXPECT_EQ(g.imgHist.hist.sum(), 20.0f * 16 * 5);
    EXPECT_EQ(g.thres, static_cast<float>(QuantileImage(before, g.normalizeQuantile, 0, 4)));
    for (size_t z = 0; z < before.size(); ++z) EXPECT_EQ(g.imgData[0][z], before[z]);  // frame 0 untouched
    EXPECT_FALSE(g.bsplv[0].IsFitted());
    EXPECT_EQ(g.compressedImgTexture[0].rows(), 16);
}

TEST(Stage2, PrepareAllFramesLoadsNormalisesAndFits) {
    test::LogCapture log;  // keeps the log off standard output
    WriteStack("stack3.tif", 3, 6);
    GUI g;
    LoadFrame0(g, "stack3.tif", 6);
    g.layerBegin = 1;
    g.layerEnd = 4;
    g.desiredFrames = 3;
    g.bsplineSolverTol = 1e-8;
    // Rows 2 to 21 and columns 1 to 18 give 20 x 18 pixels. Frame 0 was loaded uncropped at 24 x
    // 20, so its size below shows that it is read again along with the others.
    g.cropArea[0].r0 = 2;
    g.cropArea[0].c0 = 1;
    g.cropArea[0].r1 = 21;
    g.cropArea[0].c1 = 18;
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.PrepareAllFrames());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("B-spline computed for frame 1\n"), std::string::npos);
    EXPECT_NE(out.find("B-spline computed for frame 2\n"), std::string::npos);
    EXPECT_TRUE(g.framesPrepared);
    EXPECT_EQ(g.preparedFrames, 3);
    // framesLoaded stays at 1 although three frames are now in memory; preparedFrames carries the
    // new count.
    EXPECT_EQ(g.framesLoaded, 1);
    ASSERT_EQ(g.imgData.size(), 3u);
    ASSERT_EQ(g.bsplv.size(), 3u);
    EXPECT_EQ(g.compressedImgTexture.size(), 3u);
    EXPECT_EQ(g.dcStatus.size(), 3u);
    for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(g.imgData[f].size(), 6u);
        EXPECT_EQ(g.imgData[f][0].rows(), 20);
        EXPECT_EQ(g.imgData[f][0].cols(), 18);
        double mx = 0;
        for (const auto& s : g.imgData[f]) mx = std::max(mx, s.maxCoeff());
        EXPECT_EQ(mx, 1.0) << f;  // normalised at its own quantile
    }
    for (int k = 1; k < 3; ++k) {
        EXPECT_TRUE(g.bsplv[k].IsFitted());
        EXPECT_EQ(g.bsplv[k].degree, 2);
        EXPECT_EQ(g.bsplv[k].tolerance, 1e-8);
        EXPECT_EQ(g.bsplv[k].numX, 14);  // ceil(20 * 0.7)
        EXPECT_EQ(g.bsplv[k].resolutionZ, g.resolutionZ);
    }
    EXPECT_FALSE(g.bsplv[0].IsFitted());  // frame 0 is fitted by "Compute B-spline" only

    // One frame: nothing to fit.
    g.desiredFrames = 1;
    // Preparing again with fewer frames also has to shrink the frame vector left by the first
    // call.
    ASSERT_TRUE(g.PrepareAllFrames());
    EXPECT_EQ(g.preparedFrames, 1);
    EXPECT_EQ(g.imgData.size(), 1u);
}

// Frames that read but cannot be splined (one slice each): not prepared, and no frame reported as computed.
TEST(Stage2, FailedSplinePreparesNothing) {
    test::LogCapture log;
    WriteStack("flat.tif", 2, 1);
    GUI g;
    LoadFrame0(g, "flat.tif", 1);
    g.desiredFrames = 2;
    testing::internal::CaptureStdout();
    EXPECT_FALSE(g.PrepareAllFrames());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.find("B-spline computed for frame"), std::string::npos) << out;
    EXPECT_FALSE(g.framesPrepared);
    EXPECT_EQ(g.framesLoaded, 1);
    // Frame 1 already has its slot in the vector at this point; it is just not fitted.
    EXPECT_FALSE(g.bsplv[1].IsFitted());
    const std::string text = log.text();
    EXPECT_NE(text.find("The B-spline of frame 1 could not be computed."), std::string::npos);
    EXPECT_NE(text.find("Prepare all frames: a B-spline could not be computed"), std::string::npos);
}

TEST(Stage2, FailedReadPreparesNothing) {
    // 14 pages hold frames 0 and 1 (12 pages) and 2 of the 6 slices of frame 2, while the
    // description claims 18.
    WriteStack("short.tif", 3, 6, 14);  // two frames and a bit
    struct Case {
        std::string path;
        int frames;
    };
    for (const Case& c : {Case{"missing.tif", 2}, Case{"short.tif", 3}, Case{"short.tif", 0}}) {
        test::LogCapture log;
        GUI g;
        // Frame 0 comes from the intact part of short.tif in all three cases; path and frame count
        // are changed afterwards, so it is PrepareAllFrames that fails.
        LoadFrame0(g, "short.tif", 6);
        g.imagePath = c.path;
        g.desiredFrames = c.frames;
        const image_t frame0 = g.imgData[0];
        testing::internal::CaptureStderr();
        EXPECT_FALSE(g.PrepareAllFrames()) << c.path << " " << c.frames;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_FALSE(g.framesPrepared);
        EXPECT_EQ(g.framesLoaded, 1);
        // Nothing is left half done: the vectors keep one entry and frame 0 its pixels, so work
        // can go on as before the call.
        ASSERT_EQ(g.imgData.size(), 1u);
        EXPECT_EQ(g.imgData[0], frame0);
        EXPECT_EQ(g.bsplv.size(), 1u);
        // A count of 0 is turned down for the number itself, so its message differs from that of a
        // failed read.
        EXPECT_NE(err.find(c.frames >= 1 ? "Error loading" : "at least 1"), std::string::npos) << err;
        EXPECT_NE(log.text().find("Prepare all frames: the frames could not be loaded"), std::string::npos);
    }
}

}  // namespace veltrim
