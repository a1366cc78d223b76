/*
 * Gives a new GUI its starting state: one slot each for spline, frame, texture and depth status,
 * empty histograms and the window layout. The in-class initialisers run before this body, so it
 * can read bsplineSolverTol, histBinNum and bfgsMaxIter.
 */
#include "app/GUI.h"

namespace veltrim {

GUI::GUI() {
    cylinder::H = 2.5;

    bsplv.resize(1);
    bsplv[0].degree = 2;
    bsplv[0].tolerance = bsplineSolverTol;

    imgData.resize(1);
    maskImg.clear();

    for (hist_t* h : {&imgHist, &gridEnergyHist, &cylEnergyHist, &cylRadiusHist, &cylIterHist, &clusterSizeHist})
        h->hist = Eigen::MatrixXf::Zero(histBinNum, 1);

    // Starts equal to the fit's iteration limit, 50; later changes to bfgsMaxIter do not carry
    // over.
    cylinderIterThres = static_cast<int>(bfgsMaxIter);

    moveMarkers = false;
    markerHovered = false;
    markerDragging = false;
    markerDragHitIndex = -1;

    compressedImgTexture.resize(1);
    dcStatus.resize(1);
    markerPointStatus = Eigen::Matrix<bool, -1, 1>::Constant(1, false);

    imagePlaneV = Eigen::MatrixXd::Zero(4, 3);
    imagePlaneF.resize(2, 3);
    // Two triangles sharing the diagonal 0-2 cover the quad.
    imagePlaneF << 0, 1, 2, 2, 3, 0;
    markerPointColor.resize(1, 3);
    markerPointColor << 0.93, 0.32, 0.15;

    windowWidth = 1600;
    windowHeight = 900;
    leftPanelWidth = 300;
    logWindowHeight = 150;
    imageViewerHeight = 350;
    rightPanelWidth = 300;
    windowResized = true;
    stageMax = 8;
}

GUI::~GUI() = default;

}  // namespace veltrim
