// Stage 7: loading and splining the later frames, the optical flow at the markers, and the panel.

#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/PanelWidgets.h"

#include <imgui.h>

#include <exception>
#include <iostream>
#include <string>

namespace veltrim {

namespace {

// The markers of frame f (display coordinates) as points of the main layer, when there are any.
void AddFramePoints(GUI& g, std::size_t f) {
    // A frame number past the held marker arrays draws nothing, so callers can pass a selected
    // frame without checking it first.
    if (f < g.markerPointLocArray.size() && g.markerPointLocArray[f].rows() > 0)
        g.viewer.data().add_points(g.markerPointLocArray[f], g.markerPointColor);
}

}  // namespace

// Runs at every drawing: overlays are added first, then the panel is built, so a changed setting
// shows in the overlays at the next drawing. The static variables keep the point size and status
// text between calls.
void GUI::DrawStage7() {
    static int pointSize = 7;
    static bool run_once = false;
    static std::string opticalFlowStr;

    // Overlays of the main layer.
    if (showMarkerCenters) {
        viewer.data().point_size = static_cast<float>(pointSize);
        // With the manual override all frames ticked in markerPointStatus are drawn together.
        // Otherwise only frameToShow is drawn, and a negative value shows none.
        if (markerManualOverride) {
            for (Eigen::Index f = 0; f < markerPointStatus.size(); ++f)
                if (markerPointStatus(f)) AddFramePoints(*this, static_cast<std::size_t>(f));
        } else if (frameToShow >= 0) {
            AddFramePoints(*this, static_cast<std::size_t>(frameToShow));
        }
    }
    DrawMarkerMesh();
    MarkerDragVisualization();
    DrawReferenceDots();
    ImGui::Separator();

    const float third = ImGui::GetWindowWidth() / 3;
    if (framesPrepared) {
        // The set-up must not repeat at every drawing, because InitializeMarkerRelated sets all
        // flow matrices to zero and would wipe a computed optical flow.
        if (!run_once) {
            framesLoaded = preparedFrames;
            InitializeMarkerRelated();
            run_once = true;
        }
        ImGui::Text("Frames already loaded & prepared in stage-2.");
    } else if (ImGui::CollapsingHeader("Load Frames", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::PushItemWidth(third);
        ImGui::SliderInt("Desired #frames", &desiredFrames, 1, frameNum, "%d frames");
        if (ImGui::Button("Prepare all frames")) {
            // A failed read leaves the frames held before; nothing is fitted then.
            if (LoadSubsequentFrames()) {
                // Sizes the records after the frames are in: 10 desired frames give 10 records and
                // 9 flow matrices, one for each consecutive pair. Later records that still fit the
                // frame-0 marker count are kept.
                InitializeMarkerRelated();
                ComputeBsplineForAllFrames();
            }
            logger().debug("   <button> Prepare all frames");
        }
        PanelTooltip(showTooltip,
                     "Load desired number of frames and prepare them for optimization. This may take some time.");
        if (ImGui::TreeNode("Advanced loading")) {
            if (ImGui::Button("Load subsequent frames")) {
                // The advanced buttons run the loading and the fitting singly and do not touch the
                // marker records. RunOpticalFlow and OptimizeAllFrames call EnsureMarkerRelated,
                // which re-creates them if their number does not match the loaded frames.
                LoadSubsequentFrames();
                logger().debug("   <button> Load subsequent frames");
            }
            if (ImGui::Button("Compute B-spline for all")) {
                // OptimizeAllFrames refuses to start unless every loaded frame after frame 0 has a
                // fitted model.
                ComputeBsplineForAllFrames();
                logger().debug("   <button> Compute B-spline for all");
            }
            ImGui::TreePop();
            ImGui::Separator();
        }
        ImGui::PopItemWidth();
    }

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Optical Flow", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::PushItemWidth(third);
        // A changed parameter clears the status, since "Done" would refer to the old value; the
        // flow already computed stays in use until the next run. RunOpticalFlow refuses an alpha
        // of 0 or one that is not finite.
        if (ImGui::InputDouble("alpha", &opticalFlowAlpha, 0.0, 0.0, "%.2f")) opticalFlowStr.clear();
        PanelTooltip(showTooltip,
                     "Weighting factor in Horn Schunck optical flow. The square of this value will be used in the "
                     "energy function.\nLarger weighting factor will make the flow field smoother.");
        if (ImGui::SliderInt("iteration", &opticalFlowIter, 1, 200, "%d")) opticalFlowStr.clear();
        PanelTooltip(showTooltip,
                     "The number of iterations used when solving optical flow.\nA large number will make optical "
                     "flow correction more accurate.\nA small number will make the computation faster.");
        if (ImGui::Button("Start Optical Flow")) {
            try {
                // A refusal and an exception both show "Failed". Catching the exception here lets
                // the panel reach its matching PopItemWidth. The flow is stored pair by pair, so
                // if frame pair 3 throws, the new results of the pairs before it remain.
                opticalFlowStr = RunOpticalFlow() ? "Done" : "Failed";
            } catch (const std::exception&) {
                const char* text = "   <button> [Optical Flow] Fatal error encountered.";
                logger().error("{}", text);
                std::cerr << text << std::endl;
                opticalFlowStr = "Failed";
            }
            logger().debug("   <button> Start Optical Flow");
        }
        PanelTooltip(showTooltip,
                     "Run optical flow. This may take some time.\nNote optical flow is **optional**. It makes the "
                     "pipeline more stable, but it is OK to proceed without optical flow if the displacement is "
                     "small.");
        ImGui::SameLine();
        ImGui::Text("%s", opticalFlowStr.c_str());
        ImGui::PopItemWidth();
    }

    ImGui::Separator();
    if (ImGui::TreeNode("Advanced visualization    ")) {
        ImGui::PushItemWidth(third);
        ImGui::Checkbox("Show background image", &showBackgroundImage);
        ImGui::Checkbox("Show marker centers", &showMarkerCenters);
        ImGui::Checkbox("Show mesh", &showMarkerMesh);
        ImGui::SliderInt("Point Size", &pointSize, 1, 30, "%d");
        ImGui::SliderFloat("Line width", &lineWidth, 1.0f, 16.0f, "%.3f");
        ImGui::PopItemWidth();
        ImGui::TreePop();
        ImGui::Separator();
    }
    ImGui::Separator();
    RenderMarkerDragGUI();
}

}  // namespace veltrim
