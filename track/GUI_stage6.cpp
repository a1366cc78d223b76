// Stage 6: the reference pattern (generated lattice or OFF file), its manual alignment, ICP against
// the frame-0 markers, the marker mesh with the marker-to-pattern map, and the panel.
#include "app/FileDialog.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/PanelWidgets.h"
#include "platform/geometry/readOFF.h"
#include "track/ICP.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <string>
#include <vector>

namespace veltrim {

namespace {

// The frame-0 markers in display coordinates (N x 3), or an empty matrix.
Eigen::MatrixXd FrameZeroMarkers(const std::vector<Eigen::MatrixXd>& markerPointLocArray) {
    // An entry that is not three columns wide counts as no markers, so callers need to test only
    // rows() and can index columns 0 to 2 freely.
    if (markerPointLocArray.empty() || markerPointLocArray[0].cols() != 3) return Eigen::MatrixXd(0, 3);
    return markerPointLocArray[0];
}

// Mean distance from every point (N x 3) to its nearest other point. Each point scans its
// neighbours in x order outwards and stops where the x gap alone exceeds the best distance, which
// gives the all-pairs minimum exactly.
double MeanNearestNeighbourDistance(const Eigen::MatrixXd& P) {
    // Needs at least two points: a single point would keep an infinite best distance, and none
    // would divide 0 by 0. GenerateICPPattern calls it with three or more.
    const Eigen::Index n = P.rows();
    // A NaN in x would break the strict ordering that the sort relies on, so such input takes the
    // quadratic path. std::min keeps its first argument when the second is NaN, so a NaN distance
    // never replaces best.
    if (!P.allFinite()) {  // no order to sort by: every pair
        double sum = 0.0;
        for (Eigen::Index i = 0; i < n; ++i) {
            double best = std::numeric_limits<double>::infinity();
            for (Eigen::Index j = 0; j < n; ++j)
                if (j != i) best = std::min(best, (P.row(i) - P.row(j)).squaredNorm());
            sum += std::sqrt(best);
        }
        return sum / static_cast<double>(n);
    }
    std::vector<Eigen::Index> order(static_cast<size_t>(n));
    for (Eigen::Index i = 0; i < n; ++i) order[static_cast<size_t>(i)] = i;
    // Sorting indices rather than rows leaves P untouched. Points with equal x keep their index
    // order.
    std::stable_sort(order.begin(), order.end(), [&](Eigen::Index a, Eigen::Index b) { return P(a, 0) < P(b, 0); });
    // rank is the inverse of order, giving each point's place in the x order. With order = {2, 0,
    // 1}, rank becomes {1, 2, 0}, so point 0 starts its scan from place 1.
    std::vector<Eigen::Index> rank(static_cast<size_t>(n));
    for (Eigen::Index k = 0; k < n; ++k) rank[static_cast<size_t>(order[static_cast<size_t>(k)])] = k;
    double sum = 0.0;
    // Runs over the original numbering, not the sorted one, so the distances are summed in the
    // same sequence as in the all-pairs branch.
    for (Eigen::Index i = 0; i < n; ++i) {
        double best = std::numeric_limits<double>::infinity();
        const Eigen::Index k = rank[static_cast<size_t>(i)];
        // best carries over from the left scan to the right one, so a near neighbour on the left
        // already shortens the search on the right.
        for (int dir : {-1, 1})
            for (Eigen::Index m = k + dir; m >= 0 && m < n; m += dir) {
                const Eigen::Index j = order[static_cast<size_t>(m)];
                const double dx = P(j, 0) - P(i, 0);
                // Both sides are squared distances, and dx * dx can only grow further out. With
                // best = 4, a neighbour at dx = 2.5 gives 6.25, so neither it nor one beyond it
                // can be closer.
                if (dx * dx > best) break;
                best = std::min(best, (P.row(i) - P.row(j)).squaredNorm());
            }
        sum += std::sqrt(best);
    }
    return sum / static_cast<double>(n);
}

// Size of the lattice that refRC numbers row by row: rows and columns from its last entry, when the
// table is a complete lattice; otherwise the generated size.
void LatticeSize(const Eigen::MatrixXi& refRC, int patternRows, int patternCols, int& rows, int& cols) {
    // The generated size is set first, so every early exit or failed check below leaves a usable
    // answer.
    rows = patternRows;
    cols = patternCols;
    if (refRC.rows() == 0 || refRC.cols() != 2) return;
    const Eigen::Index last = refRC.rows() - 1;
    // The last entry holds the highest row and column of a row-by-row table: (4, 6) means 5 rows
    // and 7 columns, accepted only if the table has 35 entries. The cast makes the product wide
    // enough not to overflow int. Only the last entry and the count are checked, not the entries
    // between.
    const int r = refRC(last, 0) + 1, c = refRC(last, 1) + 1;
    if (r > 0 && c > 0 && static_cast<Eigen::Index>(r) * c == refRC.rows()) {
        rows = r;
        cols = c;
    }
}

}  // namespace

// Picks a square lattice somewhat larger than the marker count needs: 50 markers give ceil(7.07 *
// 1.3) + 1 = 11 rows and columns, while 4 markers give 4, raised to the minimum of 5. It reads
// markerRecord, so the frame-0 markers must be final before the call. patternSizeEstimate stays
// fixed afterwards and bounds the size sliders.
void GUI::InitializeICPPattern() {
    const int n = markerRecord.empty() ? 0 : std::max(markerRecord[0].num, 0);
    const int s = static_cast<int>(std::ceil(std::sqrt(static_cast<double>(n)) * 1.3) + 1);
    patternSizeEstimate = patternRows = patternCols = std::max(5, s);
}

// Fills refV with the points and refRC with their row and column, both at index i * cols + k.
// UpdateMarkerMesh depends on this row-by-row numbering to find neighbours. Only refV and refRC
// change here, so PreprocessPatternLoc and UpdateRefPointLoc must follow before the new pattern is
// aligned or drawn.
void GUI::GenerateICPPattern() {
    const int rows = std::max(patternRows, 0), cols = std::max(patternCols, 0);
    const Eigen::Index count = static_cast<Eigen::Index>(rows) * cols;
    refV.resize(count, 3);
    refRC.resize(count, 2);

    const Eigen::MatrixXd markers = FrameZeroMarkers(markerPointLocArray);
    // With fewer than three markers the previous spacing stays in use. Otherwise a mean nearest
    // distance of 10 gives a spacing of 10.7.
    if (markers.rows() >= 3) {
        patternSpacing = 1.07 * MeanNearestNeighbourDistance(markers);
        logger().debug("ICP pattern spacing estimated as {}", patternSpacing);
    }

    const double sp = patternSpacing, dX = manualDistortX, dY = manualDistortY;
    for (int i = 0; i < rows; ++i)
        for (int k = 0; k < cols; ++k) {
            const Eigen::Index p = static_cast<Eigen::Index>(i) * cols + k;
            // Odd rows shift right by half a spacing, and rows lie sqrt(3)/2 of a spacing apart,
            // which makes the triangles equilateral. With sp = 10 and no distortion, row 1, column
            // 2 lands at x = 25, y = 8.66. The distortion grows with the square of the index: dX =
            // 0.01 moves column 5 of an even row from 50 to 47.5.
            refV(p, 0) = (sp - dX * sp * k) * k + (i % 2 == 1 ? 0.5 * sp : 0.0);
            refV(p, 1) = (sp - dY * sp * i) * 0.8660254037844386 * i;
            refV(p, 2) = 1.0;
            refRC(p, 0) = i;
            refRC(p, 1) = k;
        }
}

// Moves the pattern so that its smallest x and y are 0 and its z is 1, the homogeneous coordinate
// that lets the manual alignment matrix add a displacement. It then overwrites refValigned with
// the unaligned points, so manual slider values count again only after
// UpdateRefPointManualAlignment.
void GUI::PreprocessPatternLoc() {
    // minCoeff needs at least one element, so an empty pattern skips the shift and is copied as it
    // is.
    if (refV.rows() > 0 && refV.cols() == 3) {
        refV.col(0).array() -= refV.col(0).minCoeff();
        refV.col(1).array() -= refV.col(1).minCoeff();
        refV.col(2).setOnes();
    }
    refValigned = refV;
}

// Starts from refV on every call, never from the last refValigned, so repeated slider moves do not
// accumulate. UpdateRefPointLoc must follow for the drawn points to change.
void GUI::UpdateRefPointManualAlignment() {
    static Eigen::Matrix3d stretchMat = Eigen::Matrix3d::Identity();
    static Eigen::Matrix3d manualAlignTransMat = Eigen::Matrix3d::Identity();

    // The factor covers z too, so the displacement below is multiplied by it: a scale of 1.2 and a
    // displacement of 10 move the points by 12.
    refValigned = static_cast<double>(manualScale) * refV;
    if (refValigned.cols() != 3) return;
    stretchMat = Eigen::Vector3d(1.0 + manualStretchX, 1.0 + manualStretchY, 1.0).asDiagonal();
    const float c = std::cos(manualRotation), s = std::sin(manualRotation);
    // The stretch acts before the rotation, along the pattern's own axes. The rotation is about
    // the origin, and a positive angle sends (1, 0) to (c, -s).
    manualAlignTransMat << c, s, manualDispX, -s, c, manualDispY, 0.0, 0.0, 1.0;
    // Rows are points: p <- M S p for every row.
    refValigned = refValigned * stretchMat.transpose() * manualAlignTransMat.transpose();
}

// Carries the pattern back into marker coordinates by undoing the ICP transform, which RunICP
// finds with the markers as first and the pattern as second point set. With an identity rotation
// and icpTmat = (5, 0, 0), a pattern point at x = 12 is drawn at x = 7. Call it after each change
// of refValigned, icpRmat or icpTmat, since refPointLoc is a stored result.
void GUI::UpdateRefPointLoc() {
    if (refValigned.cols() != 3) {
        refPointLoc.resize(0, 3);
        return;
    }
    // Row form of icpRmat^T (p - icpTmat).
    refPointLoc = (refValigned.rowwise() - icpTmat.transpose()) * icpRmat;
}

// With the identity transform refPointLoc equals refValigned. The matches and the mesh of the last
// run are kept, which is why the panel buttons also switch off their display.
void GUI::ResetICPTransformation() {
    icpRmat.setIdentity();
    icpTmat.setZero();
    UpdateRefPointLoc();
}

// Checks its input, registers into local variables and stores the result only once it has passed
// the checks, so a failure keeps the earlier transform, matches and mesh. On success the caller
// still has to run UpdateRefPointLoc to move the drawn pattern.
bool GUI::SearchICP() {
    const Eigen::MatrixXd markers = FrameZeroMarkers(markerPointLocArray);
    // A pattern that is not three columns wide counts as having no points and is refused below.
    const Eigen::Index n = markers.rows(), m = refValigned.cols() == 3 ? refValigned.rows() : 0;
    if (n == 0) {
        logger().error("Run ICP: there are no frame-0 markers to align the pattern to.");
        return false;
    }
    if (m == 0) {
        logger().error("Run ICP: there is no reference pattern. Generate a triangular pattern or load one first.");
        return false;
    }
    if (m < n) {
        logger().error("Run ICP: the pattern has {} points, fewer than the {} markers. Use a larger pattern.", m, n);
        return false;
    }
    if (!markers.allFinite() || !refValigned.allFinite()) {
        logger().error("Run ICP: the markers or the pattern hold non-finite coordinates.");
        return false;
    }
    ICP icp;
    Eigen::Matrix3d R;
    Eigen::Vector3d T;
    Eigen::VectorXi idx;
    const double error = icp.RunICP(markers.transpose(), refValigned.transpose(), R, T, idx);
    // Written as a negated comparison so that a NaN error fails as well; error < 0.0 would let it
    // pass. idx must hold one pattern index per marker, because later code reads it by marker
    // number.
    if (!(error >= 0.0) || !R.allFinite() || !T.allFinite() || idx.size() != n) {
        logger().error("Run ICP: the registration failed; the mesh is left as it was.");
        return false;
    }
    // The matches must be stored before UpdateMarkerMesh, which reads icpMatchIdx rather than
    // taking an argument.
    icpRmat = R;
    icpTmat = T;
    icpMatchIdx = idx;
    UpdateMarkerMesh();
    if (static_cast<Eigen::Index>(markerRCMap.size()) < n)
        logger().warn("Run ICP: {} of the {} markers matched pattern points that the generated lattice does not "
                      "number; they have no row and column and no triangle.",
                      n - static_cast<Eigen::Index>(markerRCMap.size()), n);
    logger().debug("RunICP RMS error {}", error);
    return true;
}

// Inverts the marker-to-pattern matches, then walks the lattice and keeps each small triangle
// whose three corners all have a marker. The faces therefore hold marker numbers, not pattern
// numbers, and a lattice point without a marker leaves a hole.
void GUI::UpdateMarkerMesh() {
    // Pattern point -> its lowest-numbered marker; points that refRC does not number get none.
    const Eigen::Index points = refRC.cols() == 2 ? refRC.rows() : 0;
    std::map<int, int> table;
    for (Eigen::Index i = 0; i < icpMatchIdx.size(); ++i) {
        const int p = icpMatchIdx(i);
        // emplace does not overwrite, so when markers 3 and 8 both match point 20, marker 3 keeps
        // it and marker 8 gets no row, column or triangle.
        if (p >= 0 && p < points) table.emplace(p, static_cast<int>(i));
    }
    markerRCMap.clear();
    for (const auto& [p, i] : table) markerRCMap[i] = {refRC(p, 0), refRC(p, 1)};

    int rows = 0, cols = 0;
    LatticeSize(refRC, patternRows, patternCols, rows, cols);
    // Returns the marker at pattern point p, or -1 if there is none, so add can test all three
    // corners by sign.
    auto marker = [&](long long p) {
        if (p < 0 || p >= points) return -1;
        const auto it = table.find(static_cast<int>(p));
        return it == table.end() ? -1 : it->second;
    };
    std::vector<Eigen::RowVector3i> tris;
    auto add = [&](long long a, long long b, long long c) {
        const int ma = marker(a), mb = marker(b), mc = marker(c);
        if (ma >= 0 && mb >= 0 && mc >= 0) tris.emplace_back(ma, mb, mc);
    };
    // One column has no neighbouring pair along a row, hence no triangle.
    if (cols >= 2 && !table.empty()) {
        const long long C = cols;
        for (long long i = 0; i + 1 < rows; ++i)
            for (long long k = 0; k + 1 < cols; ++k) {
                const long long b = i * C + k;
                // Triangles whose third corner lies in the next row. That corner is b + C from an
                // even row and one further from an odd row, because odd rows are shifted right.
                // With C = 5, point 1 gives (1, 2, 6) and point 6 gives (6, 7, 12).
                add(b, b + 1, b + C + (i % 2));
            }
        for (long long i = 1; i < rows; ++i)
            for (long long k = 0; k + 1 < cols; ++k) {
                const long long b = i * C + k;
                // The other half of the triangles, with the third corner in the previous row: with
                // C = 5, point 6 gives (6, 2, 7). The third corner comes second here so that both
                // loops wind their triangles the same way round.
                add(b, b - C + (i % 2), b + 1);
            }
    }
    // Resized even when nothing was found, so no faces of an earlier match survive.
    markerMeshF.resize(static_cast<Eigen::Index>(tris.size()), 3);
    for (size_t t = 0; t < tris.size(); ++t) markerMeshF.row(static_cast<Eigen::Index>(t)) = tris[t];
}

void GUI::DrawICPLines() {
    static Eigen::MatrixXd refTemp;
    static const Eigen::MatrixXd lineColor = (Eigen::MatrixXd(1, 3) << 0.77, 0.28, 0.24).finished();
    viewer.data().line_width = 1.f;
    const Eigen::MatrixXd markers = FrameZeroMarkers(markerPointLocArray);
    const Eigen::Index n = markers.rows();
    // The marker count can change after an ICP run, and then the matches no longer belong to these
    // markers. Testing n == 0 first also keeps minCoeff below from being called on an empty
    // vector.
    if (n == 0 || n != icpMatchIdx.size() || refPointLoc.cols() != 3) return;
    // A pattern replaced since the last ICP may no longer hold the matched rows.
    if (icpMatchIdx.minCoeff() < 0 || icpMatchIdx.maxCoeff() >= refPointLoc.rows()) return;
    refTemp.resize(n, 3);
    // Gathers the matched pattern points in marker order, so that row j of both matrices forms the
    // two ends of one line.
    for (Eigen::Index j = 0; j < n; ++j) refTemp.row(j) = refPointLoc.row(icpMatchIdx(j));
    viewer.data().add_edges(markers, refTemp, lineColor);
}

void GUI::DrawStage6() {
    static int pointSize = 7;
    static std::string icpStatus;
    static const Eigen::MatrixXd patternColor = (Eigen::MatrixXd(1, 3) << 0.0, 0.447, 0.741).finished();

    // Entry work that runs once per entry, not at every drawing. The order matters: the clusters
    // become frame-0 markers, their depth is corrected, and only then are the display copies and
    // the pattern size derived from them.
    if (stage6Entered) {
        FinalizeClusterLoc();
        MarkerRecursiveDepthCorrection(0, dcTrialNum, dcGap, false, true, false);
        // With the later frames loaded, each of them starts again from the new frame 0.
        if (framesLoaded > 1) EnsureMarkerRelated();
        // EnsureMarkerRelated refreshes the display copies only when it re-creates the records, so
        // they are updated here in every case. The drawing and SearchICP read these copies, not
        // markerRecord.
        UpdateMarkerPointLocArray();
        InitializeICPPattern();
        propertyListType = 2;
        rejectClusterMode = false;
        stage6Entered = false;
        logger().debug("   <auto> Finalize cluster locations");
    }

    if (showMarkerCenters) {
        viewer.data().point_size = static_cast<float>(pointSize);
        const Eigen::MatrixXd markers = FrameZeroMarkers(markerPointLocArray);
        if (markers.rows() > 0) viewer.data().add_points(markers, markerPointColor);
    }
    DrawMarkerMesh();
    if (showPatternCenters) {
        viewer.data().point_size = static_cast<float>(pointSize);
        if (refPointLoc.rows() > 0 && refPointLoc.cols() == 3) viewer.data().add_points(refPointLoc, patternColor);
    }
    if (showICPCorrespondence && !markerPointLocArray.empty() && refPointLoc.rows() > 0) DrawICPLines();
    MarkerDragVisualization();
    DrawReferenceDots();

    const float width = ImGui::GetWindowWidth();
    ImGui::Separator();
    if (ImGui::CollapsingHeader("Pattern", ImGuiTreeNodeFlags_DefaultOpen)) {
        // An estimate of 11 lets both sliders run from 5 to 33.
        const int maxSize = 3 * patternSizeEstimate;
        ImGui::SliderInt("Pattern rows", &patternRows, 5, maxSize, "%d");
        PanelTooltip(showTooltip,
                     "Generate a standard triangular mesh pattern with specified rows.\nThe reference pattern should "
                     "be larger than the detected markers.");
        ImGui::SliderInt("Pattern cols", &patternCols, 5, maxSize, "%d");
        PanelTooltip(showTooltip,
                     "Generate a standard triangular mesh pattern with specified columns.\nThe reference pattern "
                     "should be larger than the detected markers.");
        if (ImGui::Button("Generate triangular pattern")) {
            // Each call reads what the one before wrote: refV, then refValigned, then refPointLoc.
            // The transform of the last ICP run still applies to the new points.
            GenerateICPPattern();
            PreprocessPatternLoc();
            UpdateRefPointLoc();
            logger().debug("   <button> Generate triangular pattern");
        }
        PanelTooltip(showTooltip,
                     "Generate a standard triangular mesh pattern with specified size.\nThe reference pattern should "
                     "be larger than the detected markers.");
        if (ImGui::TreeNode("Advanced pattern")) {
            if (ImGui::Button("Load pattern from file")) {
                const std::string path = FileDialog::openFileName("./.*", {"*.off"}, "");
                if (!path.empty()) {
                    patternFilename = path;
                    Eigen::MatrixXd V;
                    Eigen::MatrixXi F;
                    // Reading into local matrices keeps the current pattern when the file cannot
                    // be read or has no vertex.
                    std::string message;
                    bool ok = geometry::readOFF(patternFilename, V, F, message);
                    if (ok && V.rows() == 0) {
                        ok = false;
                        message = "the file lists no vertex";
                    }
                    if (ok) {
                        // refRC is not touched, so UpdateMarkerMesh numbers the loaded points by
                        // the last generated lattice, and points beyond its end get no row, column
                        // or triangle.
                        refV = V;
                        PreprocessPatternLoc();
                        UpdateRefPointLoc();
                    } else {
                        logger().error("Error open OFF file {}", patternFilename);
                        logger().debug("   {}", message);
                        std::cerr << "Error open OFF file" << std::endl;
                    }
                }
                logger().debug("   <button> Load pattern from file");
            }
            ImGui::SameLine();
            ImGui::Text("%s", patternFilename.c_str());
            ImGui::TreePop();
            ImGui::Separator();
        }
    }

    if (ImGui::CollapsingHeader("Iterative Closest Point", ImGuiTreeNodeFlags_DefaultOpen)) {
        if (ImGui::TreeNode("Advanced ICP")) {
            ImGui::PushItemWidth(width / 2);
            if (ImGui::Button("Reset ICP trans")) {
                ResetICPTransformation();
                // The lines and the mesh belong to the run whose transform was just dropped, so
                // they are hidden until the next successful run.
                showICPCorrespondence = false;
                showMarkerMesh = false;
            }
            PanelTooltip(showTooltip,
                         "Reset ICP transformation matrix. This resets the state right before Run ICP\nNote: This "
                         "does not reset manual transformation matrix.");
            ImGui::SameLine();
            if (ImGui::Button("Reset all")) {
                ResetICPTransformation();
                manualDispX = manualDispY = manualRotation = 0.0f;
                manualScale = 1.0f;
                manualStretchX = manualStretchY = manualDistortX = manualDistortY = 0.0f;
                // Rebuilds refValigned from the neutral values just set; without it the old manual
                // alignment would stay in the points.
                UpdateRefPointManualAlignment();
                UpdateRefPointLoc();
                showICPCorrespondence = false;
                showMarkerMesh = false;
            }
            PanelTooltip(showTooltip, "Reset both ICP and manual transformation matrix.");
            bool align = false, regenerate = false;
            // The |= operator always evaluates its right side, so every slider is drawn even after
            // an earlier one has changed; a short-circuiting || would skip the rest for that
            // drawing.
            align |= ImGui::SliderFloat("Scale", &manualScale, 0.7f, 1.5f, "%.4f x");
            // The limits are 30 degrees either way. A triangular lattice repeats every 60 degrees,
            // so this range covers every orientation.
            align |= ImGui::SliderFloat("Rotation", &manualRotation, -0.5235988f, 0.5235988f, "%.4f rads");
            align |= ImGui::SliderFloat("X displacement", &manualDispX, -0.2f * imgCols, 0.2f * imgCols, "%.3f pixels");
            align |= ImGui::SliderFloat("Y displacement", &manualDispY, -0.2f * imgRows, 0.2f * imgRows, "%.3f pixels");
            // Distortion enters the point formula of GenerateICPPattern, so it needs new points,
            // while the other sliders only transform the existing refV.
            regenerate |= ImGui::SliderFloat("X distort", &manualDistortX, -0.1f, 0.1f, "%.3f");
            regenerate |= ImGui::SliderFloat("Y distort", &manualDistortY, -0.1f, 0.1f, "%.3f");
            align |= ImGui::SliderFloat("X stretch", &manualStretchX, -0.5f, 0.5f, "%.2f");
            align |= ImGui::SliderFloat("Y stretch", &manualStretchY, -0.5f, 0.5f, "%.2f");
            // This also replaces a pattern loaded from a file with a generated one.
            // PreprocessPatternLoc resets refValigned, so the manual alignment has to be applied
            // again afterwards, which the next block does for both kinds of change.
            if (regenerate) {
                GenerateICPPattern();
                PreprocessPatternLoc();
            }
            if (align || regenerate) {
                UpdateRefPointManualAlignment();
                UpdateRefPointLoc();
            }
            ImGui::PopItemWidth();
            ImGui::TreePop();
        }
        if (ImGui::Button("Run ICP")) {
            // On failure the display switches keep their values, so an earlier successful result
            // stays visible beside the failure text.
            if (SearchICP()) {
                UpdateRefPointLoc();
                showICPCorrespondence = true;
                showMarkerMesh = true;
                icpStatus.clear();
            } else {
                icpStatus = "failed: see log";
            }
            logger().debug("   <button> Run ICP");
        }
        PanelTooltip(showTooltip,
                     "Align the reference pattern with the detected markers.\nAutomatically create a mesh with the "
                     "markers.");
        if (!icpStatus.empty()) {
            ImGui::SameLine();
            ImGui::Text("%s", icpStatus.c_str());
        }
        if (ImGui::TreeNode("Advanced ICP visualization")) {
            ImGui::PushItemWidth(width / 3);
            ImGui::Checkbox("Show background image", &showBackgroundImage);
            ImGui::Checkbox("Show cluster centers", &showMarkerCenters);
            ImGui::Checkbox("Show pattern centers", &showPatternCenters);
            ImGui::Checkbox("Show ICP correspondence", &showICPCorrespondence);
            ImGui::Checkbox("Show mesh", &showMarkerMesh);
            ImGui::SliderInt("Point Size", &pointSize, 1, 30, "%d");
            ImGui::PopItemWidth();
            ImGui::TreePop();
            ImGui::Separator();
        }
        ImGui::Separator();
        RenderMarkerDragGUI();
    }
}

}  // namespace veltrim
