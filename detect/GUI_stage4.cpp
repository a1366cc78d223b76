// Stage 4: L-BFGS refinement of the candidates and its panel.
#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/CandidateVersion.h"
#include "detect/CylinderFit.h"
#include "detect/DetectionHistograms.h"
#include "detect/PanelWidgets.h"

#include <imgui.h>

#include <string>

namespace veltrim {

// Fits the candidates of pointRecord on frame 0. Row i of optimOutput belongs to row i of
// optimInput and holds x, y, z, r, the energy and the iteration count, in the order in which stage
// 5 reads them; CylinderFilter depends on this pairing of rows.
void GUI::Optimization() {
    const int n = pointRecord.numOptim;
    // Done for n = 0 as well, so the table then has no rows left from an earlier fit but keeps its
    // six columns.
    pointRecord.optimOutput.resize(n, 6);
    logger().info("Optimization #starting points = {}", n);
    logger().info(">>>>>>>>>> Before optimization >>>>>>>>>>");
    if (n > 0) {
        int failures = 0;
        std::string error;
        pointRecord.optimOutput =
            FitCylinders(bsplv[0], pointRecord.optimInput, bfgsEpsilon, bfgsMaxIter, reverseColor, failures, error);
        if (failures > 0)
            logger().warn(
                "   [Optimization] {} of {} fits failed in the minimiser ({}); they keep their start point with energy "
                "1.0 and are filtered out.",
                failures, n, error);
    }
    // Raised even when there was nothing to fit, so that stage 5 treats its last filter result as
    // outdated.
    ++CandidateVersionOf(pointRecord).changed;
    logger().info("<<<<<<<<<< After optimization <<<<<<<<<<");
}

// Uses the same flip and half-pixel shift as the grid search points, but starts from the fitted
// centre, so the two point sets can be compared in the viewer.
void GUI::UpdateOptimPointLoc() {
    const int n = pointRecord.numOptim;
    if (n == 0) return;
    optimPointLoc.resize(n, 3);
    for (int i = 0; i < n; ++i)
        optimPointLoc.row(i) << pointRecord.optimOutput(i, 1) + 0.5, imgRows - 0.5 - pointRecord.optimOutput(i, 0),
            pointRecord.optimOutput(i, 2);
    logger().info("   [Visualization] Optimization resultant points updated: total number = {}", n);
}

void GUI::UpdateOptimEnergyHist() {
    const int n = pointRecord.numOptim;
    // Column 4 holds the fitted energy. Without candidates an empty vector is passed, which
    // selects the default edges.
    MarginHistogram(n > 0 ? Eigen::VectorXd(pointRecord.optimOutput.col(4).head(n)) : Eigen::VectorXd(), histBinNum,
                    optimEnergyHist);
}

void GUI::DrawStage4() {
    static int optimPointSize = 5;
    static double optimEnergyThres_cache = -1.0;
    static std::string startOptimizationStr;
    static const Eigen::MatrixXd pointColor = (Eigen::MatrixXd(1, 3) << 0.87, 0.33, 0.33).finished();

    if (showOptimResult) {
        // The button below refreshes the histogram directly; this branch covers a change of
        // optimEnergyThres and the first draw with the results shown.
        if (static_cast<double>(optimEnergyThres) != optimEnergyThres_cache) {
            UpdateOptimEnergyHist();
            optimEnergyThres_cache = optimEnergyThres;
        }
        viewer.data().point_size = static_cast<float>(optimPointSize);
        if (optimPointLoc.rows() > 0) viewer.data().add_points(optimPointLoc, pointColor);
        DrawReferenceDots();
    }

    ImGui::Separator();
    if (!ImGui::CollapsingHeader("Optimization", ImGuiTreeNodeFlags_DefaultOpen)) return;
    if (ImGui::TreeNode("Advanced optimization")) {
        ImGui::PushItemWidth(ImGui::GetWindowWidth() / 3);
        ImGui::InputDouble("BFGS epsilon", &bfgsEpsilon, 0.0, 0.0, "%.6f");
        ImGui::InputDouble("BFGS max iter", &bfgsMaxIter, 0.0, 0.0, "%.6f");
        ImGui::PopItemWidth();
        ImGui::Checkbox("Show optimized locations", &showOptimResult);
        ImGui::PushItemWidth(static_cast<float>(leftPanelWidth) / 3);
        ImGui::SliderInt("Point Size", &optimPointSize, 1, 30, "%d");
        ImGui::PopItemWidth();
        ImGui::Text("Histogram of energy");
        PlotHistogramWithThreshold(optimEnergyHist, optimEnergyHist.minValue);  // the line stands at the left edge
        ImGui::TreePop();
        ImGui::Separator();
    }
    if (ImGui::Button("Start Optimization")) {
        // Cleared before the work starts, so an exception from the fits leaves the text blank
        // instead of showing the "Done" of an earlier run.
        startOptimizationStr.clear();
        // The points and the histogram both read optimOutput, so they have to follow the fit. The
        // fit runs inside this draw call, and the window does not redraw until it returns.
        Optimization();
        UpdateOptimPointLoc();
        UpdateOptimEnergyHist();
        stage4Done = true;
        startOptimizationStr = "Done";
        logger().debug("   <button> Optimization");
    }
    PanelTooltip(showTooltip, "Start optimization with the specified precision. This may take some time.");
    ImGui::SameLine();
    ImGui::Text("%s", startOptimizationStr.c_str());
}

}  // namespace veltrim
