/*
 * Pins down the state of a GUI that has just been built, the effect of each crop preset, and what
 * init sets up when no window can be opened. The constructor must work without a display, so the
 * tests read the public fields directly. Init prepares the viewer's camera, layers and mouse
 * callbacks even though it then reports failure, which lets the last part send mouse events
 * through the viewer and watch the crop and marker modes respond.
 */
#include "app/GUI.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace veltrim {
namespace {

TEST(GUIConstructor, DefaultsLaterStagesRelyOn) {
    // Set to another value first, so the check proves that the constructor writes this global.
    cylinder::H = 0.0;
    GUI gui;  // no display and no OpenGL context needed
    EXPECT_EQ(cylinder::H, 2.5);

    // One empty frame is held although the loaded count is 0, so the size of this vector does not
    // tell whether an image is loaded.
    ASSERT_EQ(gui.imgData.size(), 1u);
    EXPECT_TRUE(gui.imgData[0].empty());
    EXPECT_TRUE(gui.maskImg.empty());
    EXPECT_EQ(gui.framesLoaded, 0);
    EXPECT_EQ(gui.stage, 1);
    EXPECT_EQ(gui.stageMax, 8);

    ASSERT_EQ(gui.bsplv.size(), 1u);
    EXPECT_EQ(gui.bsplv[0].degree, 2);
    EXPECT_EQ(gui.bsplv[0].tolerance, 1e-7);

    EXPECT_EQ(gui.cylinderIterThres, 50);
    // Ties the two settings together: changing one default without the other fails here.
    EXPECT_EQ(gui.cylinderIterThres, static_cast<int>(gui.bfgsMaxIter));
    EXPECT_EQ(gui.optimEnergyHist.hist.size(), 0);
    // These histograms start as 50 zeros in one column, unlike the optimisation history above,
    // which starts empty.
    for (const hist_t* h : {&gui.imgHist, &gui.gridEnergyHist, &gui.cylEnergyHist, &gui.cylRadiusHist,
                            &gui.cylIterHist, &gui.clusterSizeHist}) {
        ASSERT_EQ(h->hist.rows(), 50);
        ASSERT_EQ(h->hist.cols(), 1);
        EXPECT_EQ(h->hist.maxCoeff(), 0.f);
        EXPECT_EQ(h->hist.minCoeff(), 0.f);
    }

    for (const crop_t& c : gui.cropArea) {
        EXPECT_FALSE(c.mouseCrop);
        EXPECT_FALSE(c.mouseDown);
        EXPECT_TRUE(c.showCropArea);
        // Corners of -1 stand for no crop chosen yet; 0 would be a real pixel position.
        EXPECT_EQ(c.r0, -1);
        EXPECT_EQ(c.c0, -1);
        EXPECT_EQ(c.r1, -1);
        EXPECT_EQ(c.c1, -1);
        for (int k = 0; k < 3; ++k) {
            EXPECT_EQ(c.downLoc[k], 0.f);
            EXPECT_EQ(c.curLoc[k], 0.f);
        }
    }

    EXPECT_FALSE(gui.moveMarkers);
    EXPECT_FALSE(gui.markerHovered);
    EXPECT_FALSE(gui.markerDragging);
    EXPECT_EQ(gui.markerDragHitIndex, -1);

    ASSERT_EQ(gui.compressedImgTexture.size(), 1u);
    EXPECT_EQ(gui.compressedImgTexture[0].size(), 0);
    ASSERT_EQ(gui.dcStatus.size(), 1u);
    EXPECT_TRUE(gui.dcStatus[0].empty());
    ASSERT_EQ(gui.markerPointStatus.size(), 1);
    EXPECT_FALSE(gui.markerPointStatus(0));
    EXPECT_TRUE(gui.markerRecord.empty());
    EXPECT_TRUE(gui.markerPointLocArray.empty());

    EXPECT_EQ(gui.imagePlaneV, Eigen::MatrixXd::Zero(4, 3));
    Eigen::MatrixXi F(2, 3);
    // Two triangles share the diagonal from corner 0 to corner 2 and together cover the quad. The
    // corners themselves are still all zero at this point.
    F << 0, 1, 2, 2, 3, 0;
    EXPECT_EQ(gui.imagePlaneF, F);
    ASSERT_EQ(gui.markerPointColor.rows(), 1);
    EXPECT_DOUBLE_EQ(gui.markerPointColor(0, 0), 0.93);
    EXPECT_DOUBLE_EQ(gui.markerPointColor(0, 1), 0.32);
    EXPECT_DOUBLE_EQ(gui.markerPointColor(0, 2), 0.15);

    EXPECT_EQ(gui.windowWidth, 1600);
    EXPECT_EQ(gui.windowHeight, 900);
    EXPECT_EQ(gui.leftPanelWidth, 300);
    EXPECT_EQ(gui.logWindowHeight, 150);
    EXPECT_EQ(gui.imageViewerHeight, 350);
    EXPECT_EQ(gui.rightPanelWidth, 300);
    EXPECT_TRUE(gui.windowResized);
    EXPECT_TRUE(gui.logStream.str().empty());

    // Overlay matrices start with three columns so rows can be appended.
    EXPECT_EQ(gui.promisingPointLoc.cols(), 3);
    EXPECT_EQ(gui.markerMeshF.cols(), 3);
    EXPECT_EQ(gui.cageVa.cols(), 3);
}

// Presets 0 and 9 change nothing. Preset 3 sets the rectangle but keeps the layer range, while -1,
// 1 and 2 set both.
TEST(CropPreset, Table) {
    struct Case {
        int preset, layerBegin, layerEnd, r0, c0, r1, c1;
    };
    const Case cases[] = {
        {-1, 24, 40, 419, 516, 469, 556}, {0, 3, 9, -1, -1, -1, -1},   {1, 24, 46, 356, 448, 507, 596},
        {2, 24, 46, 356, 448, 437, 556},  {3, 3, 9, 80, 53, 126, 110}, {9, 3, 9, -1, -1, -1, -1},
    };
    for (const Case& c : cases) {
        GUI gui;
        // The range 3 to 9 differs from the 24 to 40 and 24 to 46 that presets set, so an
        // untouched range can be recognised.
        gui.layerBegin = 3;
        gui.layerEnd = 9;
        gui.cropArea[0].mouseCrop = true;
        gui.ApplyCropPreset(c.preset);
        const crop_t& a = gui.cropArea[0];
        EXPECT_EQ(gui.layerBegin, c.layerBegin) << "preset " << c.preset;
        EXPECT_EQ(gui.layerEnd, c.layerEnd) << "preset " << c.preset;
        EXPECT_EQ(a.r0, c.r0) << "preset " << c.preset;
        EXPECT_EQ(a.c0, c.c0) << "preset " << c.preset;
        EXPECT_EQ(a.r1, c.r1) << "preset " << c.preset;
        EXPECT_EQ(a.c1, c.c1) << "preset " << c.preset;
        EXPECT_TRUE(a.mouseCrop) << "the rest of the record is left alone";
        // A preset applies to the first crop area only; the second keeps its unset corner.
        EXPECT_EQ(gui.cropArea[1].r0, -1);
    }
}

TEST(Init, WithoutADisplayWiresTheViewerAndReportsTheMissingWindow) {
    // Removes the display for the whole process, so opening a window fails even on a desktop
    // machine.
    unsetenv("DISPLAY");
    GUI gui;
    EXPECT_FALSE(gui.init("", "", "", 0, false)) << "no window could be opened";
    viewer::Viewer& v = gui.viewer;

    EXPECT_TRUE(v.core().orthographic);
    EXPECT_EQ(v.core().rotation_type, viewer::ViewerCore::ROTATION_TYPE_NO_ROTATION);
    EXPECT_EQ(v.core().background_color, Eigen::Vector4f(0.7f, 0.7f, 0.75f, 1.0f));

    // The main layer, then the marker-mesh, points and cage layers; the main layer stays selected.
    ASSERT_EQ(v.data_list.size(), 4u);
    EXPECT_EQ(v.selected_data_index, 0u);
    // Layers are found by id, not by position, so the stored ids must match the order in which the
    // layers were appended.
    EXPECT_EQ(gui.markerMeshDataId, v.data_list[1].id);
    EXPECT_EQ(gui.pointsDataId, v.data_list[2].id);
    EXPECT_EQ(gui.cageDataId, v.data_list[3].id);
    EXPECT_TRUE(v.data().show_custom_labels);
    EXPECT_TRUE(v.data(gui.pointsDataId).show_custom_labels);
    EXPECT_EQ(v.data(gui.pointsDataId).point_size, 6.f);
    ASSERT_EQ(v.plugins.size(), 1u);
    // The viewer holds the GUI's own address as its plugin, so the GUI must stay at that address
    // while the viewer uses it.
    EXPECT_EQ(v.plugins[0], &gui);

    // The viewer's mouse events reach the GUI's routing: a crop rectangle in mouse mode takes the
    // press and the move (the camera does not start a drag); the release is never consumed.
    gui.cropArea[0].mouseCrop = true;
    EXPECT_TRUE(v.mouse_down(viewer::Viewer::MouseButton::Left, 0));
    EXPECT_FALSE(v.down) << "the camera took the press";
    EXPECT_TRUE(v.mouse_move(5, 5));
    // Checked before the direct call below, since calling an empty std::function throws.
    ASSERT_TRUE(v.callback_mouse_up);
    EXPECT_FALSE(v.callback_mouse_up(v, 0, 0));
    EXPECT_FALSE(gui.cropArea[0].mouseCrop) << "a release off the image ends the crop's mouse mode";
    gui.moveMarkers = true;
    // In marker mode a press is taken even with no marker under the cursor, but the move that
    // follows is passed on because no drag has begun.
    EXPECT_TRUE(v.callback_mouse_down(v, 0, 0));
    EXPECT_FALSE(v.callback_mouse_move(v, 6, 6));
}

TEST(Init, MaskWithoutImageIsNotKept) {
    GUI gui;
    // The result is false here as well as in the test above, so the cleared mask path is what
    // shows that the mask was dropped.
    EXPECT_FALSE(gui.init("", "mask.tif", "", 0, true));
    EXPECT_EQ(gui.maskPath, "");
    EXPECT_EQ(gui.imagePath, "");
}

}  // namespace
}  // namespace veltrim
