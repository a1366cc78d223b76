// The stage-8 panel headless through real Dear ImGui frames: its status texts, the default maximum
// tetrahedron volume, the global-displacement area, the cell-channel choice and the analysis-mode
// section list. Each test draws the panel in a process of its own (the panel's state lives in
// function statics).
#include "app/GUI.h"
#include "tests/analysis/ExportFixture.h"
#include "tests/analysis/ReadBack.h"
#include "tests/analysis/Stage8Panel.h"
#include "tests/support/FullDisk.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MakeVolume.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

namespace veltrim {
namespace {

using test::LogCapture;
using test::Stage8Panel;

// Plain substring search, case-sensitive: a hit inside a longer label counts, so the checks that a
// text is absent are the strict ones.
bool Has(const std::string& text, const std::string& what) { return text.find(what) != std::string::npos; }

// Three markers whose display positions form an equilateral triangle of side 2 at z = 3, in an image
// of 20 x 24 pixels and 6 slices (one loaded frame, one channel).
void EquilateralTriangle(GUI& g, const std::string& dir) {
    g.imgRows = 20;
    g.imgCols = 24;
    Eigen::MatrixXd display(3, 3);
    // One marker per row as x, y, z. The third lies sqrt 3 above the middle of the first two, so
    // all three edges are 2 long and the mean edge is known exactly.
    display << 5, 5, 3, 7, 5, 3, 6, 5 + std::sqrt(3.0), 3;
    Eigen::MatrixXd image(3, 3);
    // Image positions are row, column, layer with rows counted downwards, while the display's y
    // grows upwards; both in-plane axes are offset by half a pixel. The first marker, shown at (5,
    // 5, 3), is stored as (14.5, 4.5, 3).
    for (int i = 0; i < 3; ++i) image.row(i) << g.imgRows - 0.5 - display(i, 1), display(i, 0) - 0.5, display(i, 2);
    Eigen::MatrixXi F(1, 3);
    F << 0, 1, 2;
    test::SetTrackedMarkers(g, image, 1, nullptr, F);
    // A ramp along all three axes; its largest value is (19 + 23 + 5) / 60 = 0.78, so it stays
    // below 1.
    g.imgData.assign(1, test::MakeVolume(20, 24, 6, [](double r, double c, double z) { return (r + c + z) / 60.0; }));
    g.layerPerImg = 6;
    g.layerBegin = 1;
    g.layerEnd = 4;
    g.channelPerSlice = 1;
    g.imagePath = dir + "/tri.tif";
}

// One long session on a single GUI and panel: each step starts from the state the previous one
// left (ticked options, marker mesh, number of frames), so steps cannot be reordered or dropped on
// their own. No cage is generated anywhere in it, which the "Run analysis" steps below rely on.
TEST(Stage8Panel, GuiModeStatusesAndTheDefaultTetrahedronVolume) {
    const std::string dir = test::FreshDir("panel_gui");
    // Has to exist before the panel, because the edge-length line is logged while the panel is
    // being constructed.
    LogCapture log;
    GUI g;
    EquilateralTriangle(g, dir);
    g.upsample = 0;
    // Constructing the panel already draws it: the volume and the log line are checked next
    // without a call to frame().
    Stage8Panel p(g);

    // First draw: mean edge 2 and upsample 0 give 3 * 2^3 / (6 sqrt 2).
    EXPECT_NEAR(g.max_tet_vol, 2.828427, 1e-6);
    auto lines = log.lines();
    int edgeLines = 0;
    for (const auto& l : lines)
        if (l.text.rfind("Mean edge length after upsample = ", 0) == 0) {
            ++edgeLines;
            // The prefix is 34 characters long, so the number starts at index 34.
            EXPECT_NEAR(std::stod(l.text.substr(34)), 2.0, 1e-12) << l.text;
        }
    EXPECT_EQ(edgeLines, 1);
    std::string text = p.frame();
    for (const char* s : {"Displacement", "Calculate Displacement", "Analysis", "Generate Cage (above)",
                          "Generate Cage (below)", "[Mouse] global disp area", "Run analysis", "Save & Export",
                          "Export TIFF (and VTU)", "Manually move markers"})
        EXPECT_TRUE(Has(text, s)) << s;
    // "Optional export" and "Start Frame" belong to the analysis mode; the last test of the file
    // checks that they appear there.
    EXPECT_FALSE(Has(text, "Optional export"));
    EXPECT_FALSE(Has(text, "Start Frame"));

    // "upsample" + 1 halves the edge: the next draw divides the volume by 8.
    ASSERT_TRUE(p.click(p.id("Advanced analysis")));
    const ImGuiID node = p.id("Advanced analysis"), up = Stage8Panel::id(node, "upsample");
    // An ImGui integer field with step buttons pushes its label as an ID and names the text box ""
    // and the buttons "-" and "+" inside it. The "+" therefore has to be looked up below
    // "upsample", which itself sits below the tree node.
    ASSERT_TRUE(p.hoverAlong(Stage8Panel::id(up, ""), Stage8Panel::id(up, "+")));
    p.click();
    EXPECT_EQ(g.upsample, 1);
    // The volume goes with the cube of the edge: edge 1 instead of 2 gives 3 / (6 sqrt 2) =
    // 0.3536.
    EXPECT_NEAR(g.max_tet_vol, 2.828427 / 8, 1e-7);
    ASSERT_TRUE(p.click(node));  // closed again

    // The default area is shown as the outline of the whole image.
    p.frame();
    const viewer::ViewerData& main = g.viewer.data(0);
    // Four rows are the four sides of the rectangle. The first three columns hold one end point of
    // each side, and around a closed outline these are the four corners, so their minimum and
    // maximum give its extent: 24 columns wide and 20 rows high.
    ASSERT_EQ(main.lines.rows(), 4);
    EXPECT_DOUBLE_EQ(main.lines.leftCols(3).col(0).minCoeff(), 0);
    EXPECT_DOUBLE_EQ(main.lines.leftCols(3).col(0).maxCoeff(), 24);
    EXPECT_DOUBLE_EQ(main.lines.leftCols(3).col(1).maxCoeff(), 20);
    EXPECT_NEAR(main.lines(0, 6), 0.77, 1e-6);

    // Export with both VTU options off: the TIFF of the marker channel, "Data saved".
    ASSERT_TRUE(p.click(p.id("Export TIFF (and VTU)"), &text));
    EXPECT_TRUE(Has(text, "Data saved"));
    EXPECT_EQ(test::FilesLike(dir, "tri-marker_channel-", "-frame0.tif").size(), 1u);
    EXPECT_TRUE(test::FilesLike(dir, "tri-cell_channel-", ".tif").empty());  // one channel: switched off

    // No cage, then no marker mesh: nothing runs.
    ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
    EXPECT_TRUE(Has(text, "No cage"));
    // Zero triangles but still three columns, the shape of a mesh without faces. The cage is
    // missing too, so the "No marker mesh" status shows that the mesh is checked before the cage.
    g.markerMeshF.resize(0, 3);
    log.lines();
    ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
    EXPECT_TRUE(Has(text, "No marker mesh"));
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::err,
                                "Run analysis: not run: there is no marker mesh (stage 6 builds it)."),
              1);
    const ImGuiID exportNode = p.id("Advanced export");
    ASSERT_TRUE(p.click(exportNode));
    // The option stays ticked for the rest of this test, so every later export also tries to write
    // a VTU file.
    ASSERT_TRUE(p.click(Stage8Panel::id(exportNode, "Save mesh as VTU")));
    ASSERT_TRUE(p.click(exportNode));
    // The export writes the markers without cells, and the TIFF stacks.
    for (const auto& f : test::FilesLike(dir, "tri-", "")) std::filesystem::remove(f);
    ASSERT_TRUE(p.click(p.id("Export TIFF (and VTU)"), &text));
    EXPECT_TRUE(Has(text, "Data saved"));
    // The earlier files were deleted just before the export, so exactly one match means that this
    // click wrote it.
    const auto cloud = test::FilesLike(dir, "tri-FixedMesh-point-", "-frame0.vtu");
    ASSERT_EQ(cloud.size(), 1u);
    const auto read = test::ReadVtu(cloud[0]);
    EXPECT_FALSE(read["error"].get<bool>());
    EXPECT_EQ(read["points"].size(), 3u);
    EXPECT_TRUE(read["cells"].empty());
    EXPECT_EQ(test::FilesLike(dir, "tri-marker_channel-", "-frame0.tif").size(), 1u);
    // Puts the triangle back, so that the mesh can no longer be the reason for a refusal. As there
    // is still no cage, "No frame loaded" also shows that the frames are checked before the cage.
    g.markerMeshF.resize(1, 3);
    g.markerMeshF << 0, 1, 2;

    // No frame loaded: the analysis says so, whatever the mesh.
    g.framesLoaded = 0;
    log.lines();
    ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
    EXPECT_TRUE(Has(text, "No frame loaded"));
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::err, "Run analysis: not run: no frame is loaded."), 1);
    g.framesLoaded = 1;

    // "Calculate Displacement" on one frame succeeds; "DC gap" empties the status.
    ASSERT_TRUE(p.click(p.id("Calculate Displacement"), &text));
    EXPECT_TRUE(Has(text, "Successful"));
    const ImGuiID dcNode = p.id("Advanced depth correction");
    ASSERT_TRUE(p.click(dcNode));
    // Only a change of the value is required, not a particular new one, so the old value is kept
    // for comparison.
    const float gap = g.dcGap;
    ASSERT_TRUE(p.click(Stage8Panel::id(dcNode, "DC gap"), &text));
    EXPECT_NE(g.dcGap, gap);
    EXPECT_FALSE(Has(text, "Successful"));
    ASSERT_TRUE(p.click(dcNode));

    // A second frame without its spline: the tracking refuses.
    g.imgData.push_back(g.imgData[0]);
    // The image list and the frame counter are raised together; the second frame is a copy of the
    // first image, and nothing else is prepared for it.
    g.framesLoaded = 2;
    ASSERT_TRUE(p.click(p.id("Calculate Displacement"), &text));
    EXPECT_TRUE(Has(text, "exception: see log"));

    // Frames with different marker counts: neither the analysis nor the VTU export starts; the
    // TIFF stacks are still written.
    ASSERT_EQ(g.markerPointLocArray.size(), 2u);
    // Drops the last marker of frame 1 and keeps the first two, which leaves 2 x 3 positions
    // against 3 x 3 in frame 0, the sizes named in the log line below.
    g.markerPointLocArray[1].conservativeResize(2, 3);
    log.lines();
    ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
    EXPECT_TRUE(Has(text, "Markers inconsistent"));
    // Without this, TIFF files of the earlier export would satisfy the counts below.
    for (const auto& f : test::FilesLike(dir, "tri-", "")) std::filesystem::remove(f);
    ASSERT_TRUE(p.click(p.id("Export TIFF (and VTU)"), &text));
    // One failed part is enough for "Save failed", even though both TIFF stacks of this export are
    // on disk.
    EXPECT_TRUE(Has(text, "Save failed"));
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::err,
                                "VTU export (point data): nothing written: frame 1 holds 2 x 3 marker positions, frame 0 "
                                "holds 3 x 3."),
              1);
    EXPECT_TRUE(test::FilesLike(dir, "tri-", ".vtu").empty());
    EXPECT_EQ(test::FilesLike(dir, "tri-marker_channel-", "-frame0.tif").size(), 1u);
    EXPECT_EQ(test::FilesLike(dir, "tri-marker_channel-", "-frame1.tif").size(), 1u);
}

TEST(Stage8Panel, GlobalDisplacementAreaCheckBoxLogsAndShowsTheArea) {
    const std::string dir = test::FreshDir("panel_area");
    LogCapture log;
    GUI g;
    EquilateralTriangle(g, dir);
    // Starts hidden, so that the outline seen after the click can only come from the check box,
    // which switches on both the mouse mode and the display.
    g.cropArea[1].showCropArea = false;
    // Only r0 and c1 are set; the other two limits keep their defaults. With 20 rows the upper
    // edge is drawn at y = 20 - 4 = 16 and the right edge at x = 10.
    g.cropArea[1].r0 = 4;
    g.cropArea[1].c1 = 10;
    Stage8Panel p(g);
    EXPECT_EQ(g.viewer.data(0).lines.rows(), 0);
    log.lines();
    ASSERT_TRUE(p.click(p.id("[Mouse] global disp area")));
    EXPECT_TRUE(g.cropArea[1].mouseCrop);
    EXPECT_TRUE(g.cropArea[1].showCropArea);
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::debug, "[Mouse] global disp area: activated."), 1);
    // x0 = c0 (unset: 0), y0 = rows - r0, x1 = c1, y1 = 0 (r1 unset).
    const Eigen::MatrixXd& lines = g.viewer.data(0).lines;
    ASSERT_EQ(lines.rows(), 4);
    EXPECT_DOUBLE_EQ(lines.leftCols(3).col(0).minCoeff(), 0);
    EXPECT_DOUBLE_EQ(lines.leftCols(3).col(0).maxCoeff(), 10);
    EXPECT_DOUBLE_EQ(lines.leftCols(3).col(1).minCoeff(), 0);
    EXPECT_DOUBLE_EQ(lines.leftCols(3).col(1).maxCoeff(), 16);

    // While the area is drawn: a second rectangle from the press point.
    g.cropArea[1].mouseDown = true;
    // The drag is set up directly in the crop area's fields instead of by mouse events: pressed at
    // (3, 15), now at (8, 9).
    g.cropArea[1].downLoc[0] = 3;
    g.cropArea[1].downLoc[1] = 15;
    g.cropArea[1].curLoc[0] = 8;
    g.cropArea[1].curLoc[1] = 9;
    p.frame();
    // Four sides of the stored area plus four of the rectangle being dragged.
    EXPECT_EQ(g.viewer.data(0).lines.rows(), 8);
    g.cropArea[1].mouseDown = false;

    ASSERT_TRUE(p.click(p.id("[Mouse] global disp area")));
    EXPECT_FALSE(g.cropArea[1].mouseCrop);
    // Switching the mouse mode off leaves the outline visible; the two flags are set together but
    // not cleared together.
    EXPECT_TRUE(g.cropArea[1].showCropArea);
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::debug, "[Mouse] global disp area: de-activated."), 1);
}

TEST(Stage8Panel, AFullDiskShowsSaveFailedAndARefusedValueRunsNothing) {
    test::FullDisk disk("disk");
    // The file system could not be mounted, for instance for lack of rights: the test is skipped,
    // not failed.
    if (!disk.mounted()) GTEST_SKIP() << "needs a file system of its own (mount)";
    ASSERT_TRUE(disk.leave(0));
    LogCapture log;
    GUI g;
    EquilateralTriangle(g, disk.dir());
    Stage8Panel p(g);
    const ImGuiID exportNode = p.id("Advanced export");
    ASSERT_TRUE(p.click(exportNode));
    ASSERT_TRUE(p.click(Stage8Panel::id(exportNode, "Save mesh as VTU")));
    ASSERT_TRUE(p.click(exportNode));
    std::string text;
    // The reason for a failed VTU write goes to standard error and not only to the panel, so it is
    // captured here and examined below.
    testing::internal::CaptureStderr();
    ASSERT_TRUE(p.click(p.id("Export TIFF (and VTU)"), &text));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(text, "Save failed")) << text;
    EXPECT_FALSE(Has(text, "Data saved"));
    // A write that fails half way must leave nothing behind, neither a truncated file nor a
    // temporary one.
    EXPECT_TRUE(disk.files().empty()) << "no file, no temporary";
    EXPECT_TRUE(Has(err, "ERROR writing VTU " + disk.dir() + "/tri-FixedMesh-point-")) << err;
    EXPECT_TRUE(Has(err, "No space left on device")) << err;

    // nu = 0.5 is refused before the analysis input file is written.
    ASSERT_TRUE(disk.leave(size_t(2) << 20));
    // The cage is needed first: without it the run would stop at "No cage" and never come to the
    // check of nu. The 2 MiB now free rule out a full disk as the reason for the empty directory
    // at the end.
    ASSERT_TRUE(p.click(p.id("Generate Cage (below)"), &text));
    ASSERT_GT(g.cageVb.rows(), 0);
    g.nu = 0.5;
    log.lines();
    testing::internal::CaptureStderr();
    ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
    // The text is not used, but the call is needed: it ends the capture and gives standard error
    // back.
    testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(text, "Failed")) << text;
    int named = 0;
    for (const auto& l : log.lines())
        named += l.level == spdlog::level::err && Has(l.text, "Run analysis: not run: \"nu\" is 0.5");
    EXPECT_EQ(named, 1);
    EXPECT_TRUE(disk.files().empty());
}

TEST(Stage8Panel, SaveMarkerDispOnAFullDiskLogsEveryFileNotWritten) {
    test::FullDisk disk("disk");
    if (!disk.mounted()) GTEST_SKIP() << "needs a file system of its own (mount)";
    ASSERT_TRUE(disk.leave(0));
    LogCapture log;
    GUI g;
    g.imgRows = g.imgCols = 40;
    const Eigen::MatrixXd p0 = test::Lattice(3, 3, 0, 0, 2, 4);
    // Frame 1 is frame 0 shifted by 0.1 along every axis.
    for (int f = 0; f < 2; ++f) g.analysisV.push_back(p0.array() + 0.1 * f);
    g.analysisF = test::LatticeMesh(3, 3);
    // Serves only as the stem of the output names here; no such file is created, which is why the
    // disk can be expected to be empty at the end.
    g.analysisInputPath = disk.path("stored-AnalysisInput.h5");
    // Called after the stored positions are filled in and before the first draw, so that the panel
    // comes up with these frames and offers "Optional export".
    g.UpdateAnalysisPointLocArray();
    Stage8Panel p(g);
    const ImGuiID exportNode = p.id("Optional export");
    ASSERT_TRUE(p.click(exportNode));
    testing::internal::CaptureStderr();
    ASSERT_TRUE(p.click(Stage8Panel::id(exportNode, "Save Marker Disp")));
    testing::internal::GetCapturedStderr();
    int logged = 0;
    for (const auto& l : log.lines())
        logged += l.level == spdlog::level::err && Has(l.text, "Save Marker Disp: " + g.analysisInputPath + "-frame") &&
                  Has(l.text, "No space left on device");
    // One message for each of the two frames: the failure of the first file does not end the loop
    // over the others.
    EXPECT_EQ(logged, 2);
    EXPECT_TRUE(disk.files().empty());
}

TEST(Stage8Panel, MeshWithoutTrianglesKeepsTheTetrahedronVolume) {
    const std::string dir = test::FreshDir("panel_notri");
    LogCapture log;
    GUI g;
    EquilateralTriangle(g, dir);
    g.markerMeshF.resize(0, 3);
    // An arbitrary value that is exact in binary, so it can be compared with EXPECT_EQ and appears
    // in the log as 42.5.
    g.max_tet_vol = 42.5;
    Stage8Panel p(g);
    EXPECT_EQ(g.max_tet_vol, 42.5);
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::warn,
                                "Max tetrahedral volume not estimated: the marker mesh has no triangles; it stays 42.5."),
              1);
}

// The cell channel chosen on the first draw, read from the "Advanced export" node.
std::string AdvancedExportText(GUI& g, int channels, int markerChannel, const std::string& dir) {
    EquilateralTriangle(g, dir);
    // Must follow EquilateralTriangle, which sets one channel per slice, and precede the panel,
    // whose first draw makes the choice.
    g.channelPerSlice = channels;
    g.channelToLoad = markerChannel;
    Stage8Panel p(g);
    const ImGuiID node = p.id("Advanced export");
    std::string text;
    // EXPECT and not ASSERT: GoogleTest's fatal assertions can only be used in functions returning
    // void.
    EXPECT_TRUE(p.click(node, &text));
    return text;
}

TEST(Stage8Panel, CellChannelOfASingleChannelImageIsZeroAndNotSaved) {
    GUI g;
    const std::string text = AdvancedExportText(g, 1, 0, test::FreshDir("panel_c1"));
    // In the collected text a check box reads "[x]" or "[ ]" and a number field "{ value }", each
    // before its label. With one channel the markers and the cells would share channel 0, so only
    // the marker stack stays ticked.
    EXPECT_TRUE(Has(text, "[ ] Save cropped image (cell channel)")) << text;
    EXPECT_TRUE(Has(text, "[x] Save cropped image (marker channel)"));
    EXPECT_TRUE(Has(text, "{ 0 } Cell channel")) << text;
}

TEST(Stage8Panel, CellChannelOfTwoChannelsWithMarkersInChannel0Is1) {
    GUI g;
    const std::string text = AdvancedExportText(g, 2, 0, test::FreshDir("panel_c2_0"));
    EXPECT_TRUE(Has(text, "[x] Save cropped image (cell channel)")) << text;
    EXPECT_TRUE(Has(text, "{ 1 } Cell channel")) << text;
}

TEST(Stage8Panel, CellChannelOfTwoChannelsWithMarkersInChannel1Is0) {
    GUI g;
    // The mirror image of the test above: of two channels, the cells get the one the markers do
    // not use.
    const std::string text = AdvancedExportText(g, 2, 1, test::FreshDir("panel_c2_1"));
    EXPECT_TRUE(Has(text, "[x] Save cropped image (cell channel)")) << text;
    EXPECT_TRUE(Has(text, "{ 0 } Cell channel")) << text;
}

TEST(Stage8Panel, AnalysisModeShowsOnlyCagesAnalysisFramesAndOptionalExport) {
    const std::string dir = test::FreshDir("panel_analysis");
    LogCapture log;
    GUI g;
    g.imgRows = 40;
    g.imgCols = 40;
    const Eigen::MatrixXd p0 = test::Lattice(3, 3, 0, 0, 2, 4);
    // Marker i moves by f * (0.1 + 0.01 i) along (1, -2, 0.5); marker 8 in frame 3, for example,
    // by 3 * 0.18 = 0.54, that is (0.54, -1.08, 0.27). Different steps per marker, axis and frame
    // make any mix-up in the exported files show. Frame 0 is the undisturbed lattice.
    for (int f = 0; f < 4; ++f) {  // every marker moves its own way
        Eigen::MatrixXd P = p0;
        for (Eigen::Index i = 0; i < P.rows(); ++i)
            P.row(i).array() += f * (0.1 + 0.01 * i) * Eigen::Array3d(1, -2, 0.5).transpose();
        g.analysisV.push_back(P);
    }
    g.analysisF = test::LatticeMesh(3, 3);
    g.analysisInputPath = dir + "/stored-AnalysisInput.h5";
    // A recognisable value far from any estimate for this lattice, so that an unwanted re-estimate
    // on the first draw would be noticed.
    g.max_tet_vol = 123.0;
    g.UpdateAnalysisPointLocArray();
    // No images are loaded in this test; the frames counted are the four stored position sets.
    ASSERT_EQ(g.framesLoaded, 4);
    Stage8Panel p(g);
    std::string text = p.frame();
    for (const char* s : {"Analysis", "Generate Cage (above)", "Generate Cage (below)", "Advanced analysis", "Start Frame",
                          "End Frame", "Run analysis", "Optional export"})
        EXPECT_TRUE(Has(text, s)) << s;
    // Since the search is by substring, "Displacement" must not occur inside any other label shown
    // either.
    for (const char* s : {"Displacement", "Calculate Displacement", "[Mouse] global disp area", "Save & Export",
                          "Export TIFF (and VTU)", "Manually move markers"})
        EXPECT_FALSE(Has(text, s)) << s;
    EXPECT_FALSE(p.present(p.id("[Mouse] global disp area")));
    // The frames are numbered 0 to 3. Frame 0 is the one displacements are measured from, so the
    // default range begins at 1 and ends at the last frame.
    EXPECT_TRUE(Has(text, "{ 1 } Start Frame"));
    EXPECT_TRUE(Has(text, "{ 3 } End Frame"));
    EXPECT_EQ(g.max_tet_vol, 123.0);  // the stored value until "upsample" changes

    ASSERT_TRUE(p.click(p.id("Run analysis"), &text));
    EXPECT_TRUE(Has(text, "No cage"));

    ASSERT_TRUE(p.click(p.id("Generate Cage (below)"), &text));
    // Two layers of nine vertices, as many in each as there are markers; the last nine rows are
    // examined below.
    EXPECT_EQ(g.cageVb.rows(), 18);
    EXPECT_TRUE(Has(text, "Undo (below)"));
    EXPECT_LT(g.cageVb.col(2).tail(9).maxCoeff(), 4.3);  // below the markers
    // The button changes its label with its role, and ImGui derives the ID from the label, so it
    // has to be looked up anew under "Undo (below)".
    ASSERT_TRUE(p.click(p.id("Undo (below)"), &text));
    EXPECT_EQ(g.cageVb.rows(), 0);
    EXPECT_TRUE(Has(text, "Generate Cage (below)"));

    // "upsample" + 1 re-estimates at once from the stored positions: spacing 2 lattice, mean edge
    // (2 + 2 + 2 sqrt 2) / 3, halved 3 times (stored upsample 2, plus one).
    const ImGuiID node = p.id("Advanced analysis"), up = Stage8Panel::id(node, "upsample");
    ASSERT_TRUE(p.click(node));
    ASSERT_TRUE(p.hoverAlong(Stage8Panel::id(up, ""), Stage8Panel::id(up, "+")));
    p.click();
    ASSERT_EQ(g.upsample, 3);
    // Every triangle has two sides of 2 and a diagonal of 2 sqrt 2, mean 2.276; divided by 2^3
    // this is 0.2845, which gives a volume of about 0.00814.
    const double L = (4 + 2 * std::sqrt(2.0)) / 3 / 8;
    EXPECT_NEAR(g.max_tet_vol, 3 * L * L * L / (6 * std::sqrt(2.0)), 1e-12);

    // "Save Marker Disp": one file per frame, read back by VTK.
    ASSERT_TRUE(p.click(node));
    const ImGuiID exportNode = p.id("Optional export");
    ASSERT_TRUE(p.click(exportNode));
    ASSERT_TRUE(p.click(Stage8Panel::id(exportNode, "Save Marker Disp")));
    for (int f = 0; f < 4; ++f) {
        const std::string path = g.analysisInputPath + "-frame" + std::to_string(f) + ".markerDisp.vtu";
        const auto j = test::ReadVtu(path);
        // Fatal, as are the size checks below: the loops index into the arrays and must not run on
        // a file that was not read or is too short.
        ASSERT_FALSE(j["error"].get<bool>()) << path;
        const auto d = test::FindArray(j["point_data"], "displacement");
        ASSERT_FALSE(d.is_null());
        // Every marker at its stored position, displaced from frame 0 by the stored difference.
        ASSERT_EQ(j["points"].size(), 9u) << path;
        ASSERT_EQ(d["components"].get<int>(), 3) << path;
        // Nine markers with three components each in one flat list, marker by marker: component c
        // of marker i is at 3 * i + c, so y of marker 4 is at 13.
        ASSERT_EQ(d["values"].size(), 27u) << path;
        for (int i = 0; i < 9; ++i)
            for (int c = 0; c < 3; ++c) {
                EXPECT_NEAR(j["points"][i][c].get<double>(), g.analysisV[f](i, c), 1e-12) << path << " point " << i;
                EXPECT_NEAR(d["values"][3 * i + c].get<double>(), g.analysisV[f](i, c) - g.analysisV[0](i, c), 1e-12)
                    << path << " point " << i;
            }
        // The 3 x 3 lattice has 2 x 2 squares of two triangles each.
        EXPECT_EQ(j["cells"].size(), 8u);
    }
}

}  // namespace
}  // namespace veltrim
