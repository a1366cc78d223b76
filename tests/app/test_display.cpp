/*
 * Checks how image and marker positions become display coordinates, and what the GUI's drawing
 * methods leave in the viewer layers, all read back as matrices. A test sets public GUI fields
 * such as the stage, frame, slice and textures, calls one update or draw method, then compares the
 * layer's vertices, faces and texture with values worked out by hand. Marker positions go through
 * the per-frame location array first, and the mesh drawing reads that array. The layers must exist
 * before anything can be drawn on them, which the shared fixture takes care of. The last test
 * covers the camera rotation helper on its own.
 */
#include "app/DisplayCoordinates.h"
#include "app/GUI.h"
#include "app/ProjectionTexture.h"
#include "app/SnapToFixedUp.h"
#include "tests/app/HeadlessImGui.h"

#include <gtest/gtest.h>

namespace veltrim {
namespace {

// The display x is col + 0.5 and y is rows - row - 0.5, so y runs upwards while image rows run
// downwards. Row 211, column 120 of 512 rows gives x = 120.5 and y = 512 - 211 - 0.5 = 300.5. The
// slice passes through unchanged, fractions included.
TEST(DisplayCoordinates, PixelCentresAndBack) {
    struct Case {
        double row, col, slice;
        int rows;
        double x, y;
    };
    for (const Case& c : {Case{0, 0, 3, 100, 0.5, 99.5}, Case{99, 59, 0, 100, 59.5, 0.5},
                          Case{211, 120, 7.25, 512, 120.5, 300.5}, Case{2.75, 3.5, 1, 10, 4.0, 6.75}}) {
        const Eigen::RowVector3d d = ImageToDisplay(c.row, c.col, c.slice, c.rows);
        EXPECT_DOUBLE_EQ(d(0), c.x);
        EXPECT_DOUBLE_EQ(d(1), c.y);
        EXPECT_DOUBLE_EQ(d(2), c.slice);
        // The way back needs the same row count, because the vertical flip depends on it.
        const Eigen::RowVector3d back = DisplayToImage(d(0), d(1), d(2), c.rows);
        EXPECT_DOUBLE_EQ(back(0), c.row);
        EXPECT_DOUBLE_EQ(back(1), c.col);
        EXPECT_DOUBLE_EQ(back(2), c.slice);
    }
}

// Builds one frame's record from rows whose first three values are row, column and slice; the
// fourth does not reach the display positions. Energy and size get the same filler value for every
// marker.
markerRecord_t Markers(std::initializer_list<std::array<double, 4>> rows) {
    markerRecord_t m;
    m.num = static_cast<int>(rows.size());
    // The matrix must have its size before the loop, since assigning to a row does not grow it.
    m.loc.resize(m.num, 4);
    m.energy = Eigen::VectorXd::Constant(m.num, -0.5);
    m.size = Eigen::VectorXi::Constant(m.num, 10);
    int i = 0;
    for (const auto& r : rows) m.loc.row(i++) << r[0], r[1], r[2], r[3];
    return m;
}

// The marker at row 10, column 20, slice 4 of a 50-row image must land at x = 20.5, y = 50 - 10 -
// 0.5 = 39.5, z = 4.
TEST(MarkerPointLocArray, RebuildsEveryLoadedFrameInDisplayCoordinatesAndResetsTheSelection) {
    GUI g;
    g.imgRows = 50;
    g.framesLoaded = 3;
    g.frameToShow = 1;
    g.markerRecord = {Markers({{0, 0, 2, 3}, {10, 20, 4, 3}}), Markers({{1, 2, 3, 3}, {4, 5, 6, 3}})};
    g.markerRecord[1].num = 5;  // claims more markers than it holds
    // All flags start as true, so the check below proves that the flags of the other frames are
    // cleared and not merely left at false.
    g.markerPointStatus = Eigen::Matrix<bool, -1, 1>::Constant(3, true);
    g.UpdateMarkerPointLocArray();

    ASSERT_EQ(g.markerPointLocArray.size(), 3u);
    const Eigen::MatrixXd expected0 = (Eigen::MatrixXd(2, 3) << 0.5, 49.5, 2, 20.5, 39.5, 4).finished();
    EXPECT_EQ(g.markerPointLocArray[0], expected0);
    EXPECT_EQ(g.markerPointLocArray[1].rows(), 2);  // only the rows it holds
    EXPECT_EQ(g.markerPointLocArray[2].rows(), 0);  // no record for frame 2
    EXPECT_EQ(g.markerPointLocArray[2].cols(), 3);
    EXPECT_EQ(g.markerPointStatus, (Eigen::Matrix<bool, 3, 1>() << false, true, false).finished());

    // Going from three loaded frames to one must shrink both the location array and the flags, not
    // just refill them.
    g.framesLoaded = 1;
    g.frameToShow = 2;  // beyond the loaded frames: no flag set, nothing written outside
    g.UpdateMarkerPointLocArray();
    EXPECT_EQ(g.markerPointLocArray.size(), 1u);
    EXPECT_EQ(g.markerPointStatus.size(), 1);
    EXPECT_FALSE(g.markerPointStatus(0));
}

// The frame count comes from the number of stored position matrices, here two. The positions are
// taken over as they are, without the half-pixel shift or the vertical flip used for marker
// records.
TEST(AnalysisPointLocArray, TakesTheStoredFramesAndMesh) {
    GUI g;
    g.analysisV = {Eigen::MatrixXd::Random(4, 3), Eigen::MatrixXd::Random(4, 3)};
    g.analysisF = (Eigen::MatrixXi(2, 3) << 0, 1, 2, 1, 2, 3).finished();
    g.frameToShow = 1;
    g.UpdateAnalysisPointLocArray();
    EXPECT_EQ(g.framesLoaded, 2);
    EXPECT_EQ(g.markerPointLocArray[1], g.analysisV[1]);
    EXPECT_EQ(g.markerMeshF, g.analysisF);
    EXPECT_TRUE(g.showMarkerMesh);
    EXPECT_EQ(g.markerPointStatus, (Eigen::Matrix<bool, 2, 1>() << false, true).finished());
}

// A GUI with layers and frame 0 of rows x cols x slices loaded: value (r + 2c + z) / 100.
struct Loaded {
    GUI g;
    // The layers are set up before any field is filled, because the draw methods write to them.
    // The image size is stored beside the pixels and must match them, so a test that wants another
    // size passes it here.
    Loaded(int rows = 6, int cols = 4, int slices = 3) {
        test::SetUpLayers(g);
        g.imgData = {test::MakeFrame(rows, cols, slices, [](int r, int c, int z) { return (r + 2 * c + z) / 100.0; })};
        g.imgRows = rows;
        g.imgCols = cols;
        g.layerPerImg = slices;
        g.framesLoaded = 1;
    }
    // Returns the layer the viewer gives when no id is named, which is where the image quad is
    // drawn.
    viewer::ViewerData& main() { return g.viewer.data(); }
};

// An image of 6 rows and 4 columns gives a quad 4 wide and 6 high, at z equal to the slice number.
// The texture is indexed (column, row), hence 4 x 6.
TEST(Draw3DImage, ZSliceShowsTheChosenSliceTransposedOnTheQuadAtItsDepth) {
    Loaded l;
    l.g.imgViewerType = 1;
    l.g.sliceToShow = 2;
    l.g.Draw3DImage();
    const Eigen::MatrixXd quad = (Eigen::MatrixXd(4, 3) << 0, 0, 2, 4, 0, 2, 4, 6, 2, 0, 6, 2).finished();
    EXPECT_EQ(l.g.imagePlaneV, quad);
    EXPECT_EQ(l.main().V, quad);
    EXPECT_EQ(l.main().F, l.g.imagePlaneF);
    // The vertical texture coordinate is 1 at y = 0 and 0 at y = 6, so the last image row lies at
    // the bottom and row 0 at the top, in line with the marker coordinates.
    const Eigen::MatrixXd uv = (Eigen::MatrixXd(4, 2) << 0, 1, 1, 1, 1, 0, 0, 0).finished();
    EXPECT_EQ(l.main().V_uv, uv);
    ASSERT_EQ(l.main().texture_R.rows(), 4);
    ASSERT_EQ(l.main().texture_R.cols(), 6);
    // Texel (3, 5) is image row 5, column 3, slice 2: (5 + 2 * 3 + 2) / 100 = 0.13, times 255 is
    // 33.15, cut to 33.
    EXPECT_EQ(l.main().texture_R(3, 5), static_cast<int>((5 + 6 + 2) / 100.0 * 255));
    EXPECT_EQ(l.main().texture_G, l.main().texture_R);
    EXPECT_EQ(l.main().texture_A.cast<int>().minCoeff(), 255);
    EXPECT_TRUE(l.main().show_texture && l.main().show_faces && !l.main().show_lines);
    EXPECT_FLOAT_EQ(l.main().ambient(0), 146.f / 255.f);
    EXPECT_FLOAT_EQ(l.main().specular(0), 0.f);
}

// Covers slices just outside 0 to 2, and frames that are negative or past the ones held, in both
// viewer types.
TEST(Draw3DImage, FramesAndSlicesThatAreNotHeldShowNothing) {
    struct Case {
        int viewerType, frame, slice;
    };
    for (const Case& c : {Case{1, 0, 3}, Case{1, 0, -1}, Case{1, 1, 0}, Case{1, -1, 0}, Case{0, 1, 0}, Case{0, -2, 0}}) {
        Loaded l;
        l.g.framesLoaded = 2;  // says two frames, holds one
        // Frame 0 has a valid texture, so drawing it in place of the requested frame would show up
        // as a quad.
        l.g.compressedImgTexture[0] = Texture8::Constant(4, 6, 9);
        l.g.imgViewerType = c.viewerType;
        l.g.frameToShow = c.frame;
        l.g.sliceToShow = c.slice;
        // A triangle is put on the layer first, so an empty result proves that the old mesh was
        // cleared and not that nothing was ever drawn.
        l.main().set_mesh(Eigen::MatrixXd::Ones(3, 3), (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished());
        l.g.Draw3DImage();
        EXPECT_EQ(l.main().V.rows(), 0) << c.viewerType << " frame " << c.frame << " slice " << c.slice;
    }
}

// The loaded count decides, not what the containers still hold. Frame 1 has both pixels and a
// texture here, yet must stay hidden while the count is 1.
TEST(Draw3DImage, FramesBeyondTheLoadedCountShowNothingEvenWithAnOldTexture) {
    for (int viewerType : {0, 1}) {
        Loaded l;
        l.g.imgData.push_back(l.g.imgData[0]);  // an old frame 1 is still held
        l.g.compressedImgTexture = {Texture8::Constant(4, 6, 9), Texture8::Constant(4, 6, 9)};
        l.g.imgViewerType = viewerType;
        l.g.frameToShow = 1;  // framesLoaded is 1
        l.g.Draw3DImage();
        EXPECT_EQ(l.main().V.rows(), 0) << viewerType;
        // Frame 0 draws with the same setup, which shows that the refusal came from the frame
        // number alone.
        l.g.frameToShow = 0;
        l.g.Draw3DImage();
        EXPECT_EQ(l.main().V.rows(), 4) << viewerType;
    }
}

// The texture is there throughout, so the loaded count and the background switch are each tested
// as the one reason for an empty layer. Turning the switch back on must restore the quad without
// any reload.
TEST(Draw3DImage, NoQuadBeforeAnImageOrWithTheBackgroundHidden) {
    Loaded l;
    l.g.compressedImgTexture[0] = Texture8::Constant(4, 6, 9);
    l.g.framesLoaded = 0;
    l.g.Draw3DImage();
    EXPECT_EQ(l.main().V.rows(), 0);
    l.g.framesLoaded = 1;
    l.g.showBackgroundImage = false;
    l.g.Draw3DImage();
    EXPECT_EQ(l.main().V.rows(), 0);
    l.g.showBackgroundImage = true;
    l.g.Draw3DImage();
    EXPECT_EQ(l.main().V.rows(), 4);
}

// The projection takes in the end slice: with the range 1 to 4, texel (3, 5) has its maximum at
// slice 4, (5 + 6 + 4) / 100 * 255 = 38.25, cut to 38. A mean over the same slices would give 34.
TEST(Draw3DImage, CompressedModeRefreshesOnlyFrameZerosMaxProjectionWhenTheRangeChanges) {
    Loaded l(6, 4, 5);
    l.g.textureMode = 1;
    l.g.darkenFactorMax = 1.f;
    // A range no other test uses, so the refresh cache sees a change.
    l.g.layerBegin = 1;
    l.g.layerEnd = 4;
    // Frame 0 starts without a texture and frame 1 with the marker value 9, so it is visible which
    // of the two gets written.
    l.g.compressedImgTexture = {Texture8(), Texture8::Constant(4, 6, 9)};
    l.g.Draw3DImage();
    ASSERT_EQ(l.g.compressedImgTexture[0].rows(), 4);
    EXPECT_EQ(l.g.compressedImgTexture[0](3, 5), static_cast<int>((5 + 6 + 4) / 100.0 * 255));  // max, not mean
    EXPECT_EQ(l.g.compressedImgTexture[1](0, 0), 9);
    EXPECT_EQ(l.main().texture_R, l.g.compressedImgTexture[0]);

    // Overwriting the texture with 1 makes a second computation detectable, as that would bring
    // the projected values back.
    l.g.compressedImgTexture[0].setConstant(1);  // same range: not recomputed
    // Only the count is raised; no pixels exist for frame 1. Its stored texture is enough to draw
    // it in this mode.
    l.g.framesLoaded = 2;
    l.g.frameToShow = 1;
    l.g.Draw3DImage();
    EXPECT_EQ(l.g.compressedImgTexture[0](0, 0), 1);
    EXPECT_EQ(l.main().texture_R(0, 0), 9);
}

// Stage 3 comes first, while the scale is still 1; after the stage 2 draw an unwanted camera
// update could no longer be told from the earlier one. The expected scale is the diagonal of the
// 80 x 40 quad, about 89.4.
TEST(Draw3DImage, CameraFollowsTheQuadOnlyInStagesOneAndTwo) {
    Loaded l(40, 80, 2);
    l.g.compressedImgTexture[0] = Texture8::Constant(80, 40, 9);
    l.g.stage = 3;
    l.g.Draw3DImage();
    EXPECT_FLOAT_EQ(l.g.viewer.core().object_scale, 1.f);
    l.g.stage = 2;
    l.g.Draw3DImage();
    EXPECT_FLOAT_EQ(l.g.viewer.core().object_scale, static_cast<float>(std::sqrt(80.0 * 80.0 + 40.0 * 40.0)));
    float zoom;
    Eigen::Vector3f shift;
    // The expected zoom and shift come from the viewer's own fitting function, applied to the quad
    // that was just drawn.
    l.g.viewer.core().get_scale_and_shift_to_fit_mesh(l.g.imagePlaneV, l.g.imagePlaneF, zoom, shift);
    EXPECT_FLOAT_EQ(l.g.viewer.core().camera_base_zoom, zoom);
    EXPECT_EQ(l.g.viewer.core().camera_base_translation, shift);
}

// The mesh is drawn 0.3 below the marker positions, so z = 3 becomes 2.7 while x and y stay. The
// comparison is approximate because that subtraction is not exact in floating point.
TEST(DrawMarkerMesh, WireframeOfTheShownFrameBelowTheMarkersFromStageSix) {
    Loaded l;
    l.g.showMarkerMesh = true;
    l.g.markerMeshF = (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished();
    l.g.markerPointLocArray = {Eigen::MatrixXd::Zero(3, 3),
                               (Eigen::MatrixXd(3, 3) << 1, 2, 3, 4, 5, 6, 7, 8, 9).finished()};
    l.g.frameToShow = 1;
    viewer::ViewerData& mesh = l.g.viewer.data(l.g.markerMeshDataId);
    l.g.stage = 5;
    l.g.DrawMarkerMesh();
    EXPECT_EQ(mesh.V.rows(), 0);
    l.g.stage = 6;
    l.g.lineWidth = 2.5f;
    l.g.DrawMarkerMesh();
    EXPECT_TRUE(mesh.V.isApprox((Eigen::MatrixXd(3, 3) << 1, 2, 2.7, 4, 5, 5.7, 7, 8, 8.7).finished()));
    EXPECT_EQ(mesh.F, l.g.markerMeshF);
    EXPECT_TRUE(!mesh.show_faces && mesh.show_lines && !mesh.show_texture);
    EXPECT_FLOAT_EQ(mesh.line_width, 2.5f);

    // A frame without positions, or triangles naming markers it does not hold, draw nothing.
    l.g.frameToShow = 2;
    l.g.DrawMarkerMesh();
    EXPECT_EQ(mesh.V.rows(), 0);
    l.g.frameToShow = 1;
    // Three markers allow the indices 0 to 2, so 3 is the first one out of range.
    l.g.markerMeshF(0, 2) = 3;
    l.g.DrawMarkerMesh();
    EXPECT_EQ(mesh.V.rows(), 0);
}

// An id of -1 must not end up meaning the main layer. Stage 8 and the filled mesh and cage fields
// leave the absent layers as the reason to draw nothing.
TEST(DrawMarkerMesh, NothingTouchesTheMainLayerBeforeTheLayersExist) {
    GUI g;  // no layers appended: the mesh layer id is still -1
    // This point is the witness: clearing the main layer by mistake would remove it.
    g.viewer.data().add_points(Eigen::RowVector3d(1, 2, 3), Eigen::RowVector3d(1, 0, 0));
    g.stage = 8;
    g.showMarkerMesh = true;
    g.markerMeshF = (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished();
    g.markerPointLocArray = {Eigen::MatrixXd::Zero(3, 3)};
    g.cageVa = Eigen::MatrixXd::Zero(3, 3);
    g.cageFa = g.markerMeshF;
    g.DrawMarkerMesh();
    g.DrawAnalysisCage();
    EXPECT_EQ(g.viewer.data().points.rows(), 1);
    EXPECT_EQ(g.viewer.data().V.rows(), 0);
}

// Both cages share one layer, with the above cage's vertices first. With 4 of those, the below
// triangle (0, 2, 1) becomes (4, 6, 5).
TEST(DrawAnalysisCage, BelowCageIndicesShiftByTheAboveCageVertexCount) {
    Loaded l;
    viewer::ViewerData& cage = l.g.viewer.data(l.g.cageDataId);
    l.g.stage = 8;
    l.g.cageVa = Eigen::MatrixXd::Random(4, 3);
    l.g.cageFa = (Eigen::MatrixXi(2, 3) << 0, 1, 2, 1, 2, 3).finished();
    l.g.DrawAnalysisCage();
    EXPECT_EQ(cage.V, l.g.cageVa);
    EXPECT_EQ(cage.F, l.g.cageFa);

    l.g.cageVb = Eigen::MatrixXd::Random(3, 3);
    l.g.cageFb = (Eigen::MatrixXi(1, 3) << 0, 2, 1).finished();
    l.g.DrawAnalysisCage();
    ASSERT_EQ(cage.V.rows(), 7);
    EXPECT_EQ(cage.V.bottomRows(3), l.g.cageVb);
    EXPECT_EQ(cage.F, (Eigen::MatrixXi(3, 3) << 0, 1, 2, 1, 2, 3, 4, 6, 5).finished());

    // Below cage only: its indices are shifted by zero.
    l.g.cageVa.resize(0, 3);
    l.g.cageFa.resize(0, 3);
    l.g.DrawAnalysisCage();
    EXPECT_EQ(cage.F, l.g.cageFb);

    l.g.stage = 7;
    l.g.DrawAnalysisCage();
    EXPECT_EQ(cage.V.rows(), 0);
    l.g.stage = 8;
    // The below cage has three vertices, so its valid indices are 0 to 2.
    l.g.cageFb(0, 1) = 3;  // names a vertex the below cage does not have
    l.g.DrawAnalysisCage();
    EXPECT_EQ(cage.V.rows(), 0);
}

TEST(SnapToFixedUp, RemovesTheRollAndKeepsYawAndPitch) {
    using Eigen::AngleAxisf;
    using Eigen::Vector3f;
    // The factor on the right acts first: yaw about y, then pitch about x. Roll is a further turn
    // about z multiplied on the left, and that is the part to be removed.
    const Eigen::Quaternionf noRoll = AngleAxisf(0.4f, Vector3f::UnitX()) * AngleAxisf(0.9f, Vector3f::UnitY());
    EXPECT_TRUE(SnapToFixedUp(noRoll).isApprox(noRoll, 1e-5f));
    const Eigen::Quaternionf rolled = AngleAxisf(0.7f, Vector3f::UnitZ()) * noRoll;
    const Eigen::Quaternionf snapped = SnapToFixedUp(rolled);
    // A quaternion and its negative describe the same rotation, but isApprox compares
    // coefficients, so either sign has to be accepted.
    EXPECT_TRUE(snapped.isApprox(noRoll, 1e-5f) || snapped.coeffs().isApprox(-noRoll.coeffs(), 1e-5f));
    // Without roll the up vector has no sideways part. A positive y also rules out the upside-down
    // solution, which would pass the x check.
    const Vector3f up = snapped * Vector3f::UnitY();
    EXPECT_NEAR(up.x(), 0.f, 1e-6f);
    EXPECT_GT(up.y(), 0.f);
    // Upside down: turned back up.
    const Vector3f flipped = SnapToFixedUp(AngleAxisf(3.0f, Vector3f::UnitZ()) * Eigen::Quaternionf::Identity()) *
                             Vector3f::UnitY();
    // A roll of 3.0 radians is almost half a turn and leaves the up vector at about (-0.14, -0.99)
    // before the snap.
    EXPECT_NEAR(flipped.x(), 0.f, 1e-6f);
    EXPECT_GT(flipped.y(), 0.f);
}

}  // namespace
}  // namespace veltrim
