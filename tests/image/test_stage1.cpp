/*
 * Drives the first stage of GUI without a real window: choosing a crop with the mouse, loading and
 * querying a mask, applying or resetting the settings, and the ImGui panel that offers them. The
 * tests set the fields of a fresh GUI by hand, write small TIFF files into the working directory
 * where input is needed, call a method and compare fields, log lines and standard error. Hit and
 * Drag replace picking on the image quad. The Panel fixture draws the panel headless and finds
 * widgets by the tooltips they raise, so a Sweep has to come before a Click.
 */
#include "app/GUI.h"
#include "image/TiffReader.h"
#include "platform/viewer/unproject_onto_mesh.h"
#include "tests/platform/dialog/FakeZenity.h"
#include "tests/support/LogCapture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <set>

namespace veltrim {
namespace {

using test::LogCapture;
using Level = spdlog::level::level_enum;

// ---- CropImage ----

// The image quad of a rows x cols image in display coordinates: x along columns, y up.
void SetQuad(GUI& gui, int rows, int cols) {
    // Vertices 0 to 3 run from the lower left: (0, 0), (cols, 0), (cols, rows), (0, rows). With
    // this order the weighted sum of a face's corners is directly a position in pixels.
    gui.imgRows = rows;
    gui.imgCols = cols;
    gui.imagePlaneV << 0, 0, 0, cols, 0, 0, cols, rows, 0, 0, rows, 0;
}

// Face and barycentric coordinates of quad point (X, Y) for imagePlaneF = [0 1 2; 2 3 0].
void Hit(const GUI& gui, double X, double Y, int& fid, Eigen::Vector3f& bc) {
    for (fid = 0; fid < 2; ++fid) {
        Eigen::Matrix3d A;
        for (int j = 0; j < 3; ++j) {
            const auto v = gui.imagePlaneV.row(gui.imagePlaneF(fid, j));
            A.col(j) << v(0), v(1), 1;
        }
        // The row of ones forces the three weights to add up to 1, so the solution is the
        // barycentric coordinates. A negative weight means the point lies outside this triangle;
        // the small tolerance keeps edge and corner points such as (300, 0) from being lost to
        // rounding.
        const Eigen::Vector3d w = A.colPivHouseholderQr().solve(Eigen::Vector3d(X, Y, 1));
        if (w.minCoeff() >= -1e-9) {
            bc = w.cast<float>();
            return;
        }
    }
    fid = -1;
}

// Plays a whole gesture: press, a move to the midpoint, a move to the end, release. Because the
// release repeats the press position, the right bounds have to come from the location stored by
// the last move; using the release hit would give a drag of zero length.
void Drag(GUI& gui, double x0, double y0, double x1, double y1) {
    crop_t& crop = gui.cropArea[0];
    crop.mouseCrop = true;
    int fid;
    Eigen::Vector3f bc;
    Hit(gui, x0, y0, fid, bc);
    gui.CropImageHit(fid, bc, MOUSE_DOWN, crop);
    Hit(gui, (x0 + x1) / 2, (y0 + y1) / 2, fid, bc);
    gui.CropImageHit(fid, bc, MOUSE_MOVE, crop);
    Hit(gui, x1, y1, fid, bc);
    gui.CropImageHit(fid, bc, MOUSE_MOVE, crop);
    Hit(gui, x0, y0, fid, bc);  // a release is handed the press position
    gui.CropImageHit(fid, bc, MOUSE_UP, crop);
}

// Accepted bounds are sorted. In the first case Y 90.6 rounds to 91, giving row 100 - 91 = 9, and
// Y 40.2 gives row 60, while X 10.4 and 50.6 give columns 10 and 51; the reverse drag yields the
// same rectangle. At the far edges row 100 and column 300 do not exist, so they become 99 and 299.
// Drags along the other diagonal, or without height, are refused with -1 in all four bounds.
TEST(CropImage, BoundsForTheFourDragDirections) {
    struct Case {
        const char* name;
        double x0, y0, x1, y1;
        int r0, c0, r1, c1;
    };
    // 100 rows x 300 columns; row = rows - round(Y), column = round(X).
    const Case cases[] = {
        {"upper left to lower right", 10.4, 90.6, 50.6, 40.2, 9, 10, 60, 51},
        {"lower right to upper left", 50.6, 40.2, 10.4, 90.6, 9, 10, 60, 51},
        {"lower left to upper right", 10.4, 40.2, 50.6, 90.6, -1, -1, -1, -1},
        {"upper right to lower left", 50.6, 90.6, 10.4, 40.2, -1, -1, -1, -1},
        {"along one axis", 10.4, 90.6, 50.6, 90.6, -1, -1, -1, -1},
        {"to the right and bottom edges", 10.4, 90.6, 300, 0, 9, 10, 99, 299},
        {"the whole quad, corner to corner", 0, 100, 300, 0, 0, 0, 99, 299},
    };
    for (const Case& c : cases) {
        GUI gui;
        SetQuad(gui, 100, 300);
        LogCapture log;
        Drag(gui, c.x0, c.y0, c.x1, c.y1);
        const crop_t& crop = gui.cropArea[0];
        EXPECT_EQ(crop.r0, c.r0) << c.name;
        EXPECT_EQ(crop.c0, c.c0) << c.name;
        EXPECT_EQ(crop.r1, c.r1) << c.name;
        EXPECT_EQ(crop.c1, c.c1) << c.name;
        EXPECT_FALSE(crop.mouseCrop) << "mouse mode ends with the release";
        EXPECT_FALSE(crop.mouseDown);
        EXPECT_EQ(LogCapture::count(log.lines(), Level::info, "Mouse up invalid: has been reset to -1"), c.r0 == -1 ? 1 : 0)
            << c.name;
    }
}

TEST(CropImage, EdgeBoundsAreAcceptedByTheRead) {
    GUI gui;
    SetQuad(gui, 100, 300);
    Drag(gui, 10.4, 90.6, 300, 0);
    const crop_t& crop = gui.cropArea[0];
    image_t page{Eigen::MatrixXd::Constant(100, 300, 0.5)};
    ASSERT_TRUE(WriteTif("edge.tif", page, 0, 0));
    LogCapture log;
    image_t out;
    ASSERT_TRUE(ReadTifFirstFrame("edge.tif", 1, 1, out, crop.r0, crop.c0, crop.r1, crop.c1, 0));
    // Both ends of the crop are included: 99 - 9 + 1 = 91 rows and 299 - 10 + 1 = 290 columns.
    EXPECT_EQ(out[0].rows(), 91);
    EXPECT_EQ(out[0].cols(), 290);
    for (const auto& l : log.lines()) EXPECT_EQ(l.text.find("Crop error"), std::string::npos);
}

TEST(CropImage, PressMoveAndMissesUpdateTheRectangle) {
    GUI gui;
    SetQuad(gui, 100, 300);
    crop_t& crop = gui.cropArea[0];
    crop.mouseCrop = true;
    // Known bounds that add up to 10 show below that a release off the image leaves them alone; a
    // reset to -1 would give -4.
    crop.r0 = 1, crop.c0 = 2, crop.r1 = 3, crop.c1 = 4;
    LogCapture log;
    int fid;
    Eigen::Vector3f bc;
    Hit(gui, 120, 30, fid, bc);
    gui.CropImageHit(fid, bc, MOUSE_DOWN, crop);
    EXPECT_TRUE(crop.mouseDown);
    EXPECT_NEAR(crop.downLoc[0], 120, 1e-3);
    EXPECT_NEAR(crop.downLoc[1], 30, 1e-3);
    // A press sets the current location as well as the start, so the rectangle begins without size
    // instead of reaching to the end of an earlier drag.
    EXPECT_NEAR(crop.curLoc[0], 120, 1e-3);
    Hit(gui, 140, 20, fid, bc);
    gui.CropImageHit(fid, bc, MOUSE_MOVE, crop);
    EXPECT_NEAR(crop.curLoc[0], 140, 1e-3);
    EXPECT_NEAR(crop.downLoc[0], 120, 1e-3);
    gui.CropImageHit(-1, bc, MOUSE_MOVE, crop);  // off the image: nothing
    EXPECT_NEAR(crop.curLoc[0], 140, 1e-3);
    gui.CropImageHit(-1, bc, MOUSE_UP, crop);  // released off the image: bounds kept
    EXPECT_FALSE(crop.mouseCrop);
    EXPECT_FALSE(crop.mouseDown);
    EXPECT_EQ(crop.r0 + crop.c0 + crop.r1 + crop.c1, 10);
    gui.CropImageHit(-1, bc, MOUSE_DOWN, crop);
    EXPECT_TRUE(crop.mouseDown);
    const auto lines = log.texts();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Mouse up:   no hit"), lines.end());
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Mouse down: no hit"), lines.end());
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.rfind("Mouse down: fid = ", 0) == 0 && l.find(" | loc = 120.00 x 30.00 x 0.00") != std::string::npos; }),
              1);
}

TEST(CropImage, CastsTheRayThroughTheSelectedCore) {
    GUI gui;
    gui.imgRows = 100;
    gui.imgCols = 300;
    gui.imagePlaneV << -1, -1, 0, 1, -1, 0, 1, 1, 0, -1, 1, 0;  // NDC square under identity matrices
    viewer::ViewerCore& core = gui.viewer.core();
    core.view.setIdentity();
    core.proj.setIdentity();
    // Under identity matrices the window point (150, 75) maps to x = 2 * 150 / 200 - 1 = 0.5 and y
    // = 2 * 75 / 100 - 1 = 0.5, which lies on the quad.
    core.viewport << 0, 0, 200, 100;
    int fid;
    Eigen::Vector3f bc;
    // Asks the picking function directly for the point CropImage should cast through. If that
    // finds no face, the test is skipped rather than blaming the crop code.
    if (!viewer::unproject_onto_mesh({150, 75}, core.view, core.proj, core.viewport, gui.imagePlaneV, gui.imagePlaneF, fid, bc))
        GTEST_SKIP() << "the viewer's picking is not built yet";
    crop_t& crop = gui.cropArea[0];
    crop.mouseCrop = true;
    gui.CropImage({150, 25}, MOUSE_DOWN, crop);  // window y counts from the top: (150, 100 - 25)
    EXPECT_NEAR(crop.downLoc[0], 0.5, 1e-4);
    EXPECT_NEAR(crop.downLoc[1], 0.5, 1e-4);
    EXPECT_TRUE(crop.mouseDown);
}

// ---- mask ----

// A mask of `slices` pages of rows x cols, value(r, c, k) in [0, 1], written as 8 bits.
void MaskFile(const std::string& path, int slices, int rows, int cols, std::function<double(int, int, int)> value) {
    image_t m;
    for (int k = 0; k < slices; ++k) {
        Eigen::MatrixXd s(rows, cols);
        for (int r = 0; r < rows; ++r)
            for (int c = 0; c < cols; ++c) s(r, c) = value(r, c, k);
        m.push_back(s);
    }
    // The page range is inclusive, hence slices - 1. When the write fails, ASSERT_TRUE leaves just
    // this helper; the calling test goes on.
    ASSERT_TRUE(WriteTif(path, m, 0, slices - 1));
}

// Gives the GUI the dimensions of a loaded image, 3 slices of 4 x 5, without any pixels.
// LoadMaskImage compares a mask with these numbers, so no image file is needed.
GUI* ImageGui(GUI& gui) {
    gui.layerPerImg = 3;
    gui.imgRows = 4;
    gui.imgCols = 5;
    return &gui;
}

// Row 2 is written as 255 and comes back as exactly 1.0. The false argument leaves the brightness
// check on. An accepted mask keeps its path, whereas one that fails a check loses it.
TEST(LoadMaskImage, AcceptsAMaskOfTheImageSizeWithBrightValues) {
    MaskFile("mask255.tif", 3, 4, 5, [](int r, int, int) { return r == 2 ? 1.0 : 0.0; });
    GUI gui;
    ImageGui(gui);
    gui.maskPath = "mask255.tif";
    LogCapture log;
    EXPECT_TRUE(gui.LoadMaskImage(false));
    EXPECT_TRUE(gui.maskLoaded && gui.membraneMaskCylApply && gui.maskAvailable);
    EXPECT_EQ(gui.maskMax, 1.0f);
    ASSERT_EQ(gui.maskImg.size(), 3u);
    EXPECT_EQ(gui.maskImg[1](2, 3), 1.0);
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, Level::info, "mask value min=0 max=1"), 1);
    EXPECT_EQ(LogCapture::count(lines, Level::debug, "   <button> Load mask"), 1);
    EXPECT_EQ(gui.maskPath, "mask255.tif");
}

TEST(LoadMaskImage, RefusesWithTheMessageOfTheFailedCheck) {
    MaskFile("mask_ok.tif", 3, 4, 5, [](int, int, int) { return 1.0; });
    MaskFile("mask_slices.tif", 2, 4, 5, [](int, int, int) { return 1.0; });
    // Rows and columns are swapped: a slice still has 20 pixels, so it takes a comparison of both
    // dimensions to notice.
    MaskFile("mask_size.tif", 3, 5, 4, [](int, int, int) { return 1.0; });
    MaskFile("mask_dim.tif", 3, 4, 5, [](int r, int, int) { return r == 0 ? 1 / 255.0 : 0.0; });
    {  // a description that promises 3 slices over a file of 2
        image_t two(2, Eigen::MatrixXd::Ones(4, 5));
        ASSERT_TRUE(WriteTif("mask_short_raw.tif", two, 0, 1));
    }
    struct Case {
        const char* path;
        Level level;
        std::string message;
        bool stderrToo;
    };
    const Case cases[] = {
        {"mask_slices.tif", Level::err, "Z-stack size in the mask does not match with the image", true},
        {"missing_mask.tif", Level::err, "Error open mask tiff image", true},
        {"mask_size.tif", Level::err, "Row/Col number in each z-slice does not match the image's number", true},
        {"mask_dim.tif", Level::warn, "mask max value < 128. Very likely to reject all markers.", false},
    };
    for (const Case& c : cases) {
        GUI gui;
        ImageGui(gui);
        // A good mask is loaded first, so that the checks at the end can tell a kept mask from an
        // empty one.
        gui.maskPath = "mask_ok.tif";
        ASSERT_TRUE(gui.LoadMaskImage(false));
        const image_t accepted = gui.maskImg;
        gui.maskPath = c.path;
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gui.LoadMaskImage(false)) << c.path;
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(LogCapture::count(log.lines(), c.level, c.message), 1) << c.path;
        if (c.stderrToo) {
            EXPECT_NE(err.find(c.message + "\n"), std::string::npos) << c.path;
        }
        EXPECT_EQ(gui.maskImg, accepted) << "a refused mask leaves the accepted one in place: " << c.path;
        EXPECT_EQ(gui.maskMax, 1.0f);
        EXPECT_EQ(gui.maskPath, "") << "the next press asks for another file: " << c.path;
    }
    // Overriding the value check accepts the dim mask.
    GUI gui;
    ImageGui(gui);
    gui.maskPath = "mask_dim.tif";
    EXPECT_TRUE(gui.LoadMaskImage(true));
    EXPECT_FLOAT_EQ(gui.maskMax, 1 / 255.0f);
}

// The slice count of a mask comes from its description: a mask of the right number of pages
// without "slices=" (tifffile's default description has none) is refused, and the second line says
// why and what to do.
TEST(LoadMaskImage, AMaskWithoutSliceCountInItsDescriptionIsRefusedWithTheReason) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes
    // write.py before Python opens it. Both TIFF files hold the same pages; the second also gets
    // an ImageJ description with a slice count.
    std::ofstream("write.py") << "import numpy as np, tifffile\n"
                                 "tifffile.imwrite('plain.tif', np.full((3, 4, 5), 255, dtype=np.uint8), photometric='minisblack')\n"
                                 "tifffile.imwrite('imagej.tif', np.full((3, 4, 5), 255, dtype=np.uint8), imagej=True,"
                                 " metadata={'axes': 'ZYX'})\n";
    // VELTRIM_SYSTEM_PYTHON has to be a string literal, since it is joined to the script name by
    // literal concatenation. That interpreter needs numpy and tifffile; a failed import gives a
    // non-zero status and ends the test here.
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " write.py"), 0);
    GUI gui;
    ImageGui(gui);
    gui.maskPath = "plain.tif";
    LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(gui.LoadMaskImage(false));
    const std::string err = testing::internal::GetCapturedStderr();
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, Level::err, "Z-stack size in the mask does not match with the image"), 1);
    // The numbers have different sources: 1 is the fallback for the absent key, the 3 slices per
    // frame are layerPerImg, and the 3 pages are counted in the file.
    const std::string why = "   The mask's image description gives 1 slice(s) (no \"slices=\" key counts as 1), the "
                            "image has 3 slices per frame; the mask file holds 3 page(s). Give the mask an ImageJ "
                            "description with \"slices=3\"";
    EXPECT_NE(err.find(why), std::string::npos) << err;
    int whyLines = 0;
    for (const auto& l : lines) whyLines += l.level == Level::err && l.text.rfind(why, 0) == 0;
    EXPECT_EQ(whyLines, 1);
    // The same pages with the description are taken.
    gui.maskPath = "imagej.tif";
    EXPECT_TRUE(gui.LoadMaskImage(false));
}

// A new GUI has no image dimensions, so the load is turned down for that reason, although
// whatever.tif was not written either. Unlike a failed check of the mask, this refusal keeps the
// path.
TEST(LoadMaskImage, NeedsAnImageFirstAndAsksForAPathWhenNoneIsKnown) {
    GUI gui;
    gui.maskPath = "whatever.tif";
    LogCapture log;
    EXPECT_FALSE(gui.LoadMaskImage(false));
    EXPECT_EQ(LogCapture::count(log.lines(), Level::info, "Please first load the image before loading the mask"), 1);
    EXPECT_EQ(gui.maskPath, "whatever.tif");

    MaskFile("asked.tif", 3, 4, 5, [](int, int, int) { return 1.0; });
    test::FakeZenity zenity;
    zenity.answer("asked.tif", 0);
    ImageGui(gui);
    // The dialog opens when no path is known; whatever.tif is still stored from above and would be
    // tried without asking.
    gui.maskPath.clear();
    EXPECT_TRUE(gui.LoadMaskImage(false));
    EXPECT_EQ(gui.maskPath, "asked.tif");
    zenity.answer("", 1);  // cancelled
    gui.maskPath.clear();
    EXPECT_FALSE(gui.LoadMaskImage(false));
}

// The file is 20 x 30, but rows 3 to 6 and columns 6 to 10 cut it to the image's 4 x 5, so the
// size check passes. The voxel of 1.0 at (5, 7) must arrive at (5 - 3, 7 - 6) = (2, 1); a wrong
// offset would put 0.6 there.
TEST(LoadMaskImage, ReadsTheMaskWithTheAreaCrop) {
    MaskFile("mask_big.tif", 3, 20, 30, [](int r, int c, int) { return r == 5 && c == 7 ? 1.0 : 0.6; });
    GUI gui;
    gui.layerPerImg = 3;
    gui.imgRows = 4;
    gui.imgCols = 5;
    gui.cropArea[0].r0 = 3, gui.cropArea[0].c0 = 6, gui.cropArea[0].r1 = 6, gui.cropArea[0].c1 = 10;
    gui.maskPath = "mask_big.tif";
    ASSERT_TRUE(gui.LoadMaskImage(false));
    EXPECT_EQ(gui.maskImg[0](2, 1), 1.0);
}

// The mask is averaged over a box of 3 voxels per axis around the rounded point, and the mean is
// compared with the threshold. Voxels outside the image, the slice range or the mask drop out of
// the sum and of the count alike, so a single remaining bright column still gives a mean of 1.
TEST(PointInMaskArea, CountsOnlyVoxelsOfTheImageTheSliceRangeAndTheMask) {
    GUI gui;
    gui.imgRows = 100;
    gui.imgCols = 300;
    gui.layerBegin = 0;
    gui.layerEnd = 2;
    gui.maskMax = 1.0f;
    gui.maskThres = 0.6f;
    gui.maskImg.assign(3, Eigen::MatrixXd::Zero(100, 300));
    for (auto& s : gui.maskImg) s.col(299).setOnes();
    // The box is centred on column round(y + 1) = 300: only column 299 exists there.
    EXPECT_TRUE(gui.PointInMaskArea(50, 298.6, 1));
    EXPECT_FALSE(gui.PointInMaskArea(50, 297.4, 1)) << "box on columns 297..299: mean 1/3";
    // Rows are tested against 100.
    for (auto& s : gui.maskImg) s.setZero(), s.row(99).setOnes();
    // The row is rounded without the extra 1 of the column: 99.6 becomes 100, and 98.4 below
    // becomes 98, whose box 97..99 has a mean of 1/3.
    EXPECT_TRUE(gui.PointInMaskArea(99.6, 10, 1)) << "box on rows 99..101: only row 99 counts";
    EXPECT_FALSE(gui.PointInMaskArea(98.4, 10, 1));
    // The slice range limits the box; nothing counted gives false.
    for (auto& s : gui.maskImg) s.setOnes();
    gui.maskImg[0].setZero();
    gui.maskImg[1].setZero();
    gui.layerEnd = 1;
    EXPECT_FALSE(gui.PointInMaskArea(50, 50, 2)) << "slices 1 (zero) only";
    gui.layerEnd = 2;
    EXPECT_FALSE(gui.PointInMaskArea(50, 50, 1)) << "mean 1/3 over slices 0..2";
    EXPECT_TRUE(gui.PointInMaskArea(50, 50, 3)) << "slice 2 only (slices 3, 4 are not in the mask)";
    EXPECT_FALSE(gui.PointInMaskArea(50, 50, 10));
    EXPECT_FALSE(gui.PointInMaskArea(-5, 50, 2));
    // Converting 1e300 to int is undefined in C++, so a point this far out has to be ruled out
    // before its rounded value becomes an index.
    EXPECT_FALSE(gui.PointInMaskArea(1e300, 50, 2));
    // Strictly greater than the threshold.
    gui.maskThres = 1.0f;
    EXPECT_FALSE(gui.PointInMaskArea(50, 50, 3));
    // A mask smaller than the image (read before the area crop grew) is read within its own size.
    gui.maskThres = 0.5f;
    gui.maskImg.assign(3, Eigen::MatrixXd::Ones(10, 10));
    // Row 9.2 gives the box 8..10 and column 8.9 gives 9..11, of which rows 8 and 9 of column 9
    // exist in the mask. The next point lies inside the image but outside the mask, so nothing is
    // counted.
    EXPECT_TRUE(gui.PointInMaskArea(9.2, 8.9, 1));
    EXPECT_FALSE(gui.PointInMaskArea(50, 50, 1));
}

// ---- Apply and Reset ----

void TwoChannelStack(const std::string& path, int slices) {
    // Pages alternate between the channels, page = 2 * slice + channel, with 100 in channel 0 and
    // 200 in channel 1, so a single pixel shows which channel was read.
    image_t pages;
    for (int p = 0; p < 2 * slices; ++p) pages.push_back(Eigen::MatrixXd::Constant(20, 30, (p % 2 ? 200 : 100) / 255.0));
    ASSERT_TRUE(WriteTif(path, pages, 0, 2 * slices - 1));
}

TEST(ApplyStage1, ReReadsFrameZeroWithTheChannelAndCrop) {
    TwoChannelStack("apply.tif", 4);
    GUI gui;
    gui.imagePath = "apply.tif";
    gui.layerPerImg = 4;
    gui.channelPerSlice = 2;
    gui.channelToLoad = 1;
    gui.frameNum = 7;
    gui.layerBegin = 1;
    gui.layerEnd = 3;
    gui.previewQuantileValue = 0.5;
    gui.cropArea[0].r0 = 2, gui.cropArea[0].c0 = 3, gui.cropArea[0].r1 = 11, gui.cropArea[0].c1 = 22;
    LogCapture log;
    ASSERT_TRUE(gui.ApplyStage1());
    // The slice range 1..3 does not shorten the frame: all 4 slices are kept, and the range start
    // becomes the slice shown.
    ASSERT_EQ(gui.imgData[0].size(), 4u);
    EXPECT_EQ(gui.imgRows, 10);
    EXPECT_EQ(gui.imgCols, 20);
    EXPECT_DOUBLE_EQ(gui.imgData[0][2](0, 0), 200 / 255.0) << "values as read, not normalised";
    EXPECT_EQ(gui.framesLoaded, 1);
    EXPECT_EQ(gui.desiredFrames, 7);
    EXPECT_EQ(gui.sliceToShow, 1);
    EXPECT_FALSE(gui.cropArea[0].showCropArea);
    EXPECT_TRUE(gui.stage1Done);
    ASSERT_EQ(gui.compressedImgTexture[0].rows(), 20) << "texture of the normalised copy, columns x rows";
    // A constant picture equals its own quantile and normalises to 1.0, so the byte is 255 / 1.4 =
    // 182.1, cut to 182. From the raw value 200 / 255 it would be 142.
    EXPECT_EQ(gui.compressedImgTexture[0](0, 0), static_cast<unsigned char>(255 / 1.4));
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, Level::info, "Re-load image apply.tif"), 1);
    EXPECT_EQ(LogCapture::count(lines, Level::info, "Image reloaded"), 1);
    EXPECT_EQ(LogCapture::count(lines, Level::debug, "   <button> Apply"), 1);
}

TEST(ApplyStage1, FailuresKeepFrameZeroAndTheDoneFlag) {
    TwoChannelStack("apply_fail.tif", 4);
    GUI gui;
    gui.imagePath = "apply_fail.tif";
    gui.layerPerImg = 4;
    gui.channelPerSlice = 2;
    gui.previewQuantileValue = 1;
    ASSERT_TRUE(gui.ApplyStage1());
    struct Case {
        std::string path;
        int layers;
        std::string message;
    };
    // The second file opens, but its 8 pages of 2 channels yield 4 slices where 6 are asked for.
    // The text after the colon tells this from a missing file.
    const Case cases[] = {
        {"missing.tif", 4, "Error open tiff image (reload)"},
        {"apply_fail.tif", 6, "Error open tiff image (reload): frame 0 holds 4 slices, \"Layers Per Image\" is 6"},
    };
    for (const Case& c : cases) {
        gui.imagePath = c.path;
        gui.layerPerImg = c.layers;
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(gui.ApplyStage1()) << c.path;
        EXPECT_NE(testing::internal::GetCapturedStderr().find(c.message + "\n"), std::string::npos);
        EXPECT_EQ(LogCapture::count(log.lines(), Level::err, c.message), 1) << c.message;
        EXPECT_EQ(gui.imgData[0].size(), 4u);
        EXPECT_TRUE(gui.stage1Done);
    }
}

TEST(ApplyStage1, ALayoutThatDoesNotAddUpToThePageCountIsWarnedAbout) {
    TwoChannelStack("layout.tif", 12);  // 24 pages: 2 channels x 4 slices x 3 frames
    struct Case {
        int slices, channels, frames;
        std::string panel;  // empty: no warning
    };
    // The check sees just the product: 4 x 2 x 3 and 12 x 2 x 1 both give 24 and pass, although
    // they split the stack differently. A mismatch in either direction, 8 or 30 against 24, warns
    // without failing, because frame 0 can still be read.
    const Case cases[] = {
        {4, 2, 3, ""},
        {12, 2, 1, ""},
        {4, 2, 1, "Layout of 8 pages, the stack has 24: see log"},
        {5, 2, 3, "Layout of 30 pages, the stack has 24: see log"},
        {4, 1, 3, "Layout of 12 pages, the stack has 24: see log"},
    };
    for (const Case& c : cases) {
        GUI gui;
        gui.imagePath = "layout.tif";
        gui.layerPerImg = c.slices;
        gui.channelPerSlice = c.channels;
        gui.frameNum = c.frames;
        gui.previewQuantileValue = 1;
        gui.stage1LayoutWarning = "left from before";
        LogCapture log;
        ASSERT_TRUE(gui.ApplyStage1()) << c.slices << " x " << c.channels << " x " << c.frames;
        EXPECT_EQ(gui.stage1LayoutWarning, c.panel);
        const std::string warning = fmt::format(
            "Stage 1 layout: {} slices x {} channels x {} frames = {} pages, but layout.tif holds 24 pages. Check "
            "\"Layers Per Image\", \"Channels Per Slice\" and \"Frames\".",
            c.slices, c.channels, c.frames, c.slices * c.channels * c.frames);
        EXPECT_EQ(LogCapture::count(log.lines(), Level::warn, warning), c.panel.empty() ? 0 : 1) << warning;
    }
}

// layerEnd goes to layerPerImg - 1, here 29, rather than to a fixed default. The chosen channel
// and the frame count are left alone.
TEST(ResetStage1, ResetsSliceRangeResolutionsAndCropOnly) {
    GUI gui;
    gui.layerPerImg = 30;
    gui.layerBegin = 4;
    gui.layerEnd = 9;
    gui.channelToLoad = 1;
    gui.frameNum = 5;
    gui.cropArea[0].r0 = 1, gui.cropArea[0].c1 = 8, gui.cropArea[0].showCropArea = false;
    LogCapture log;
    gui.ResetStage1();
    EXPECT_EQ(gui.layerBegin, 0);
    EXPECT_EQ(gui.layerEnd, 29);
    EXPECT_EQ(gui.resolutionX + gui.resolutionY + gui.resolutionZ, 0.0);
    EXPECT_EQ(gui.cropArea[0].r0, -1);
    EXPECT_EQ(gui.cropArea[0].c1, -1);
    EXPECT_TRUE(gui.cropArea[0].showCropArea);
    EXPECT_EQ(gui.channelToLoad, 1);
    EXPECT_EQ(gui.frameNum, 5);
    EXPECT_EQ(LogCapture::count(log.lines(), Level::debug, "   <button> Reset"), 1);
}

TEST(DrawRect, AddsFourEdgesAtHeightZeroPointOneToTheMainLayer) {
    GUI gui;
    gui.lineWidth = 3;
    gui.DrawRect(1, 2, 5, 7, Eigen::RowVector3d(0.77, 0.28, 0.24));
    const Eigen::MatrixXd& L = gui.viewer.data(0).lines;
    ASSERT_EQ(L.rows(), 4);
    Eigen::MatrixXd expected(4, 6);
    // A row holds start x y z, end x y z, and then the colour from column 6 on. The corners are
    // walked as (1, 2), (1, 7), (5, 7), (5, 2) and back, so the outline is closed.
    expected << 1, 2, 0.1, 1, 7, 0.1, 1, 7, 0.1, 5, 7, 0.1, 5, 7, 0.1, 5, 2, 0.1, 5, 2, 0.1, 1, 2, 0.1;
    EXPECT_EQ(L.leftCols(6), expected);
    EXPECT_DOUBLE_EQ(L(3, 6), 0.77);
    EXPECT_EQ(gui.viewer.data(0).line_width, 3.0f);
}

// ---- the panel, drawn headless by ImGui ----

class Panel : public ::testing::Test {
protected:
    // No backend runs here, so what one would supply is set by hand: the display size and the time
    // step, which NewFrame needs. A null IniFilename keeps window positions from being loaded or
    // saved between runs.
    void SetUp() override {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.IniFilename = nullptr;
        io.DisplaySize = ImVec2(600, 1200);
        io.DeltaTime = 1.f / 60;
        unsigned char* px;
        int w, h;
        // The pixels are not used; asking for them builds the font atlas that NewFrame requires.
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
    }
    void TearDown() override { ImGui::DestroyContext(); }

    // One frame of the panel; returns the text it drew (labels, values, tooltips).
    std::string Frame(GUI& gui, ImVec2 mouse = ImVec2(-1, -1), bool down = false) {
        ImGuiIO& io = ImGui::GetIO();
        // The mouse state has to be in place before NewFrame, which derives clicks and releases
        // from the change since the last frame.
        io.MousePos = mouse;
        io.MouseDown[0] = down;
        ImGui::NewFrame();
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(500, 1150));
        ImGui::Begin("Veltrim Config");
        ImGui::LogToBuffer();
        gui.DrawStage1();
        // A tooltip's End() ends logging, so its text is not in the buffer: it is told by its size.
        std::string text = GImGui->LogBuffer.c_str();  // LogFinish empties the buffer
        if (ImGui::GetCurrentContext()->LogEnabled) ImGui::LogFinish();
        ImGui::End();
        tip_.clear();
        // ImGui gives its first tooltip window this name and keeps the window once created, so
        // Active tells whether it was shown in this frame.
        ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
        if (tip && tip->Active)
            for (const char* t : kTips) {
                const ImVec2 size = ImGui::CalcTextSize(t);
                // Agreement within half a pixel in both directions identifies the text. This
                // relies on the entries of kTips having different sizes; with equal ones the later
                // entry would win.
                if (std::abs(size.x - tip->ContentSize.x) < 0.5f && std::abs(size.y - tip->ContentSize.y) < 0.5f) tip_ = t;
            }
        ImGui::EndFrame();
        return text;
    }
    std::string tip_;  // the tooltip shown in the last frame, if any
    // Hovers every point of a coarse grid; the tooltips seen, with where each was first seen. A
    // tooltip window shows its text from its second frame on.
    std::map<std::string, ImVec2> Sweep(GUI& gui) {
        std::map<std::string, ImVec2> seen;
        Frame(gui);
        for (float y = 5; y < 1150; y += 6)
            for (float x : {20.f, 60.f, 110.f, 180.f}) {
                Frame(gui, ImVec2(x, y));
                Frame(gui, ImVec2(x, y));
                // Points are scanned from the top and from left to right, so the first one to
                // raise a tooltip is stored. Its y later locates the other parts of the same
                // widget.
                if (!tip_.empty() && !seen.count(tip_)) seen[tip_] = ImVec2(x, y);
            }
        return seen;
    }
    void Click(GUI& gui, ImVec2 at) {
        // Hover, press and release take a frame each: ImGui finds the hovered window from the
        // previous frame's layout, and a button fires when the mouse is let go over it.
        Frame(gui, at);
        Frame(gui, at, true);
        Frame(gui, at, false);
    }

    // The order matters: tests pick entries by index, 0 to 2 for the three counts, 7 for "Reset"
    // and 8 for "Apply". The wording has to equal the panel's, since the measured size is what
    // identifies a tooltip.
    static constexpr const char* kTips[] = {
        "The number of layers in one frame.\nFor example there can be ten frames, and each frame is consisted of 40 2D "
        "images of size 1024x1024.",
        "The number of channels this image has.\nVeltrim will only use the data from one channel, but this information "
        "is required to properly load the image.",
        "The number of frames or timestamps",
        "Crop the 3D images for all frames in depth.\nOnly slices in this closed interval will be used.",
        "Use mouse to select an area of interest.\nClick this once and move the mouse to the image. Click and hold. Drag "
        "the mouse to select an area. Release.\nThe area will be highlighted in a red box.",
        "Reset the area to be the entire 2D image",
        "The physical distance of one pixel (in micrometers).\nResolution X is the distance between two rows; resolution "
        "Y is the distance between two columns; resolution Z is the vertical distance between two z-slices.",
        "Reset all parameters entered in this stage",
        "Preview the image with the parameters in this page.\nThe result will be the image used by upcoming stages.",
    };
};

TEST_F(Panel, DrawsItsWidgetsWithTheirFormats) {
    GUI gui;
    Frame(gui);  // a new window draws nothing in its first frame
    const std::string t = Frame(gui);
    for (const char* label : {"Tiff Image Info", "Layers Per Image", "Channels Per Slice", "Frames", "Advanced channel",
                              "Depth Crop", "Slice index start", "Slice index end", "Area Crop", "Mouse crop",
                              "Reset crop area", "Advanced area crop", "Mask Crop", "Microscope", "Resolution X (um)",
                              "Resolution Y (um)", "Resolution Z (um)", "0.3250", "0.4000", "Reset", "Apply"})
        EXPECT_NE(t.find(label), std::string::npos) << label;
    EXPECT_EQ(t.find("Load mask TIFF image"), std::string::npos) << "\"Mask Crop\" starts closed";
}

TEST_F(Panel, ShowsEveryTooltipOnlyWhileTooltipsAreOn) {
    GUI gui;
    const auto seen = Sweep(gui);
    for (const char* tip : kTips) EXPECT_TRUE(seen.count(tip)) << tip;
    gui.showTooltip = false;
    EXPECT_TRUE(Sweep(gui).empty());
}

TEST_F(Panel, ResetAndApplyButtons) {
    GUI gui;
    // The buttons are located once and then clicked by position, so the panel's layout must not
    // shift between the clicks.
    const auto seen = Sweep(gui);
    ASSERT_TRUE(seen.count(kTips[7]) && seen.count(kTips[8]));
    gui.layerPerImg = 12;
    Click(gui, seen.at(kTips[7]));
    EXPECT_EQ(gui.layerEnd, 11);
    EXPECT_NE(Frame(gui).find("0.0000"), std::string::npos) << "\"Reset\" leaves the resolutions at 0.0000";

    LogCapture log;
    Click(gui, seen.at(kTips[8]));  // empty imagePath
    EXPECT_GE(LogCapture::count(log.lines(), Level::err, "Error: ImagePath is empty"), 1);
    EXPECT_FALSE(gui.stage1Done);

    TwoChannelStack("panel.tif", 2);
    gui.imagePath = "panel.tif";
    gui.layerPerImg = 2;
    gui.channelPerSlice = 2;
    gui.previewQuantileValue = 1;
    Click(gui, seen.at(kTips[8]));
    EXPECT_TRUE(gui.stage1Done);
    EXPECT_NE(Frame(gui).find("Done"), std::string::npos);
}

TEST_F(Panel, StepButtonsKeepCountsAndTheChannelSane) {
    GUI gui;
    gui.layerPerImg = 2;
    gui.channelPerSlice = 2;
    gui.frameNum = 2;
    gui.layerEnd = 1;
    gui.channelToLoad = 1;
    const auto seen = Sweep(gui);
    struct Input {
        const char* tip;
        int* value;
        int max;  // the largest value an image description may give
    };
    for (const Input& in : {Input{kTips[0], &gui.layerPerImg, 999}, Input{kTips[1], &gui.channelPerSlice, 9},
                            Input{kTips[2], &gui.frameNum, 999}}) {
        ASSERT_TRUE(seen.count(in.tip)) << in.tip;
        // The "-" and "+" buttons: the first points right of the text field whose click takes 2 to 1
        // and 2 to 3.
        float minus = -1, plus = -1;
        // Moves right in steps of 3 pixels until both buttons are found. The value goes back to 2
        // before each click, so one click tells the target: 1 means "-", 3 means "+", and an
        // unchanged 2 means the text field or a gap.
        for (float x = 40; x < 200 && (minus < 0 || plus < 0); x += 3) {
            *in.value = 2;
            Click(gui, ImVec2(x, seen.at(in.tip).y));
            if (*in.value == 1 && minus < 0) minus = x;
            if (*in.value == 3 && plus < 0) plus = x;
        }
        ASSERT_GT(minus, 0) << in.tip;
        ASSERT_GT(plus, 0) << in.tip;
        *in.value = 1;
        Click(gui, ImVec2(minus, seen.at(in.tip).y));
        EXPECT_EQ(*in.value, 1) << "at least 1: " << in.tip;
        *in.value = in.max;
        Click(gui, ImVec2(plus, seen.at(in.tip).y));
        EXPECT_EQ(*in.value, in.max) << "at most " << in.max << ": " << in.tip;
        *in.value = 2;
        // Ends the round on a count of 1 reached through the button. With 1 channel, channelToLoad
        // has to fall from 1 to 0; with 1 slice, so does layerEnd.
        Click(gui, ImVec2(minus, seen.at(in.tip).y));
    }
    EXPECT_EQ(gui.channelToLoad, 0) << "the channel stays below the channel count";
    EXPECT_EQ(gui.layerEnd, 0) << "the slice range stays inside the frame";
}

}  // namespace
}  // namespace veltrim
