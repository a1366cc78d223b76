// Stage 5: cylinder filter, clustering, final marker locations, mouse rejection and the panel.
#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/CandidateVersion.h"
#include "detect/Cluster.h"
#include "detect/Cylinder.h"
#include "detect/CylinderFit.h"
#include "detect/DetectionHistograms.h"
#include "detect/MembraneArea.h"
#include "detect/PanelWidgets.h"
#include "platform/viewer/unproject_onto_mesh.h"

#include <imgui.h>

#include <exception>
#include <vector>

namespace veltrim {

namespace {

// Column c of the first n fitted rows.
Eigen::VectorXd FittedColumn(const pointRecord_t& rec, int c) {
    // Without candidates the fitted table need not have this column, so the function returns an
    // empty vector before touching it.
    if (rec.numOptim <= 0) return Eigen::VectorXd();
    return rec.optimOutput.col(c).head(rec.numOptim);
}

}  // namespace

// Sets one keep flag per candidate. A candidate stays when its fitted energy, radius and iteration
// count all lie strictly below their thresholds and it passes the membrane and mask tests that are
// switched on. With an iteration threshold of 100, a fit that took 99 iterations stays and one
// that took 100 is dropped. A NaN in one of the three values also drops the candidate, because
// comparisons with NaN are false.
void GUI::CylinderFilter() {
    const pointRecord_t& rec = pointRecord;
    pointRecord.cylKeep.resize(static_cast<std::size_t>(rec.numOptim));
    for (int i = 0; i < rec.numOptim; ++i) {
        const double x = rec.optimOutput(i, 0), y = rec.optimOutput(i, 1), z = rec.optimOutput(i, 2);
        const double r = rec.optimOutput(i, 3), e = rec.optimOutput(i, 4), n = rec.optimOutput(i, 5);
        bool keep = e < static_cast<double>(cylinderEnergyThres) && r < static_cast<double>(cylinderRadiusThres) &&
                    n < static_cast<double>(cylinderIterThres);
        // This test looks at the start point of the fit, taken from optimInput, while the mask
        // test below looks at the fitted centre. Both are skipped for candidates that have already
        // failed.
        if (keep && !skipMembraneCheck)
            keep = veltrim::InMembraneArea(imgData[0], membraneThres, rec.optimInput(i, 0), rec.optimInput(i, 1),
                                           rec.optimInput(i, 2), rec.optimInput(i, 3));
        if (keep && membraneMaskCylApply) keep = PointInMaskArea(x, y, z);
        pointRecord.cylKeep[static_cast<std::size_t>(i)] = keep;
    }
    // Copying the counter marks the flags as belonging to the present candidates. It comes after
    // the loop, so an exception during the tests leaves the result marked as outdated.
    CandidateVersion& v = CandidateVersionOf(pointRecord);
    v.filtered = v.changed;
}

// Rebuilds the drawn cylinder points from cylKeep. CylinderFilter must have run since the last
// selection, because the flags are read for all numOptim candidates. If none is kept, the matrix
// gets zero rows and the panel draws no cylinder points.
void GUI::UpdateCylPointLoc() {
    int count = 0;
    // A flag adds 1 or 0, so the sum is the number of rows needed and the matrix is sized once.
    for (int i = 0; i < pointRecord.numOptim; ++i) count += pointRecord.cylKeep[static_cast<std::size_t>(i)];
    if (count == 0) logger().warn("No cylinder is valid under the current filter");
    cylPointLoc.resize(count, 3);
    int j = 0;
    for (int i = 0; i < pointRecord.numOptim; ++i) {
        if (!pointRecord.cylKeep[static_cast<std::size_t>(i)]) continue;
        const auto row = pointRecord.optimOutput.row(i);
        cylPointLoc.row(j++) << row(1) + 0.5, imgRows - 0.5 - row(0), row(2);
    }
    logger().info("   [Visualization] Filtered points updated: total number = {}", count);
}

// This histogram and the next two cover all fitted candidates, kept or not, so moving a filter
// threshold does not change them. Columns 4, 3 and 5 are the energy, the radius and the iteration
// count.
void GUI::UpdateCylEnergyHist() { CylEnergyHistogram(FittedColumn(pointRecord, 4), histBinNum, cylEnergyHist); }

void GUI::UpdateCylRadiusHist() { CylRadiusHistogram(FittedColumn(pointRecord, 3), histBinNum, cylRadiusHist); }

void GUI::UpdateCylIterHist() { MarginHistogram(FittedColumn(pointRecord, 5), histBinNum, cylIterHist); }

// Groups the cylinders that pass the filter. It starts from cylKeep and replaces the whole cluster
// record, so keep flags set earlier, including those cleared by mouse, do not carry over.
void GUI::Cluster() {
    // A filter result from before the last grid search or fit would pick the wrong candidates.
    if (!CandidateVersionOf(pointRecord).upToDate()) {
        CylinderFilter();
        UpdateCylPointLoc();
    }
    int alive = 0;
    for (int i = 0; i < pointRecord.numOptim; ++i) alive += pointRecord.cylKeep[static_cast<std::size_t>(i)];
    Eigen::MatrixXd cyl(alive, 5);
    int k = 0;
    // Kept rows are packed together: flags 1, 0, 1 put candidates 0 and 2 into rows 0 and 1. The
    // first five columns are copied; the iteration count has done its work in the filter and is
    // left behind.
    for (int i = 0; i < pointRecord.numOptim; ++i)
        if (pointRecord.cylKeep[static_cast<std::size_t>(i)]) cyl.row(k++) = pointRecord.optimOutput.block<1, 5>(i, 0);
    clusterRecord = ClusterCylinders(cyl, clusterDistThres);
    // Set after the assignment above, which would overwrite it. The area comes from the gaps
    // stored by the last search, so gaps of 2.5 and 2.5 give 6.25 even if the input fields have
    // changed since.
    clusterRecord.gridCellArea = sampleGapX * sampleGapY;
    logger().info("[Cluster] #(Alive Cylinders) = {} | #Cluster = {}", alive, clusterRecord.numCluster);
}

// Applies the current size threshold to the record. The drawn points do not follow by themselves,
// so callers run UpdateClusterPointLoc afterwards.
void GUI::ClusterFilter() { ClusterSizeFilter(clusterRecord, static_cast<double>(clusterSizeThres)); }

// Rebuilds the drawn cluster points from clusterKeep, with the same flip and shift as for
// cylinders. It has to be called after the flags change, as happens after the size filter and
// after a mouse rejection.
void GUI::UpdateClusterPointLoc() {
    const clusterRecord_t& rec = clusterRecord;
    int count = 0;
    for (int k = 0; k < rec.numCluster; ++k) count += rec.clusterKeep(k);
    if (count == 0) return;
    clusterPointLoc.resize(count, 3);
    int j = 0;
    for (int k = 0; k < rec.numCluster; ++k)
        if (rec.clusterKeep(k))
            clusterPointLoc.row(j++) << rec.clusterLoc(k, 1) + 0.5, imgRows - 0.5 - rec.clusterLoc(k, 0),
                rec.clusterLoc(k, 2);
    logger().info("   [Visualization] Filtered clusters updated: total number = {}", count);
}

// Measures every cluster, kept or not, so the histogram stays put while the size threshold moves.
// With no clusters the vector is empty and the edges become 0 and 1.
void GUI::UpdateClusterSizeHist() {
    const clusterRecord_t& rec = clusterRecord;
    Eigen::VectorXd v(rec.numCluster);
    for (int k = 0; k < rec.numCluster; ++k) v(k) = ClusterSizeInUnitArea(rec, k);
    ClusterSizeHistogram(v, histBinNum, clusterSizeHist);
}

// Reports a single cluster and axis per call, even if several clusters lie near a border. A
// negative index means that there is nothing to report.
void GUI::ClusterNearBorderWarn() {
    char axis = ' ';
    const int k = FirstClusterNearBorder(clusterRecord, imgRows, imgCols, layerBegin, layerEnd, axis);
    if (k < 0) return;
    if (axis == 'x')
        logger().warn("Cluster {} too close to the border (x-axis). Consider deleting them or crop a larger area.", k);
    else if (axis == 'y')
        logger().warn("Cluster {} too close to the border (y-axis). Consider deleting them or crop a larger area.", k);
    else
        logger().warn(
            "Cluster {} too close to the border (depth z-axis). Consider deleting them or crop a larger area.", k);
}

// Turns the kept clusters into the markers of frame 0: they are merged by distance, and each
// merged location gets its energy evaluated on the spline of that frame. The whole markerRecord is
// replaced, so records of later frames are dropped too.
void GUI::FinalizeClusterLoc() {
    int alive = 0;
    markerRecord_t m = MergeKeptClusters(clusterRecord, finalizeClusterDistThres, alive);
    const bspline& bsp = bsplv[0];
    for (int i = 0; i < m.num; ++i) {
        const double x = m.loc(i, 0), y = m.loc(i, 1), z = m.loc(i, 2), r = m.loc(i, 3);
        // A mean of cylinders that were not all valid can leave the model; the energy is then 1.0.
        double e = 1.0;
        if (cylinder::IsValid(bsp, x, y, z, r, cylinder::H))
            cylinder::EvaluateCylinder(bsp, x, y, z, r, cylinder::H, e, reverseColor);
        m.energy(i) = e;
    }
    // The new record is complete before the old ones are cleared, so an exception in the merge or
    // the evaluation leaves the earlier markers in place.
    markerRecord.clear();
    // m is moved from here and must not be read again, which is why the log line below takes the
    // count from markerRecord[0].
    markerRecord.push_back(std::move(m));
    markerImageSize << imgRows, imgCols, layerPerImg;
    logger().info("[Finalize Cluster] #(Alive clusters) = {} | #Markers = {}", alive, markerRecord[0].num);
}

// Finds the image position under the cursor by projecting it onto the image plane mesh, then picks
// kept clusters near it in the xy plane; depth plays no part. The result goes to rejectSelected
// and rejectHighlight, and no cluster is rejected until MouseRejectCluster runs.
void GUI::MouseSelectCluster(const Eigen::Vector2f& mouse) {
    static double x = 0.0, y = 0.0;  // last picked image row and column
    static int fid = -1;
    static Eigen::Vector3f bc = Eigen::Vector3f::Zero();

    const viewer::ViewerCore& core = viewer.core();
    // Mouse y counts from the top of the window, the projection from the bottom. In a viewport 800
    // high, a mouse y of 100 becomes 700.
    const Eigen::Vector2f pos(mouse(0), core.viewport(3) - mouse(1));
    if (!viewer::unproject_onto_mesh(pos, core.view, core.proj, core.viewport, imagePlaneV, imagePlaneF, fid, bc)) {
        // A cursor off the image drops the highlight, so a click there rejects nothing.
        rejectHighlight = false;
        return;
    }
    Eigen::Vector3d hit = Eigen::Vector3d::Zero();
    // The hit point is the sum of the three corners of face fid, each weighted by its barycentric
    // coordinate.
    for (int c = 0; c < 3; ++c) hit += static_cast<double>(bc(c)) * imagePlaneV.row(imagePlaneF(fid, c)).transpose();
    // Inverts the mapping used for drawing: with imgRows = 100, a hit at x = 20.5 and y = 89.5
    // gives column 20 and row 10.
    y = hit(0) - 0.5;
    x = imgRows - 0.5 - hit(1);

    const clusterRecord_t& rec = clusterRecord;
    // Area mode picks every kept cluster inside the radius. pickRadius2 is already squared, so no
    // root is taken, and the comparison is strict: with a value of 25, an offset of (3, 3) gives
    // 18 and is picked, while (3, 4) gives 25 and is not.
    if (rejectMode == 1) {
        std::vector<int> picked;
        for (int k = 0; k < rec.numCluster; ++k) {
            if (!rec.clusterKeep(k)) continue;
            const double dx = rec.clusterLoc(k, 0) - x, dy = rec.clusterLoc(k, 1) - y;
            if (dx * dx + dy * dy < pickRadius2) picked.push_back(k);
        }
        // The map is just a view of picked; assigning it copies the indices, which must outlive
        // the local vector.
        rejectSelected = Eigen::Map<const Eigen::VectorXi>(picked.data(), static_cast<Eigen::Index>(picked.size()));
        rejectHighlight = !picked.empty();
    } else if (rejectMode == 0) {
        int best = -1;
        // Starting from the pick limit lets one comparison serve as both the range test and the
        // search for the nearest cluster. On equal distances the lower index wins.
        double bestD2 = pickRadius2;
        for (int k = 0; k < rec.numCluster; ++k) {
            if (!rec.clusterKeep(k)) continue;
            const double dx = rec.clusterLoc(k, 0) - x, dy = rec.clusterLoc(k, 1) - y;
            const double d2 = dx * dx + dy * dy;
            if (d2 < bestD2) {
                best = k;
                bestD2 = d2;
            }
        }
        // With no cluster in range the previous indices stay in rejectSelected; the false
        // highlight flag keeps them from being drawn or rejected.
        if (best >= 0) rejectSelected = Eigen::VectorXi::Constant(1, best);
        rejectHighlight = best >= 0;
    }
}

// Clears the keep flags of the highlighted clusters. The clusters stay in the record, so the
// indices of the others do not shift.
void GUI::MouseRejectCluster() {
    if (!rejectHighlight) return;
    for (Eigen::Index i = 0; i < rejectSelected.size(); ++i) {
        const int k = rejectSelected(i);
        if (k >= 0 && k < clusterRecord.numCluster) clusterRecord.clusterKeep(k) = false;  // stale picks are skipped
    }
    // Lowering the highlight makes a second click do nothing until the cursor has picked again.
    rejectHighlight = false;
    UpdateClusterPointLoc();
    ClusterNearBorderWarn();
    logger().info("Mouse pick rejected {} clusters", rejectSelected.size());
}

// Adds the points to the viewer first and builds the widgets after that, so a change made in a
// widget generally shows in the cylinder points at the next draw. The static locals hold panel
// state between draws.
void GUI::DrawStage5() {
    static int filterPointSize = 5;
    static float cylinderEnergyThres_cache = -1.0f;
    static float cylinderRadiusThres_cache = -1.0f;
    static int cylinderIterThres_cache = -1;
    static bool cylFilterMembraneCheck_cache = false;
    static bool membraneMaskCylApply_cache = membraneMaskCylApply;
    static bool logEnergy = false;
    static const Eigen::MatrixXd cylColor = (Eigen::MatrixXd(1, 3) << 0.87, 0.33, 0.33).finished();
    static const Eigen::MatrixXd clusterColor = (Eigen::MatrixXd(1, 3) << 0.99, 0.41, 0.01).finished();
    static const Eigen::MatrixXd highlightColor = (Eigen::MatrixXd(1, 3) << 0.0, 1.0, 1.0).finished();

    // The three histograms depend on the fitted values and not on the thresholds, so building them
    // once on entry is enough while the user moves the sliders.
    if (stage5Entered) {
        UpdateCylEnergyHist();
        UpdateCylRadiusHist();
        UpdateCylIterHist();
        stage5Entered = false;
    }

    if (showCylFilterResult) {
        // The filter runs again when one of the cached settings has changed or when the candidates
        // are newer than the last result. The membrane cache stores the negated skip flag, so the
        // comparison negates skipMembraneCheck as well.
        if (cylinderEnergyThres != cylinderEnergyThres_cache || cylinderRadiusThres != cylinderRadiusThres_cache ||
            cylinderIterThres != cylinderIterThres_cache || !skipMembraneCheck != cylFilterMembraneCheck_cache ||
            membraneMaskCylApply != membraneMaskCylApply_cache || !CandidateVersionOf(pointRecord).upToDate()) {
            CylinderFilter();
            UpdateCylPointLoc();
            cylinderEnergyThres_cache = cylinderEnergyThres;
            cylinderRadiusThres_cache = cylinderRadiusThres;
            cylinderIterThres_cache = cylinderIterThres;
            cylFilterMembraneCheck_cache = !skipMembraneCheck;
            membraneMaskCylApply_cache = membraneMaskCylApply;
        }
        viewer.data().point_size = static_cast<float>(filterPointSize);
        if (cylPointLoc.rows() > 0) viewer.data().add_points(cylPointLoc, cylColor);
    }
    if (showClusterFilterResult) {
        viewer.data().point_size = static_cast<float>(filterPointSize);
        if (clusterPointLoc.rows() > 0) viewer.data().add_points(clusterPointLoc, clusterColor);
    }
    if (rejectClusterMode && rejectHighlight) {
        // The clusters may have been computed again since the pick, leaving fewer of them, so each
        // index is checked before clusterLoc is read with it.
        std::vector<int> shown;
        for (Eigen::Index i = 0; i < rejectSelected.size(); ++i)
            if (rejectSelected(i) >= 0 && rejectSelected(i) < clusterRecord.numCluster) shown.push_back(rejectSelected(i));
        Eigen::MatrixXd P(static_cast<Eigen::Index>(shown.size()), 3);
        for (std::size_t i = 0; i < shown.size(); ++i) {
            const int k = shown[i];
            // The extra 0.3 in z keeps the highlight from coinciding with the cluster point drawn
            // at the same row and column.
            P.row(static_cast<Eigen::Index>(i)) << clusterRecord.clusterLoc(k, 1) + 0.5,
                imgRows - 0.5 - clusterRecord.clusterLoc(k, 0), clusterRecord.clusterLoc(k, 2) + 0.3;
        }
        if (P.rows() > 0) viewer.data().add_points(P, highlightColor);
    }
    DrawReferenceDots();

    const float third = ImGui::GetWindowWidth() / 3;
    ImGui::Separator();
    if (ImGui::CollapsingHeader("Cylinder Filter", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::Text("Histogram of energy");
        PlotHistogramWithThreshold(cylEnergyHist, cylinderEnergyThres);
        // The blank labels differ in length on purpose: ImGui builds IDs from them, and two
        // sliders with the same label in one ID scope would conflict. The next sliders use two,
        // three and four spaces.
        ImGui::SliderFloat(" ", &cylinderEnergyThres, static_cast<float>(cylEnergyHist.minValue),
                           static_cast<float>(cylEnergyHist.maxValue), "%.3f");
        PanelTooltip(showTooltip, "Energy threshold. Cylinders with higher energy will be discarded.");
        ImGui::Separator();
        ImGui::Text("Histogram of cylinder radius");
        PlotHistogramWithThreshold(cylRadiusHist, cylinderRadiusThres);
        ImGui::SliderFloat("  ", &cylinderRadiusThres, static_cast<float>(cylRadiusHist.minValue),
                           static_cast<float>(cylRadiusHist.maxValue), "%.2f pixels");
        PanelTooltip(showTooltip, "Maximum radius. Cylinders with larger radii will be discarded.");
        ImGui::Separator();
        if (ImGui::TreeNode("Advanced cylinder filter")) {
            ImGui::Text("Histogram of optimization iterations");
            PlotHistogramWithThreshold(cylIterHist, cylinderIterThres);
            // The upper end follows the iteration limit used for the fits in stage 4, since the
            // counts being filtered come from there.
            ImGui::SliderInt("   ", &cylinderIterThres, 1, TruncatedIterLimit(bfgsMaxIter), "%d iterations");
            PanelTooltip(showTooltip,
                         "Maximum iteration. Cylinders that failed to converge within the iteration limit will be "
                         "discarded.");
            ImGui::Separator();
            ImGui::Checkbox("Skip membrane check", &skipMembraneCheck);
            PanelTooltip(showTooltip, "Whether to force the optimized markers to be in the membrane area");
            ImGui::Separator();
            // The short circuit hides the checkbox while no mask is loaded. The filter itself is
            // not called here; the cached copy of the setting triggers it at the next draw that
            // shows the cylinders.
            if (maskLoaded && ImGui::Checkbox("Apply mask to cylinders", &membraneMaskCylApply))
                logger().debug(" <Checkbox> Apply Mask to Cylinders");
            ImGui::TreePop();
            ImGui::Separator();
        }
    }

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Cluster Filter", ImGuiTreeNodeFlags_DefaultOpen)) {
        if (ImGui::TreeNode("Advanced cluster")) {
            ImGui::PushItemWidth(third);
            ImGui::InputFloat("Cluster dist thres", &clusterDistThres, 0.0f, 0.0f, "%.3f");
            ImGui::PopItemWidth();
            ImGui::TreePop();
            ImGui::Separator();
        }
        if (ImGui::Button("Cluster")) {
            // The size filter needs the new record, and the points are rebuilt after it so that
            // they show the clusters that survived. The advice comes last because it judges the
            // record as the filter left it.
            Cluster();
            UpdateClusterPointLoc();
            UpdateClusterSizeHist();
            ClusterFilter();
            UpdateClusterPointLoc();
            ClusterNearBorderWarn();
            const std::string advice = NoClusterKeptAdvice(clusterRecord, static_cast<double>(clusterSizeThres));
            if (!advice.empty()) logger().warn("{}", advice);
            propertyListType = 1;
            // The view switches from cylinders to clusters. Hiding the cylinders also stops the
            // automatic filter run at the top of this function, so for new candidates Cluster
            // makes its own check.
            showCylFilterResult = false;
            showClusterFilterResult = true;
            logger().debug("   <button> Cluster");
        }
        PanelTooltip(showTooltip,
                     "Cluster the cylinders into groups.\nNote re-cluster is necessary if cylinder filter has been "
                     "changed.");
        ImGui::Separator();
        ImGui::Text("Histogram of cluster size in unit area");
        PlotHistogramWithThreshold(clusterSizeHist, clusterSizeThres);
        // The upper end is fixed at 4 and does not follow the histogram; larger thresholds go
        // through the text field below.
        bool sizeChanged =
            ImGui::SliderFloat("    ", &clusterSizeThres, static_cast<float>(clusterSizeHist.minValue), 4.0f, "%.3f");
        PanelTooltip(showTooltip, "Clusters consisted of fewer cylinders will be discarded.");
        // The compound assignment always makes the call. With a short-circuiting || the input
        // field would vanish from each frame in which the slider moved.
        sizeChanged |= ImGui::InputFloat("clusterSizeThres", &clusterSizeThres, 0.0f, 0.0f, "%.2f");
        PanelTooltip(showTooltip, "To use a threshold value outside the slider limit");
        if (sizeChanged) {
            ClusterFilter();
            UpdateClusterPointLoc();
            ClusterNearBorderWarn();
        }
        ImGui::Separator();
        ImGui::Checkbox("[Mouse] reject clusters", &rejectClusterMode);
        PanelTooltip(showTooltip,
                     "Manually reject unwanted clusters.\nClick this checkbox and move the cursor to the image. "
                     "Selected clusters will be highlighted. Click the mouse to reject them.");
        if (ImGui::TreeNode("Advanced mouse pick")) {
            ImGui::PushItemWidth(third);
            const char* modes[] = {"Single cluster", "Area clusters"};
            // The position in the list is the value that MouseSelectCluster tests: 0 picks the
            // nearest cluster, 1 all within the radius.
            ImGui::Combo("Reject mode", &rejectMode, modes, 2);
            PanelTooltip(showTooltip,
                         "Single cluster will only reject one nearest cluster at one mouse click.\nArea cluster will "
                         "reject all adjacent clusters at one mouse click.");
            ImGui::InputDouble("Mouse pick radius (squared)", &pickRadius2, 0.0, 0.0, "%.2f");
            PanelTooltip(showTooltip,
                         "Mouse pick will only highlight and reject clusters within the specified radius.\nNote the "
                         "input should be the square of the threshold radius. The unit is in pixel squared.");
            ImGui::PopItemWidth();
            ImGui::TreePop();
        }
    }

    ImGui::Separator();
    ImGui::Separator();
    if (ImGui::TreeNode("Advanced post-cluster")) {
        ImGui::PushItemWidth(third);
        ImGui::InputFloat("Finalize cluster dist threshold", &finalizeClusterDistThres, 0.0f, 0.0f, "%.3f");
        PanelTooltip(showTooltip,
                     "Clusters whose xy-plane distance smaller than this threshold will be grouped to calculate the "
                     "final location of a marker.\nThe unit is in pixels.");
        if (ImGui::Button("Finalize cluster locations")) {
            FinalizeClusterLoc();
            propertyListType = 2;
            logger().debug("   <button> Finalize cluster locations");
        }
        ImGui::SliderFloat("DC gap", &dcGap, 0.0f, 0.3f, "%.3f pixels");
        PanelTooltip(showTooltip, "Depth search gap in pixels");
        // Trials go to both sides of the marker: 10 trials with a gap of 0.1 make 21 depths, from
        // 1 below to 1 above the present one.
        ImGui::SliderInt("DC trial numbers", &dcTrialNum, 0, 50, "%d * gap");
        PanelTooltip(showTooltip,
                     "Depth search trial numbers. A vertical interval of length [2*num+1]x[gap] pixels will be "
                     "searched to determine whether the depth should be modified.");
        ImGui::Checkbox("Second round DC", &secondRoundDC);
        PanelTooltip(showTooltip, "Increase depth search precision but time-consuming");
        ImGui::Checkbox("Log energy matrix", &logEnergy);
        PanelTooltip(showTooltip, "[Debug purpose] whether log the energy for all depth trials");
        if (ImGui::Button("Depth search")) {
            // An exception that left this function here would skip the PopItemWidth and TreePop
            // below and leave the ImGui stacks unbalanced.
            try {
                // Works on frame 0 and does not record statuses. The fifth argument lets the
                // second round follow even when the first reports a problem, provided that
                // secondRoundDC is on.
                MarkerRecursiveDepthCorrection(0, dcTrialNum, dcGap, logEnergy, true, false);
                logger().debug("   <button> Depth search");
            } catch (const std::exception&) {
                logger().warn("  <button> Depth search: Fatal error. Ignore operation.");
            }
        }
        PanelTooltip(showTooltip, "[Warning] Do NOT click this button if you have never reached the next stage.");
        ImGui::PopItemWidth();
        ImGui::TreePop();
        ImGui::Separator();
    }

    if (ImGui::TreeNode("Advanced visualization  ")) {
        ImGui::PushItemWidth(third);
        ImGui::Checkbox("Show cylinder filtered locations", &showCylFilterResult);
        ImGui::Checkbox("Show cluster filtered locations", &showClusterFilterResult);
        ImGui::SliderInt("Point Size", &filterPointSize, 1, 30, "%d");
        ImGui::PopItemWidth();
        ImGui::TreePop();
        ImGui::Separator();
    }
}

}  // namespace veltrim
