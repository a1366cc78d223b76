/*
 * Adds point and label overlays to the viewer layers: reference dots, axis dots, marker numbers
 * and markers with a status code. Each function checks that it has something to draw and returns
 * quietly if not. What they add lasts until draw_menu wipes the layers, so they have to run after
 * that wipe in each frame.
 */
#include "app/AxisDots.h"
#include "app/GUI.h"

#include <optional>
#include <string>

namespace veltrim {

namespace {

// The image size is known (a stack or an analysis input file was read).
bool ImageSizeKnown(int rows, int cols, int layers) { return rows > 0 && cols > 0 && layers > 0; }

}  // namespace

void GUI::DrawReferenceDots() {
    static std::optional<Eigen::MatrixXd> dots;
    static const Eigen::MatrixXd referencePointColor = (Eigen::MatrixXd(1, 3) << 0.33, 0.83, 0.33).finished();

    if (!showReferenceDots) return;
    viewer::ViewerData* layer = Layer(pointsDataId);
    if (!layer) return;
    // Filled once, from the first known image size, and kept in a static; before that nothing is
    // drawn.
    if (!dots) {
        if (!ImageSizeKnown(imgRows, imgCols, layerPerImg)) return;
        dots = Eigen::MatrixXd(3, 3);
        *dots << 0, 0, 1, imgCols, imgRows, layerPerImg, imgCols - 1, imgRows - 1, layerPerImg - 1;
    }
    layer->add_points(*dots, referencePointColor);
}

void GUI::DrawAxisDots() {
    static std::optional<AxisDots> axes;
    static const Eigen::MatrixXd referencePointColor = (Eigen::MatrixXd(1, 3) << 0.0, 0.0, 0.3).finished();

    if (!showAxisDots) return;
    viewer::ViewerData* layer = Layer(pointsDataId);
    if (!layer) return;
    // Fixed by the first real image size; until then nothing is drawn.
    if (!axes) {
        if (!ImageSizeKnown(imgRows, imgCols, layerPerImg)) return;
        axes = ComputeAxisDots(imgRows, imgCols, layerPerImg);
    }
    const AxisDots& a = *axes;
    layer->add_points(a.loc_r, referencePointColor);
    layer->add_points(a.loc_c, referencePointColor);
    layer->add_points(a.loc_z, referencePointColor);
    // Display y grows upward while image rows count from the top, so the label is turned round:
    // with 500 rows, a dot at 100 reads 400.
    for (int k = 0; k < a.nr; ++k) layer->add_label(a.label_loc_r.row(k).transpose(), AxisLabel(imgRows - a.r(k)));
    for (int k = 0; k < a.nc; ++k) layer->add_label(a.label_loc_c.row(k).transpose(), AxisLabel(a.c(k)));
    for (int k = 0; k < a.nz; ++k) layer->add_label(a.label_loc_z.row(k).transpose(), AxisLabel(a.s(k)));
}

void GUI::ShowAllMarkerIndex() {
    if (markerPointLocArray.empty() || frameToShow < 0 ||
        static_cast<size_t>(frameToShow) >= markerPointLocArray.size())
        return;
    const Eigen::MatrixXd& P = markerPointLocArray[frameToShow];
    if (P.rows() == 0 || P.cols() < 3) return;
    viewer::ViewerData& main = viewer.data();
    // Lifted by 0.005 in z so the number sits just off its marker.
    for (Eigen::Index i = 0; i < P.rows(); ++i)
        main.add_label(Eigen::Vector3d(P(i, 0), P(i, 1), P(i, 2) + 0.005), std::to_string(i));
    main.show_custom_labels = true;
}

void GUI::PlotBadDCPoints() {
    // Row 0 is a filler so that codes 1 to 3 index the table directly; code 1 is drawn in (0.8, 0,
    // 0.1).
    const Eigen::MatrixXd colors =
        (Eigen::MatrixXd(4, 3) << 0, 0, 0, 0.8, 0, 0.1, 0.6, 0.7, 0.4, 0.6, 0.7, 1.0).finished();

    if (!showBadDCPoints) return;
    const int f = frameToShow;
    if (f < 0 || static_cast<size_t>(f) >= dcStatus.size() || dcStatus[f].empty()) return;
    if (static_cast<size_t>(f) >= markerRecord.size()) return;
    viewer::ViewerData* layer = Layer(pointsDataId);
    if (!layer) return;

    const markerRecord_t& rec = markerRecord[f];
    if (rec.loc.cols() < 3) return;
    // Only markers held by both lists; codes outside 1..3 draw nothing.
    const Eigen::Index n = std::min<Eigen::Index>({static_cast<Eigen::Index>(dcStatus[f].size()),
                                                   static_cast<Eigen::Index>(std::max(rec.num, 0)), rec.loc.rows()});
    for (Eigen::Index i = 0; i < n; ++i) {
        const int code = dcStatus[f][i];
        if (code < 1 || code > 3) continue;
        // loc holds row, column, slice. The halves aim at the pixel centre and y is flipped: row
        // 10, column 20 in a 100-row image gives x = 20.5, y = 89.5.
        const Eigen::RowVector3d P(rec.loc(i, 1) + 0.5, imgRows - 0.5 - rec.loc(i, 0), rec.loc(i, 2) + 0.003);
        layer->add_label(P.transpose(), std::to_string(i));
        layer->add_points(P, colors.row(code));
    }
}

}  // namespace veltrim
