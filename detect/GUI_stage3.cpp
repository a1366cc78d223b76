// Stage 3: grid search of the cylinder energy on frame 0 and its panel.
#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/CandidateVersion.h"
#include "detect/DetectionHistograms.h"
#include "detect/GridSearch.h"
#include "detect/MembraneArea.h"
#include "detect/PanelWidgets.h"
#include "image/Quantile.h"

#include <imgui.h>

#include <new>
#include <sstream>

namespace veltrim {

// Fills sampleInput with the grid samples of frame 0 and sampleOutput with one energy per sample.
// When the settings are refused or the sample tables cannot be allocated, it returns false with
// the earlier samples still in place, and the panel skips the steps that would follow.
bool GUI::GridSearch() {
    const bspline& bsp = bsplv[0];
    const std::string refusal = GridSearchRefusal(gapX, gapY, gapZ, rMin, rMax, rGap, bsp.Nx, bsp.Ny, bsp.Nz);
    if (!refusal.empty()) {
        logger().error("Grid search refused: {}.", refusal);
        return false;
    }
    const std::string coarse = CoarseGridWarning(gapX, gapY, rMin);
    if (!coarse.empty()) logger().warn("{}", coarse);
    const Eigen::RowVectorXd rArray = RadiusArray(rMin, rMax, rGap);
    try {
        // Both tables are built in locals and swapped in after both allocations have succeeded, so
        // a std::bad_alloc cannot leave new samples beside old energies.
        Eigen::MatrixXd samples =
            EnumerateGridSamples(imgData[0], bsp, gapX, gapY, gapZ, rArray, skipMembraneCheck, membraneThres);
        Eigen::MatrixXd energies(samples.rows(), 1);
        sampleInput.swap(samples);
        sampleOutput.swap(energies);
        // The gaps of this search are kept apart from the editable fields: Cluster computes the
        // grid cell area from them later, when the user may already have typed other values into
        // gapX or gapY.
        sampleGapX = gapX;
        sampleGapY = gapY;
    } catch (const std::bad_alloc&) {
        logger().error("Grid search refused: out of memory for the grid samples; use larger gaps or fewer radii.");
        return false;
    }

    std::ostringstream radii;
    radii << rArray;
    logger().info("Grid search samples prepared...");
    logger().debug("gapX = {:.2f}  gapY = {:.2f}  gapZ = {:.2f}", gapX, gapY, gapZ);
    logger().debug("Calculated rArray = [ {} ]", radii.str());
    logger().info(">>>>>>>>>> Before grid search >>>>>>>>>>");
    logger().info("Grid search #points = {}", sampleInput.rows());
    sampleOutput = GridSearchEnergies(bsp, sampleInput, reverseColor);
    logger().info("<<<<<<<<<< After grid search <<<<<<<<<<");
    return true;
}

bool GUI::ValidGridSearchPoint(const image_t& img, const bspline& bsp, bool skip, double thres, double x, double y,
                               double z, double r) {
    // The qualified name is needed: an unqualified call would find this member function instead of
    // the free one. InMembraneArea below does the same.
    return veltrim::ValidGridSearchPoint(img, bsp, skip, thres, x, y, z, r);
}

bool GUI::InMembraneArea(const image_t& img, double thres, double x, double y, double z, double r) {
    return veltrim::InMembraneArea(img, thres, x, y, z, r);
}

// Selects the candidates again under the current energyThres and raises the change counter. Stage
// 5 uses that counter to see whether its filter flags still belong to the candidates, so without
// the increment an outdated cylKeep would pass for current.
void GUI::UpdateSampleNewton(const Eigen::MatrixXd& samples, const Eigen::MatrixXd& energies) {
    SelectCandidates(samples, energies, static_cast<double>(energyThres), pointRecord);
    ++CandidateVersionOf(pointRecord).changed;
}

// Converts candidate positions from image to viewer coordinates. The column becomes x, the row is
// flipped so that row 0 gets the largest y, and half a pixel is added to reach the pixel centre.
// With imgRows = 100, row 10 and column 20 become x = 20.5 and y = 89.5.
void GUI::UpdatePromisingPointLoc() {
    const int n = pointRecord.numOptim;
    if (n == 0) return;
    promisingPointLoc.resize(n, 3);
    for (int j = 0; j < n; ++j)
        promisingPointLoc.row(j) << pointRecord.optimInput(j, 1) + 0.5, (imgRows - 0.5) - pointRecord.optimInput(j, 0),
            pointRecord.optimInput(j, 2);
    logger().info("   [Visualization] Grid search promising points updated: total number = {}", n);
}

// Before a search the output table may have no column 0 to read, so an empty vector is passed and
// the histogram takes its default edges -1 and 1.
void GUI::UpdateGridEnergyHist() {
    MarginHistogram(sampleOutput.rows() > 0 ? Eigen::VectorXd(sampleOutput.col(0)) : Eigen::VectorXd(), histBinNum,
                    gridEnergyHist);
}

// Derives start values from the image: the membrane threshold is the 0.85 quantile of frame 0, and
// a gap is replaced when its side is longer than 100 pixels, so an image of 100 rows keeps its
// gapX. The coarse-grid check comes last because it has to see the new gaps.
void GUI::SetGridSearchDefaults() {
    membraneThres = QuantileImage(imgData[0], 0.85, layerBegin, layerEnd);
    if (imgRows > 100) gapX = DefaultGridGap(imgRows);
    if (imgCols > 100) gapY = DefaultGridGap(imgCols);
    const std::string warning = CoarseGridWarning(gapX, gapY, rMin);
    if (!warning.empty()) logger().warn("{}", warning);
}

void GUI::DrawStage3() {
    static double energyThres_cache = -1.0;
    static int gridSearchPointSize = 5;
    static const Eigen::MatrixXd pointColor = (Eigen::MatrixXd(1, 3) << 0.87, 0.33, 0.33).finished();

    // Clearing the flag makes this a one-time step; otherwise each redraw would overwrite the gaps
    // and threshold that the user has edited.
    if (stage3Entered) {
        SetGridSearchDefaults();
        stage3Entered = false;
    }

    if (showGridResult) {
        // The slider below selects new candidates at once, but their drawn points are rebuilt
        // here, at the next draw. The cached threshold spares that work while the slider stands
        // still.
        if (static_cast<double>(energyThres) != energyThres_cache) {
            UpdatePromisingPointLoc();
            energyThres_cache = energyThres;
        }
        viewer.data().point_size = static_cast<float>(gridSearchPointSize);
        if (promisingPointLoc.rows() > 0) viewer.data().add_points(promisingPointLoc, pointColor);
        DrawReferenceDots();
    }

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Grid Search", ImGuiTreeNodeFlags_DefaultOpen)) {
        if (ImGui::TreeNode("Advanced search range")) {
            ImGui::PushItemWidth(ImGui::GetWindowWidth() / 3);
            ImGui::InputDouble("Gap row (pixel)", &gapX, 0.0, 0.0, "%.2f");
            ImGui::InputDouble("Gap col (pixel)", &gapY, 0.0, 0.0, "%.2f");
            ImGui::InputDouble("Gap depth (pixel)", &gapZ, 0.0, 0.0, "%.2f");
            ImGui::InputDouble("Radius min (pixel)", &rMin, 0.0, 0.0, "%.2f");
            ImGui::InputDouble("Radius max (pixel)", &rMax, 0.0, 0.0, "%.2f");
            ImGui::InputDouble("Radius gap (pixel)", &rGap, 0.0, 0.0, "%.2f");
            PanelTooltip(showTooltip,
                         "The following array of radii will be searched\n[R_min R_min+R_gap R_min+2*R_gap ... R_max]");
            ImGui::Checkbox("Reverse color", &reverseColor);
            PanelTooltip(showTooltip,
                         "By default the markers should have darker color. If checked, the program will search for "
                         "light color markers.");
            ImGui::Checkbox("Skip membrane area check", &skipMembraneCheck);
            PanelTooltip(showTooltip, "By default only cylinders in the membrane area will be used.");
            ImGui::PopItemWidth();
            ImGui::TreePop();
            ImGui::Separator();
        }
        if (ImGui::Button("Start Grid Search")) {
            // Each step reads the result of the one before: the selection needs the new energies,
            // and the points need the selection. The stage counts as done after a search that
            // succeeded.
            if (GridSearch()) {
                UpdateSampleNewton(sampleInput, sampleOutput);
                UpdatePromisingPointLoc();
                UpdateGridEnergyHist();
                stage3Done = true;
            }
            logger().debug("   <button> Start Grid Search");
        }
        PanelTooltip(showTooltip, "Start grid search with the specified resolution. This may take some time.");
    }

    ImGui::Separator();
    if (!ImGui::CollapsingHeader("Grid Search Result", ImGuiTreeNodeFlags_DefaultOpen)) return;
    ImGui::Text("Histogram of grid search energy");
    PlotHistogramWithThreshold(gridEnergyHist, energyThres);
    ImGui::Text("Grid search energy threshold");
    ImGui::PushItemWidth(0.75f * static_cast<float>(leftPanelWidth));
    // The range follows the histogram edges and thus the last search. Moving the slider repeats
    // the selection on the stored energies; nothing is evaluated again.
    if (ImGui::SliderFloat("##energyThres", &energyThres, static_cast<float>(gridEnergyHist.minValue),
                           static_cast<float>(gridEnergyHist.maxValue), "%.3f"))
        UpdateSampleNewton(sampleInput, sampleOutput);
    ImGui::PopItemWidth();
    PanelTooltip(showTooltip,
                 "Set the grid search energy threshold. The next stage only optimizes points with smaller energy.\nA "
                 "large threshold makes the detection more stable.\nA small threshold makes optimization faster.");
    // ImGui derives widget IDs from labels, so the trailing space matters: it tells this node from
    // the one in stage 5, whose label ends in two spaces.
    if (ImGui::TreeNode("Advanced visualization ")) {
        ImGui::PushItemWidth(ImGui::GetWindowWidth() / 3);
        ImGui::Checkbox("Show grid search result", &showGridResult);
        PanelTooltip(showTooltip,
                     "After the energy filter, only these dots will be used as optimization starting conditions.");
        ImGui::SliderInt("Point Size", &gridSearchPointSize, 1, 30, "%d");
        ImGui::PopItemWidth();
        ImGui::TreePop();
        ImGui::Separator();
    }
}

}  // namespace veltrim
