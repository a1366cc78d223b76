/*
 * Turns the loaded stack, the markers and the analysis results into meshes on the viewer layers.
 * Draw3DImage puts one slice or a projection as a texture on a flat quad in the main layer, while
 * DrawMarkerMesh and DrawAnalysisCage draw wireframes on layers of their own. The two update
 * functions fill markerPointLocArray, one from marker records and the other from analysis
 * vertices, and DrawMarkerMesh reads it. Indices are checked before use because frames, records
 * and images can differ in number.
 */
#include "app/DisplayCoordinates.h"
#include "app/GUI.h"
#include "app/ImageQuadCache.h"
#include "app/Logger.h"
#include "app/ProjectionTexture.h"

#include <iostream>

namespace veltrim {

namespace {

bool InRange(int i, size_t n) { return i >= 0 && static_cast<size_t>(i) < n; }

// Slice range of the last frame-0 projection (-1 before the first one).
int layerBegin_cache = -1;
int layerEnd_cache = -1;
// Set through RequestImageQuadRefresh when the image data changed; Draw3DImage clears it after
// projecting.
bool refreshRequested = false;

// Camera base zoom and translation fitted to V; the object scale is the diagonal of its box.
void FitCamera(viewer::ViewerCore& core, const Eigen::MatrixXd& V, const Eigen::MatrixXi& F) {
    // V needs at least one row, as Eigen cannot take the extremes of an empty matrix. A flat quad
    // of 400 x 300 gives an object scale of 500.
    core.get_scale_and_shift_to_fit_mesh(V, F, core.camera_base_zoom, core.camera_base_translation);
    core.object_scale = static_cast<float>((V.colwise().maxCoeff() - V.colwise().minCoeff()).norm());
}

void EmptyMesh(viewer::ViewerData& layer) {
    layer.V.resize(0, 3);
    layer.F.resize(0, 3);
    layer.V_uv.resize(0, 2);
    // OR-ed in so that flags already pending on the layer survive.
    layer.dirty |= viewer::ViewerData::DIRTY_MESH | viewer::ViewerData::DIRTY_UV;
}

// Triangles F index only vertices 0..n-1.
bool IndicesBelow(const Eigen::MatrixXi& F, Eigen::Index n) {
    // The size test comes first because minCoeff needs at least one element; an empty F passes for
    // any n.
    return F.size() == 0 || (F.cols() == 3 && F.minCoeff() >= 0 && F.maxCoeff() < n);
}

}  // namespace

void RequestImageQuadRefresh() { refreshRequested = true; }

void GUI::Draw3DImage() {
    // v runs against y, so image row 0 lands on the top edge of the quad, at y = imgRows.
    static const Eigen::MatrixXd UV = (Eigen::MatrixXd(4, 2) << 0, 1, 1, 1, 1, 0, 0, 0).finished();
    static const Eigen::Vector4d ambient(146. / 255., 172. / 255., 178. / 255., 1.);
    static const Eigen::Vector4d diffuse = ambient;
    static const Eigen::Vector4d specular(0., 0., 0., 1.);

    viewer::ViewerData& main = viewer.data();
    if (framesLoaded <= 0 || !showBackgroundImage) {
        EmptyMesh(main);
        return;
    }

    const double z = imgViewerType == 1 ? sliceToShow : 0.0;
    imagePlaneV.resize(4, 3);
    imagePlaneV << 0, 0, z, imgCols, 0, z, imgCols, imgRows, z, 0, imgRows, z;

    if (imgViewerType == 1) {
        // A frame or slice that is not held shows nothing.
        if (frameToShow >= framesLoaded || !InRange(frameToShow, imgData.size()) ||
            !InRange(sliceToShow, imgData[frameToShow].size())) {
            EmptyMesh(main);
            return;
        }
        const Eigen::MatrixXd& slice = imgData[frameToShow][sliceToShow];
        // The texture is indexed x first, so rows and columns swap: a slice of 300 rows and 400
        // columns fills a 400 x 300 texture.
        sliceTexture.resize(slice.cols(), slice.rows());
        for (Eigen::Index r = 0; r < slice.rows(); ++r)
            for (Eigen::Index c = 0; c < slice.cols(); ++c) sliceTexture(c, r) = ToGrey(slice(r, c) * 255.0);
    } else {
        if (layerBegin != layerBegin_cache || layerEnd != layerEnd_cache || refreshRequested) {
            try {
                if (!imgData.empty()) ComputeCompressedTextureMax(imgData[0], 0);
            } catch (const std::exception&) {
                const char* msg =
                    "Failed to draw 3D image. This is often due to wrong metadata like incorrect number of channels "
                    "or slices.";
                logger().warn(msg);
                std::cerr << msg << std::endl;
            }
            // Recorded even when the projection threw, so a bad stack warns once per request and
            // not on every frame.
            layerBegin_cache = layerBegin;
            layerEnd_cache = layerEnd;
            refreshRequested = false;
        }
        if (frameToShow >= framesLoaded || !InRange(frameToShow, compressedImgTexture.size()) ||
            compressedImgTexture[frameToShow].size() == 0) {
            EmptyMesh(main);
            return;
        }
        sliceTexture = compressedImgTexture[frameToShow];
    }

    // Refitted on each draw while stage is 1 or 2; from stage 3 on, the zoom and position are left
    // alone here.
    if (stage <= 2) FitCamera(viewer.core(), imagePlaneV, imagePlaneF);

    main.set_mesh(imagePlaneV, imagePlaneF);
    main.set_uv(UV);
    main.uniform_colors(ambient, diffuse, specular);
    main.show_texture = true;
    main.show_faces = true;
    main.show_lines = false;
    main.set_texture(sliceTexture, sliceTexture, sliceTexture,
                     Texture8::Constant(sliceTexture.rows(), sliceTexture.cols(), 255));
}

void GUI::DrawMarkerMesh() {
    static Eigen::MatrixXd tempV;
    static bool align_once = false;

    viewer::ViewerData* layer = Layer(markerMeshDataId);
    if (!layer) return;
    // Cleared before the tests below, so hiding the mesh or going back a stage also removes what
    // was drawn.
    layer->clear();
    if (!showMarkerMesh || markerMeshF.size() == 0 || markerPointLocArray.empty() || stage < 6) return;
    if (!InRange(frameToShow, markerPointLocArray.size())) return;
    const Eigen::MatrixXd& shown = markerPointLocArray[frameToShow];
    if (shown.cols() != 3 || !IndicesBelow(markerMeshF, shown.rows())) return;

    tempV = shown;
    tempV.col(2).array() -= 0.3;

    layer->show_faces = false;
    layer->show_lines = true;
    layer->show_texture = false;
    layer->line_width = lineWidth;
    layer->shininess = 0.f;
    layer->set_mesh(tempV, markerMeshF);

    // Analysis files open at stage 8, where Draw3DImage no longer fits the camera, so the first
    // mesh drawn does it once.
    if (!analysisInputPath.empty() && !align_once) {
        if (tempV.rows() > 0) FitCamera(viewer.core(), tempV, markerMeshF);
        align_once = true;
    }
}

void GUI::UpdateMarkerPointLocArray() {
    const int n = std::max(framesLoaded, 0);
    markerPointLocArray.resize(static_cast<size_t>(n));
    markerPointStatus = Eigen::Matrix<bool, -1, 1>::Constant(n, false);
    if (InRange(frameToShow, static_cast<size_t>(n))) markerPointStatus(frameToShow) = true;

    for (int f = 0; f < n; ++f) {
        // A frame without a marker record (or with a short one) gets only the markers it holds.
        Eigen::Index rows = 0;
        if (InRange(f, markerRecord.size())) {
            // The count is capped by the rows present and cannot go below 0: num = 50 with 40 rows
            // gives 40.
            const markerRecord_t& rec = markerRecord[f];
            if (rec.loc.cols() >= 3) rows = std::max<Eigen::Index>(0, std::min<Eigen::Index>(rec.num, rec.loc.rows()));
        }
        markerPointLocArray[f] =
            rows > 0 ? ImageToDisplay(markerRecord[f].loc.topRows(rows), imgRows) : Eigen::MatrixXd(0, 3);
    }
    logger().trace("   [Vis] Marker point location array updated: all frames");
}

void GUI::UpdateAnalysisPointLocArray() {
    const int n = static_cast<int>(analysisV.size());
    markerPointStatus = Eigen::Matrix<bool, -1, 1>::Constant(n, false);
    if (InRange(frameToShow, analysisV.size())) markerPointStatus(frameToShow) = true;
    // Copied as they are, without the ImageToDisplay step that marker records go through.
    markerPointLocArray = analysisV;
    // From here on this counts analysis frames, not image stacks, so code that reads imgData must
    // check its size too.
    framesLoaded = n;
    markerMeshF = analysisF;
    showMarkerMesh = true;
}

void GUI::DrawAnalysisCage() {
    viewer::ViewerData* layer = Layer(cageDataId);
    if (!layer) return;
    layer->clear();
    if ((cageVa.size() == 0 && cageVb.size() == 0) || (cageFa.size() == 0 && cageFb.size() == 0) || stage < 8)
        return;
    const Eigen::Index na = cageVa.rows(), nb = cageVb.rows();
    if ((na > 0 && cageVa.cols() != 3) || (nb > 0 && cageVb.cols() != 3)) return;
    // Each part is checked against its own vertex count, before the shift below.
    if (!IndicesBelow(cageFa, na) || !IndicesBelow(cageFb, nb)) return;

    Eigen::MatrixXd V(na + nb, 3);
    if (na > 0) V.topRows(na) = cageVa;
    if (nb > 0) V.bottomRows(nb) = cageVb;
    const Eigen::Index fa = cageFa.size() ? cageFa.rows() : 0, fb = cageFb.size() ? cageFb.rows() : 0;
    Eigen::MatrixXi F(fa + fb, 3);
    if (fa > 0) F.topRows(fa) = cageFa;
    // The second part's vertices follow the first part's, so its indices move up by na: with na =
    // 8, vertex 0 becomes 8.
    if (fb > 0) F.bottomRows(fb) = cageFb.array() + static_cast<int>(na);

    layer->show_faces = false;
    layer->show_lines = true;
    layer->show_texture = false;
    layer->line_width = lineWidth;
    layer->shininess = 0.f;
    layer->set_mesh(V, F);
}

}  // namespace veltrim
