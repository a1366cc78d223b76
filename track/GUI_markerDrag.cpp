// Manual marker dragging: hover, pick and drop a marker of the shown frame with the mouse, its
// overlay and its widget block (drawn by the panels of stages 6, 7 and 8).
#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/PanelWidgets.h"
#include "platform/viewer/unproject_onto_mesh.h"

#include <imgui.h>

#include <algorithm>
#include <vector>

namespace veltrim {

namespace {

// The reach of a pick is capped at 9 squared pixels whatever pickRadius2 says.
constexpr double kDragReach2 = 9.0;

// Whether frame f has a record that holds its markers' x and y.
bool HasRecord(const std::vector<markerRecord_t>& records, int f) {
    // The column test lets callers read loc(j, 0) and loc(j, 1) without checking again.
    return f >= 0 && f < static_cast<int>(records.size()) && records[static_cast<size_t>(f)].loc.cols() >= 2;
}

// Markers of the record that its loc actually holds.
int HeldMarkers(const markerRecord_t& rec) { return std::max(0, std::min<int>(rec.num, static_cast<int>(rec.loc.rows()))); }

}  // namespace

// Also unticks the "Move markers" checkbox, which is bound to moveMarkers.
void GUI::MarkerDragReset() {
    moveMarkers = false;
    markerHovered = false;
    markerDragging = false;
    markerDragHitIndex = -1;
}

// Casts the mouse position onto the image plane mesh and passes the hit triangle and its
// barycentric coordinates on. A miss is passed as fid -1.
void GUI::MouseSelectMarker(const Eigen::Vector2f& mouse) {
    static int fid = -1;
    static Eigen::Vector3f bc = Eigen::Vector3f::Zero();
    const viewer::ViewerCore& core = viewer.core();
    // Mouse y counts from the top, the viewport from the bottom: in a viewport 800 high, mouse y
    // 10 becomes 790.
    const Eigen::Vector2f pos(mouse(0), core.viewport(3) - mouse(1));
    if (!viewer::unproject_onto_mesh(pos, core.view, core.proj, core.viewport, imagePlaneV, imagePlaneF, fid, bc))
        fid = -1;
    MouseSelectMarkerHit(fid, bc);
}

// Turns a mesh hit into an image row and column, then looks for the nearest marker of the shown
// frame. During a drag only the position is updated, so the picked index stays fixed until the
// drop.
void GUI::MouseSelectMarkerHit(int fid, const Eigen::Vector3f& bc) {
    bool hit = fid >= 0 && fid < imagePlaneF.rows();
    // The triangle's vertex indices are checked before they are used to read rows of imagePlaneV.
    for (int j = 0; hit && j < 3; ++j) hit = imagePlaneF(fid, j) >= 0 && imagePlaneF(fid, j) < imagePlaneV.rows();
    if (!hit) {
        markerHovered = false;
        return;
    }
    Eigen::Vector2d p = Eigen::Vector2d::Zero();
    for (int j = 0; j < 3; ++j) p += static_cast<double>(bc(j)) * imagePlaneV.row(imagePlaneF(fid, j)).head<2>().transpose();
    // Plane y grows upwards while rows grow downwards, and voxel centres lie at half units. With
    // imgRows 128, the point (10.5, 127.5) is row 0, column 10.
    const double row = imgRows - 0.5 - p.y(), col = p.x() - 0.5;
    dragMarkerRow = static_cast<float>(row);
    dragMarkerCol = static_cast<float>(col);
    if (markerDragging) return;

    double best = kDragReach2;
    if (HasRecord(markerRecord, frameToShow)) {
        const markerRecord_t& rec = markerRecord[static_cast<size_t>(frameToShow)];
        for (int j = 0; j < HeldMarkers(rec); ++j) {
            const double dx = rec.loc(j, 0) - row, dy = rec.loc(j, 1) - col;
            const double d = dx * dx + dy * dy;
            // Both limits are squared distances, and best shrinks with every match, so the nearest
            // marker wins and a tie keeps the lower index. With pickRadius2 at 16, a marker 3.5
            // pixels away (12.25) is still refused by the cap of 9.
            if (d < pickRadius2 && d < best) {
                markerDragHitIndex = j;
                best = d;
            }
        }
    }
    // True only if the loop found a match. Without one markerDragHitIndex keeps its earlier value,
    // so it is current only while this flag is set.
    markerHovered = best < kDragReach2;
}

// Takes markerDragHitIndex as the last hover search left it.
void GUI::MarkerDragSelect() {
    markerDragging = true;
    logger().debug("Manual move marker: select index {}", markerDragHitIndex);
}

// Drops the marker at the last mouse position, writing row and column only; other columns of loc,
// such as a depth, stay as they were. The index is checked again against the frame shown now, and
// the drag ends even if that check fails.
void GUI::MarkerDragSetNewLoc() {
    if (HasRecord(markerRecord, frameToShow) && markerDragHitIndex >= 0 &&
        markerDragHitIndex < HeldMarkers(markerRecord[static_cast<size_t>(frameToShow)])) {
        markerRecord_t& rec = markerRecord[static_cast<size_t>(frameToShow)];
        rec.loc(markerDragHitIndex, 0) = dragMarkerRow;
        rec.loc(markerDragHitIndex, 1) = dragMarkerCol;
        logger().debug("Manually move marker: index {} moved to location {}x{}", markerDragHitIndex, dragMarkerRow,
                       dragMarkerCol);
    } else {
        logger().error("[Fatal error] markerDragHitIndex is invalid: {}", markerDragHitIndex);
    }
    markerHovered = false;
    markerDragging = false;
    markerDragHitIndex = -1;
    UpdateMarkerPointLocArray();
}

void GUI::MarkerDragVisualization() {
    static const Eigen::MatrixXd hoverColor = (Eigen::MatrixXd(1, 3) << 0.0, 1.0, 1.0).finished();
    if (!moveMarkers) return;
    if (frameToShow < 0 || frameToShow >= static_cast<int>(markerPointLocArray.size())) return;
    const Eigen::MatrixXd& shown = markerPointLocArray[static_cast<size_t>(frameToShow)];
    if (markerDragHitIndex < 0 || markerDragHitIndex >= shown.rows() || shown.cols() < 3) return;
    const Eigen::RowVector3d marker = shown.row(markerDragHitIndex);
    if (markerHovered) {
        // Raised by 0.3 in z so that the highlight does not coincide with the marker's own point.
        Eigen::MatrixXd P = marker;
        P(0, 2) += 0.3;
        viewer.data().add_points(P, hoverColor);
    }
    if (markerDragging) {
        Eigen::MatrixXd P(1, 3);
        // Inverse of the mapping in MouseSelectMarkerHit: row 0, column 10 with imgRows 128 gives
        // (10.5, 127.5). The depth is that of the marker before the drag.
        P << dragMarkerCol + 0.5, imgRows - 0.5 - dragMarkerRow, marker(2);
        viewer.data().add_points(P, markerPointColor);
    }
}

void GUI::RenderMarkerDragGUI() {
    // A closed node returns before anything is pushed, so TreePop and PopItemWidth are reached
    // only when their counterparts ran.
    if (!ImGui::TreeNode("Manually move markers")) return;
    ImGui::PushItemWidth(ImGui::GetWindowWidth() / 3);
    ImGui::Checkbox("[Mouse] Move markers", &moveMarkers);
    PanelTooltip(showTooltip,
                 "Manually change the XY location of the markers using mouse.\nCheck this box and move close to a "
                 "marker. Click and hold to select one marker. Drag it to a new location and release button.");
    if (ImGui::Button("Optimize this frame")) {
        // Any unfinished drag is dropped first, so no picked index is carried across the
        // optimisation.
        MarkerDragReset();
        // The size test must come before IsFitted, since bsplv may hold fewer entries than
        // frameToShow needs.
        if (HasRecord(markerRecord, frameToShow) && frameToShow < static_cast<int>(bsplv.size()) &&
            bsplv[static_cast<size_t>(frameToShow)].IsFitted())
            MarkerDepthCorrection(frameToShow, 0, 0.0, false, false);
        else
            logger().warn("Optimize this frame: frame {} has no markers or no B-spline yet.", frameToShow);
        UpdateMarkerPointLocArray();
    }
    PanelTooltip(showTooltip,
                 "Optimize the XY location of markers in this frame again. This is optional.\nIf any marker has been "
                 "manually moved, it is highly suggested to optimize this frame again.\nThis button does not "
                 "optimize the depth.");
    ImGui::PopItemWidth();
    ImGui::TreePop();
    ImGui::Separator();
}

}  // namespace veltrim
