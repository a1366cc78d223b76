#pragma once
// The program's one state object and the viewer plug-in that draws every panel. All parameters,
// results and stage flags are public plain members; the stage methods live in the subsystem folders.

#include "detect/Cylinder.h"
#include "detect/clusterRecord_t.h"
#include "detect/markerRecord_t.h"
#include "detect/pointRecord_t.h"
#include "image/Bspline.h"
#include "image/crop_t.h"
#include "image/hist_t.h"
#include "image/image_t.h"
#include "platform/viewer/ImGuiMenu.h"
#include "platform/viewer/Viewer.h"

#include <Eigen/Core>

#include <array>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace veltrim {

class GUI : public viewer::ImGuiMenu {
public:
    GUI();
    ~GUI() override;

    // ---- Start-up (app/GUI_init.cpp) ----
    // Returns false on the batch road (-g) when no analysis ran, and when the window cannot be opened
    // (no display); true otherwise.
    bool init(std::string imagePath, std::string maskPath, std::string analysisPath, int cropPreset,
              bool guiDisabled);
    // Applies crop preset -1, 1, 2 or 3 to the slice range and cropArea[0]; other values do nothing.
    void ApplyCropPreset(int preset);
    // Reads an analysis input file; on any failure logs the error and changes nothing.
    bool LoadAnalysisInputFile(const std::string& path);

    // ---- Frame loop, menus and mouse (app/) ----
    void draw_menu() override;
    // Framebuffer resized to w x h pixels: the layout in content-scale units is placed anew.
    void post_resize(int w, int h) override;
    // Layout for a framebuffer of w x h pixels at content scale s; a zero scale or a zero-size
    // (minimised) window keeps the previous layout.
    void ResizeLayout(int w, int h, float s);
    bool MouseDownCallback(viewer::Viewer& viewer, int button, int modifier);
    bool MouseUpCallback(viewer::Viewer& viewer, int button, int modifier);
    bool MouseMoveCallback(viewer::Viewer& viewer, int mouse_x, int mouse_y);
    void DrawVeltrimPanel();
    void DrawMainMenuBar();
    void DrawMenuFile();
    // File, Load of the chosen path: the preview load, keeping the open stack when it fails. After
    // stage 1 it warns that the markers, splines and results held belong to the previous stack.
    bool LoadStackFromMenu(const std::string& chosen);
    // The stage buttons. NextStage returns false (and logs the stage-lock warning) when the current
    // stage's mandatory step is missing. Both end any marker drag.
    void PrevStage();
    bool NextStage();

    // ---- Preview, windows, display and overlays (app/) ----
    // Reads the description and frame 0 of a TIFF stack and normalises the frame for display.
    // Returns false (logged) when the stack cannot be read; nothing changes then.
    bool LoadPreviewImage(std::string path);
    // Projection of the slices layerBegin..layerEnd of frame into compressedImgTexture[index]
    // (columns x rows, 0..255). A slice range outside the frame leaves the texture as it was.
    void ComputeCompressedTextureMax(const image_t& frame, int index);
    void ComputeCompressedTextureAvg(const image_t& frame, int index);
    void ComputeCompressedTextureForAllLoadedFrames();
    void DrawWindowLog();
    void DrawWindow3DImageViewer();
    void DrawWindowPropertyEditor();
    void DrawWindowGraphics();
    // The image quad (projection or one slice) of the shown frame in the main layer.
    void Draw3DImage();
    void DrawMarkerMesh();
    // markerPointLocArray from markerRecord, one N x 3 display-coordinate entry per loaded frame.
    void UpdateMarkerPointLocArray();
    void UpdateAnalysisPointLocArray();
    void DrawAnalysisCage();
    void DrawReferenceDots();
    void DrawAxisDots();
    void ShowAllMarkerIndex();
    void PlotBadDCPoints();
    // The viewer layer with that id, or nullptr when there is none (ids are -1 before init).
    viewer::ViewerData* Layer(int id);

    // ---- Stage 1: TIFF stacks, quantile normalisation, crops and mask (image/) ----
    // In place, every voxel: v >= t becomes 1, the others v / t (NaN stays NaN). Touches no member.
    void NormalizeImage(image_t& img, double t);
    // The stage-1 panel ("Stage 1: Image Data"), drawn every frame while stage is 1.
    void DrawStage1();
    // "Reset": slice range to all slices, resolutions to 0, no area crop (shown).
    void ResetStage1();
    // "Apply" (imagePath not empty): re-reads frame 0 of channelToLoad with cropArea[0]; true on success.
    // A layout (slices x channels x frames) that differs from the stack's page count is warned about
    // and kept in stage1LayoutWarning (empty when it matches) for the panel.
    bool ApplyStage1();
    std::string stage1LayoutWarning;
    void CheckStage1Layout();
    // "Load mask TIFF image" (asks for maskPath when it is empty); true when the mask was accepted.
    bool LoadMaskImage(bool overrideMaskCheck);
    // Mouse event for a crop rectangle; mouse in the viewer's window pixels (x right, y down).
    void CropImage(const Eigen::Vector2f& mouse, MOUSE_TYPE type, crop_t& crop);
    // CropImage after the pick: fid the hit triangle of imagePlaneF (-1: no hit), bc its barycentric
    // coordinates.
    void CropImageHit(int fid, const Eigen::Vector3f& bc, MOUSE_TYPE type, crop_t& crop);
    // Four edges of the axis-aligned rectangle (x0, y0)-(x1, y1), display coordinates, at z = 0.1, in
    // color (1 x 3), on the main layer with line width lineWidth.
    void DrawRect(double x0, double y0, double x1, double y1, const Eigen::MatrixXd& color);
    // x = row, y = column, z = slice (image coordinates): whether the mean of maskImg over the 3 x 3 x 3
    // box at (round(x), round(y + 1), round(z)), within the image, the slice range and maskImg,
    // divided by maskMax, exceeds maskThres.
    bool PointInMaskArea(double x, double y, double z);

    // ---- Stage 2: histogram and B-spline fit (image/) ----
    // imgHist (histBinNum bins) from the slices layerBegin..layerEnd of frame; slices that the frame
    // does not have are skipped.
    void ComputeImgHist(const image_t& frame);
    void DrawStage2();
    // Stage-2 actions. Slider preview: thres from frame 0, texture 0 from a normalised copy.
    void PreviewNormalizedTexture();
    // "Compute B-spline": normalises frame 0 at its normalizeQuantile quantile and fits its degree-2
    // spline with the given control-point ratios; false (logged) when there is no frame or the fit is refused.
    bool ComputeFirstFrameBspline(double xratio, double yratio, double zratio);
    // "Prepare all frames": loads and fits frames 1..desiredFrames-1; false (logged) on a failed read.
    bool PrepareAllFrames();
    // "B-spline solver tolerance": a positive finite tol becomes bsplineSolverTol and the first
    // spline's tolerance; anything else is refused (false) and the previous value kept.
    bool SetBsplineSolverTol(double tol);

    // ---- Stage 3: grid search (detect/) ----
    void DrawStage3();
    // First-entry settings of stage 3: membraneThres = the 0.85 quantile of frame 0 over the slice
    // range; gapX and gapY = DefaultGridGap of the rows and columns when there are more than 100 of
    // them (else kept); gapZ kept. Warns when the row or column gap exceeds rMin.
    void SetGridSearchDefaults();
    // Valid grid samples of frame 0 into sampleInput (N x 4: x, y, z, r) and their energies into
    // sampleOutput (N x 1). False, logged, and nothing changed when the gaps or radii cannot be searched.
    // Warns first when the row or column gap exceeds rMin.
    bool GridSearch();
    // The grid-point test: cylinder::IsValid on bsp, then (unless skipMembraneCheck) InMembraneArea.
    bool ValidGridSearchPoint(const image_t& img, const bspline& bsp, bool skipMembraneCheck, double membraneThres,
                              double x, double y, double z, double r);
    // At least 7 of 8 voxels of img on a ring around (x, y) at slice round(z + 1.25) are brighter than thres.
    bool InMembraneArea(const image_t& img, double thres, double x, double y, double z, double r);
    // pointRecord from the samples (N x 4) whose energy (N x 1) lies below energyThres.
    void UpdateSampleNewton(const Eigen::MatrixXd& samples, const Eigen::MatrixXd& energies);
    // promisingPointLoc: display coordinates of the candidates (kept when there are none).
    void UpdatePromisingPointLoc();
    // gridEnergyHist from sampleOutput.
    void UpdateGridEnergyHist();

    // ---- Stage 4: L-BFGS fits (detect/) ----
    void DrawStage4();
    // Fits every candidate on frame 0 into pointRecord.optimOutput (numOptim x 6: x, y, z, r, energy,
    // iterations). A fit whose minimiser fails keeps its start point with energy 1.0 and the iteration
    // in which it failed (0 when the parameters were refused); one warning line counts the failures.
    void Optimization();
    // optimPointLoc: display coordinates of the fitted cylinders (kept when there are none).
    void UpdateOptimPointLoc();
    // optimEnergyHist from the fitted energies.
    void UpdateOptimEnergyHist();

    // ---- Stage 5: filter, clusters and depth correction (detect/) ----
    void DrawStage5();
    // Mouse position in viewer mouse coordinates (pixels, y down).
    void MouseSelectCluster(const Eigen::Vector2f& mouse);
    void MouseRejectCluster();
    void UpdateClusterPointLoc();
    // pointRecord.cylKeep from the fitted rows: energy, radius and iteration bounds, membrane area at
    // the start point, mask at the fitted point.
    void CylinderFilter();
    // cylPointLoc: display coordinates of the kept cylinders.
    void UpdateCylPointLoc();
    void UpdateCylEnergyHist();
    void UpdateCylRadiusHist();
    void UpdateCylIterHist();
    // clusterRecord from the kept cylinders (the filter runs first when the candidates changed since);
    // its gridCellArea is sampleGapX x sampleGapY.
    void Cluster();
    // The cluster size filter: clusterKeep = size x gridCellArea / r^2 >= clusterSizeThres for every
    // cluster (the size per unit area of the grid; size / r^2 with gaps of 1).
    void ClusterFilter();
    // clusterSizeHist of size x gridCellArea / r^2 over every cluster.
    void UpdateClusterSizeHist();
    // Warns about the first kept cluster near the volume border.
    void ClusterNearBorderWarn();
    // markerRecord becomes the one frame-0 record of the kept clusters merged within finalizeClusterDistThres.
    void FinalizeClusterLoc();
    // Two-pass depth correction of the markers of frame; returns the first pass's result. Never throws
    // from the trial fits (a failed fit counts as energy 1.0).
    bool MarkerRecursiveDepthCorrection(int frame, int trialNum, double gap, bool logEnergy, bool forceSecond,
                                        bool recordStatus);
    // One pass with trialNum trials on each side of step gap; true when no marker got status 1 or 2.
    bool MarkerDepthCorrection(int frame, int trialNum, double gap, bool logEnergy, bool recordStatus);

    // ---- Later frames: loading and splining (track/) ----
    // Reads frames 0..desiredFrames-1 (channel channelToLoad, area crop cropArea[0]), normalises each
    // at its own normalizeQuantile quantile and rebuilds the textures. On a failed or incomplete read
    // logs the reason and returns false, leaving the frames and framesLoaded as they were.
    bool LoadSubsequentFrames();
    // Fits the degree-2 spline (ratios 0.7) of every loaded frame but frame 0; false when a fit failed.
    bool ComputeBsplineForAllFrames();

    // ---- Stage 6: reference pattern, ICP and marker mesh (track/) ----
    // The stage-6 panel; its first drawing after "Next Stage" finalises and depth-corrects frame 0.
    void DrawStage6();
    // patternSizeEstimate = patternRows = patternCols = max(5, (int)(ceil(sqrt(n) * 1.3) + 1)) for the
    // n frame-0 markers.
    void InitializeICPPattern();
    // refV (patternRows * patternCols x 3, display units, row by row) and refRC (same rows x 2: pattern
    // row, pattern column) of the triangular lattice; patternSpacing re-estimated from the frame-0
    // markers when there are at least 3.
    void GenerateICPPattern();
    // refV shifted to x, y >= 0 with z = 1; refValigned = refV.
    void PreprocessPatternLoc();
    // refValigned from refV through scale, stretch, rotation and shift of the manual alignment.
    void UpdateRefPointManualAlignment();
    // refPointLoc = icpRmat^T (p - icpTmat) for every row p of refValigned.
    void UpdateRefPointLoc();
    // icpRmat = I, icpTmat = 0, then UpdateRefPointLoc.
    void ResetICPTransformation();
    // ICP of the frame-0 markers (display coordinates) against refValigned, then UpdateMarkerMesh.
    // Refused (false, logged, nothing changed) without markers, without pattern points, with fewer
    // pattern points than markers, or with non-finite points.
    bool SearchICP();
    // markerRCMap and markerMeshF from icpMatchIdx and refRC; pattern points outside refRC get no
    // entry and no triangle.
    void UpdateMarkerMesh();
    // Lines from every frame-0 marker to its matched pattern point (main layer).
    void DrawICPLines();

    // ---- Marker dragging (track/) ----
    // Callable from any stage panel: RenderMarkerDragGUI draws the widget block, MarkerDragVisualization
    // the hover and drag points. Mouse positions are viewer mouse coordinates (pixels, y down).
    void MarkerDragReset();
    void MouseSelectMarker(const Eigen::Vector2f& mouse);
    // MouseSelectMarker after the pick: fid the hit triangle of imagePlaneF (-1: no hit), bc its
    // barycentric coordinates.
    void MouseSelectMarkerHit(int fid, const Eigen::Vector3f& bc);
    void MarkerDragSelect();
    // Drops the dragged marker of frameToShow at (dragMarkerRow, dragMarkerCol); an index outside the
    // frame's markers (or a frame without a record) is logged and moves nothing.
    void MarkerDragSetNewLoc();
    void MarkerDragVisualization();
    void RenderMarkerDragGUI();

    // ---- Stage 7: later-frame records, optical flow and tracking (track/) ----
    // One marker record per desired frame (missing ones copied from frame 0, surplus ones removed,
    // existing later ones kept), every flow matrix reset to N x 3 zeros, display copies refreshed.
    // Refused (logged, nothing changed) when desiredFrames < 1 or there is no frame-0 record.
    void InitializeMarkerRelated();
    // Before the flow or the tracking: when the records or flow matrices do not match the loaded
    // frames (after "Load subsequent frames" alone, or a new frame 0 from stage 5 or 6) they are
    // re-created as InitializeMarkerRelated does, for framesLoaded frames. False (logged) when no frame
    // or no frame-0 record is held.
    bool EnsureMarkerRelated();
    // The flow of every pair of consecutive loaded frames (opticalFlowAlpha, opticalFlowIter), sampled
    // at the voxel nearest to each marker of the earlier frame into opticalFlowCorrection (N x 3, image
    // coordinates, voxels per frame); a marker outside the volume gets 0 and a warning. Prints the
    // samples, logs "Optical Flow computed". False (logged) when alpha is 0 or not finite or the
    // records cannot be made; std::exception from the flow (e.g. frames of different sizes) passes.
    bool RunOpticalFlow();
    // Tracking: frame i + 1's markers become frame i's moved by the flow, then their depth is corrected
    // (statuses recorded), for every loaded frame in order. True when every frame's depth search
    // succeeded; a failed frame is warned about and the next one still tracked. False (logged, nothing
    // moved) when a later frame has no B-spline model. Refreshes the display copies.
    bool OptimizeAllFrames(bool logEnergy);
    // The stage-7 panel ("Stage 7: Displacement Estimation").
    void DrawStage7();

    // ---- Exports and global movement (analysis/) ----
    // Result files named after imagePath (one per loaded frame unless said otherwise), positions in
    // micrometres when resolutionX, resolutionY and resolutionZ are all positive, else in pixels, z
    // lowered by layerBegin slices (so the first exported slice lies at z = 0). Without a marker
    // mesh (markerMeshF 0 x 3) the mesh exports write the markers alone (no cells, no OBJ faces).
    // They refuse (false, logged) marker counts that differ between frames and triangles that
    // refer to no marker, and write nothing then.
    // VTU of markerMeshF with the chosen displacement point fields (accumulated from frame 0,
    // incremental from the previous frame; "relative" ones minus the mean over the markers in the
    // global-displacement area). False when a file cannot be written (earlier files stay).
    bool SaveMeshToVTU_point(bool onlyFirstFrame, bool accumulativeAbsolute, bool accumulativeRelative,
                             bool incrementalAbsolute, bool incrementalRelative);
    // VTU of markerMeshF with the per-triangle "jacobian" (cell data, #triangles x 3: the diagonal
    // of the in-plane gradient of the incremental displacement).
    bool SaveMeshToVTU_cell(bool onlyFirstFrame);
    // 8-bit TIFF stacks (slices layerBegin..layerEnd) of imgData and of the re-read channel
    // cellChannel. False on a failed write, and when a frame has no cell volume (the others are
    // written).
    bool SaveImageToTIFF(bool saveMarkerChannel, bool saveCellChannel, int cellChannel);
    // OBJ of markerMeshF at each frame's positions; a failed file is logged and skipped.
    void SaveMeshToOBJ();
    // One text table of the displacements from frame 0 of every frame (named after frame 0).
    void SaveDisplacementToTXT();
    // flags: resized to the frame-0 marker count; true for markers strictly inside cropArea[1]
    // (bounds -1: the image's edges), by their frame-0 row and column.
    void GetMarkersInAvgDispArea(std::vector<bool>& flags);
    // Rigid fit (no scaling, no reflection) of the flagged markers of frame onto frame 0, display
    // coordinates: R 3 x 3 and T 3 with p R + T^T ~ p0 for row vectors p. Fewer than three flagged
    // markers, or collinear ones: R = identity, T = 0 and a warning.
    void EstimateGlobalMovement(int frame, const std::vector<bool>& flags, Eigen::MatrixXd& R, Eigen::VectorXd& T);

    // ---- Cages and the traction analysis (analysis/) ----

    // ---- Stage 8 panel (analysis/) ----
    void DrawStage8();

    // ==== Viewer, frames and detection records ====
    viewer::Viewer viewer;
    std::vector<image_t> imgData;
    int stage = 1;
    int histBinNum = 50;
    bool showBackgroundImage = true;
    bool showTooltip = true;
    float lineWidth = 4.0f;
    bool reverseColor = false;
    bool framesPrepared = false;
    std::vector<bspline> bsplv;
    pointRecord_t pointRecord;
    clusterRecord_t clusterRecord;
    std::vector<markerRecord_t> markerRecord;
    // Rows, columns and slices of the image the frame-0 markers were found in; zero when they were
    // not found in this session (analysis mode, or set by hand).
    Eigen::Vector3i markerImageSize = Eigen::Vector3i::Zero();

    // ==== Image description, stage 1 and mask ====
    std::string imagePath;
    int frameNum = 1;
    int imgRows = 0;  // set by the preview load
    int imgCols = 0;  // set by the preview load
    int layerPerImg = 1;
    int channelPerSlice = 1;
    int channelToLoad = 0;
    int layerBegin = 0;
    int layerEnd = 0;
    double resolutionX = 0.325;
    double resolutionY = 0.325;
    double resolutionZ = 0.4;
    float normalizeQuantile = 0.995f;
    float thres = 0.0f;                 // set by stage 2
    double previewQuantileValue = 0.0;  // set by the preview load
    std::string maskPath;
    std::string analysisInputPath;
    hist_t imgHist;
    image_t maskImg;
    bool maskLoaded = false;
    bool membraneMaskCylApply = false;
    bool maskAvailable = false;
    float maskMax = 0.0f;
    float maskThres = 0.3f;

    // ==== Stage 2 (B-spline) ====
    int bsplineDegree = 2;
    double bsplineSolverTol = 1e-7;

    // ==== Stage 3 (grid search) ====
    double gapX = 1.0;
    double gapY = 1.0;
    double gapZ = 1.0;
    double rMin = 3.0;
    double rMax = 6.0;
    double rGap = 1.0;
    bool skipMembraneCheck = false;
    double membraneThres = 0.0;
    float energyThres = -0.1f;
    Eigen::MatrixXd sampleInput;
    Eigen::MatrixXd sampleOutput;
    // Row and column gaps of the grid behind sampleInput, set with it: the gap inputs may be edited
    // later without a new search.
    double sampleGapX = 1.0;
    double sampleGapY = 1.0;
    bool showGridResult = true;
    Eigen::MatrixXd promisingPointLoc{0, 3};
    hist_t gridEnergyHist;

    // ==== Stage 4 (fits) ====
    float optimEnergyThres = -0.1f;
    bool showOptimResult = true;
    Eigen::MatrixXd optimPointLoc{0, 3};
    double bfgsEpsilon = 1e-4;
    double bfgsMaxIter = 50;
    hist_t optimEnergyHist;

    // ==== Stage 5 (filter and clusters) ====
    float cylinderEnergyThres = -0.1f;
    float cylinderRadiusThres = 6.0f;
    int cylinderIterThres = 50;
    bool showCylFilterResult = true;
    Eigen::MatrixXd cylPointLoc{0, 3};
    hist_t cylEnergyHist;
    hist_t cylRadiusHist;
    hist_t cylIterHist;
    float clusterDistThres = 0.01f;
    float finalizeClusterDistThres = 2.0f;
    float clusterSizeThres = 1.0f;
    bool showClusterFilterResult = false;
    Eigen::MatrixXd clusterPointLoc{0, 3};
    hist_t clusterSizeHist;

    // ==== Stage 6 (pattern and mesh) ====
    bool showMarkerCenters = true;
    bool showPatternCenters = true;
    bool showICPCorrespondence = false;
    bool showMarkerMesh = false;
    std::string patternFilename;
    int patternRows = 0;
    int patternCols = 0;
    int patternSizeEstimate = 0;  // set on entering stage 6
    double patternSpacing = 0.0;
    float manualDispX = 0.0f;
    float manualDispY = 0.0f;
    float manualRotation = 0.0f;
    float manualScale = 1.0f;
    float manualStretchX = 0.0f;
    float manualStretchY = 0.0f;
    float manualDistortX = 0.0f;
    float manualDistortY = 0.0f;
    Eigen::Matrix3d icpRmat = Eigen::Matrix3d::Identity();
    Eigen::Vector3d icpTmat = Eigen::Vector3d::Zero();
    Eigen::VectorXi icpMatchIdx;
    Eigen::MatrixXd refV;
    Eigen::MatrixXd refValigned;
    Eigen::MatrixXi refRC;
    Eigen::MatrixXd refPointLoc{0, 3};
    Eigen::MatrixXi markerMeshF{0, 3};
    int markerMeshDataId = -1;  // set by init

    // ==== Stage 7 (later frames and optical flow) and depth correction ====
    int desiredFrames = 0;
    double opticalFlowAlpha = 0.1;
    int opticalFlowIter = 30;
    bool showOpticalFlow = false;
    std::vector<Eigen::Matrix<double, -1, 3>> opticalFlowCorrection;
    bool secondRoundDC = true;
    int dcTrialNum = 20;
    float dcGap = 0.2f;
    float maxXYDisplacement = 4.0f;

    // ==== Stage 8 and the analysis ====
    int cageDataId = -1;  // set by init
    Eigen::MatrixXd cageVa{0, 3};
    Eigen::MatrixXd cageVb{0, 3};
    Eigen::MatrixXi cageFa{0, 3};
    Eigen::MatrixXi cageFb{0, 3};
    double max_tet_vol = 500.0;
    double E = 566.7;
    double nu = 0.45;
    bool is_linear = true;
    int discr_order = 2;
    int n_refs = 0;
    double vismesh_rel_area = 1e-5;
    int upsample = 2;
    int analysisNumVerts = 0;
    std::map<int, std::array<int, 2>> markerRCMap;
    std::vector<Eigen::MatrixXd> analysisV;
    Eigen::MatrixXi analysisF;

    // ==== Display, mouse modes and windows ====
    Eigen::MatrixXd imagePlaneV;
    Eigen::MatrixXi imagePlaneF;
    int imgViewerType = 0;
    int textureMode = 0;
    float darkenFactorMax = 1.4f;
    float darkenFactorMean = 1.0f;
    std::array<crop_t, 2> cropArea;
    bool rejectClusterMode = false;
    bool rejectHighlight = false;
    int rejectMode = 1;
    double pickRadius2 = 9.0;
    Eigen::VectorXi rejectSelected;
    bool moveMarkers = false;
    bool markerHovered = false;
    bool markerDragging = false;
    int markerDragHitIndex = -1;
    float dragMarkerRow = 0.0f;  // set by marker dragging
    float dragMarkerCol = 0.0f;  // set by marker dragging
    int propertyListType = 0;
    Eigen::Matrix<unsigned char, -1, -1> sliceTexture;
    std::vector<Eigen::Matrix<unsigned char, -1, -1>> compressedImgTexture;
    std::vector<std::vector<int>> dcStatus;
    std::vector<Eigen::MatrixXd> markerPointLocArray;
    Eigen::Matrix<bool, -1, 1> markerPointStatus;
    bool markerManualOverride = false;
    bool showAllMarkers = false;
    int sliceToShow = 0;
    int frameToShow = 0;
    int framesLoaded = 0;
    int preparedFrames = 0;  // set by stage 2
    int windowWidth = 1600;
    int windowHeight = 900;
    int leftPanelWidth = 300;
    int logWindowHeight = 150;
    int imageViewerHeight = 350;
    int rightPanelWidth = 300;
    double mainMenuHeight = 0.0;  // measured every frame
    bool windowResized = true;
    int pointsDataId = -1;  // set by init
    bool showReferenceDots = false;
    bool showAxisDots = false;
    bool showMarkerIndex = false;
    bool showBadDCPoints = true;
    Eigen::MatrixXd markerPointColor;
    bool showLogWindow = true;
    bool show3DImageViewer = true;
    bool showPropertyEditor = false;
    bool showGraphics = false;
    bool stage2Entered = false;
    bool stage3Entered = false;
    bool stage5Entered = false;
    bool stage6Entered = false;
    bool stage1Done = false;
    bool stage2Done = false;
    bool stage3Done = false;
    bool stage4Done = false;
    std::ostringstream logStream;
    int stageMax = 8;
};

}  // namespace veltrim
