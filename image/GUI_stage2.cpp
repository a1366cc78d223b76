// Stage 2 panel: brightness histogram, normalisation threshold and the B-spline fit of frame 0.

#include "app/GUI.h"
#include "app/Logger.h"
#include "image/HistogramPlot.h"
#include "image/Quantile.h"

#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <string>

namespace veltrim {

namespace {

// ImGui's hover test refers to the item submitted last, so this has to be called directly after
// its widget, before SameLine or another item. Passing the text through "%s" keeps a percent sign
// in it from being read as a format.
void Tooltip(bool show, const char* text) {
    if (show && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

// Frame 0 exists and the slice range layerBegin..layerEnd lies inside it; logs why not.
bool Frame0ReadyForQuantile(const GUI& g, const char* action) {
    // The outer vector is tested first, because imgData[0] may only be touched once a frame
    // exists.
    if (g.imgData.empty() || g.imgData[0].empty()) {
        logger().error("{}: no image loaded. Load an image and apply stage 1 first.", action);
        return false;
    }
    const int n = static_cast<int>(g.imgData[0].size());
    // Both ends are inclusive: with 10 slices, 0..9 passes and 0..10 is refused. The pair -1, -1,
    // which QuantileImage takes as the whole volume, is refused here too.
    if (g.layerBegin < 0 || g.layerBegin > g.layerEnd || g.layerEnd >= n) {
        logger().error("{}: slice range {}..{} does not lie inside frame 0 ({} slices). Fix the depth crop in stage 1.",
                       action, g.layerBegin, g.layerEnd, n);
        return false;
    }
    return true;
}

// Slot 0 is created on first use, before either projection writes to it. A textureMode other than
// 0 or 1 leaves the existing texture as it is.
void ComputeTexture0(GUI& g, const image_t& frame) {
    if (g.compressedImgTexture.empty()) g.compressedImgTexture.resize(1);
    if (g.textureMode == 0)
        g.ComputeCompressedTextureMax(frame, 0);
    else if (g.textureMode == 1)
        g.ComputeCompressedTextureAvg(frame, 0);
}

}  // namespace

// Makes two passes over the cropped slices: the first finds the value range, the second counts
// voxels into equal bins. The slice range is clamped to the frame here, since this runs on
// entering the stage without the check in Frame0ReadyForQuantile.
void GUI::ComputeImgHist(const image_t& frame) {
    double M = DBL_MIN, m = DBL_MAX;
    const int z0 = std::max(layerBegin, 0);
    const int z1 = std::min(layerEnd, static_cast<int>(frame.size()) - 1);
    for (int z = z0; z <= z1; ++z) {
        const Eigen::MatrixXd& s = frame[static_cast<std::size_t>(z)];
        // Eigen's maxCoeff and minCoeff need at least one coefficient, so empty slices are passed
        // over.
        if (s.size() == 0) continue;
        M = std::max(M, s.maxCoeff());
        m = std::min(m, s.minCoeff());
    }
    const int bins = std::max(histBinNum, 0);
    imgHist.hist = Eigen::MatrixXf::Zero(bins, 1);
    // The margin gives a constant image a range of non-zero width: if every voxel is 5, the axis
    // runs from 4.9999 to 5.0001. It also keeps the largest value inside the last bin: for values
    // 0 to 10 and 100 bins, w is 0.100002 and 10 falls at 99.999, hence bin 99.
    imgHist.minValue = m - 1e-4;
    imgHist.maxValue = M + 1e-4;
    // Leaves before the division by bins; the histogram is then empty but its range is set.
    if (bins == 0) return;
    const double w = (imgHist.maxValue - imgHist.minValue) / bins;
    for (int z = z0; z <= z1; ++z) {
        const Eigen::MatrixXd& s = frame[static_cast<std::size_t>(z)];
        for (Eigen::Index k = 0; k < s.size(); ++k) {
            const double v = s.data()[k];
            // A NaN would pass through floor and clamp unchanged, and converting it to an index is
            // undefined.
            if (std::isnan(v)) continue;
            const double b = std::floor((v - imgHist.minValue) / w);
            // Clamping happens while the bin is still a double, so rounding at either edge cannot
            // produce an index outside the histogram.
            imgHist.hist(static_cast<Eigen::Index>(std::clamp(b, 0.0, bins - 1.0)), 0) += 1.0f;
        }
    }
}

// Normalises a copy, so each slider move starts again from the stored intensities and trials do
// not build on one another. Only thres and the texture keep the result.
void GUI::PreviewNormalizedTexture() {
    if (!Frame0ReadyForQuantile(*this, "Normalization preview")) return;
    thres = static_cast<float>(QuantileImage(imgData[0], normalizeQuantile, layerBegin, layerEnd));
    image_t copy = imgData[0];
    NormalizeImage(copy, thres);
    logger().info("Slider trial: normalizeQuantile =  {:.4f}  thres =  {:.4f}", normalizeQuantile, thres);
    ComputeTexture0(*this, copy);
}

// Unlike the preview, this normalises imgData[0] in place, so later readers of frame 0 see the new
// intensities even when the fit then fails. The quantile must be taken before that step, and the
// fit must come after it.
bool GUI::ComputeFirstFrameBspline(double xratio, double yratio, double zratio) {
    if (!Frame0ReadyForQuantile(*this, "Compute B-spline")) return false;
    thres = static_cast<float>(QuantileImage(imgData[0], normalizeQuantile, layerBegin, layerEnd));
    NormalizeImage(imgData[0], thres);
    ComputeTexture0(*this, imgData[0]);
    logger().info("[Finalized] Image normalized with normalizeQuantile =  {:.4f}  thres =  {:.4f}", normalizeQuantile,
                  thres);
    logger().info("Computing Bspine for the first frame");
    if (bsplv.empty()) bsplv.resize(1);
    bsplv[0].SetResolution(resolutionX, resolutionY, resolutionZ);
    // SetBsplineSolverTol can reach only a model that already exists; this assignment covers a
    // tolerance chosen while bsplv was still empty.
    bsplv[0].tolerance = bsplineSolverTol;
    // Every fit has degree 2; the degree slider only keeps its value.
    if (!bsplv[0].CalcControlPts(imgData[0], xratio, yratio, zratio, 2)) {
        logger().error("Compute B-spline: the B-spline of the first frame could not be computed.");
        return false;
    }
    // Reached only after a successful fit.
    stage2Done = true;
    return true;
}

// Loading has to succeed before the fit starts; if it fails, the counters and framesPrepared are
// not touched here.
bool GUI::PrepareAllFrames() {
    if (!LoadSubsequentFrames()) {
        logger().error("Prepare all frames: the frames could not be loaded; nothing was prepared.");
        return false;
    }
    const bool fitted = ComputeBsplineForAllFrames();
    // The count is saved before it is reset: after loading 5 frames, preparedFrames is 5 and
    // framesLoaded is 1. This happens whether or not the fit worked, so framesPrepared is what
    // tells success.
    preparedFrames = framesLoaded;
    framesLoaded = 1;
    framesPrepared = fitted;
    if (!fitted) logger().error("Prepare all frames: a B-spline could not be computed; the frames are not prepared.");
    return fitted;
}

bool GUI::SetBsplineSolverTol(double tol) {
    // Written as a negated comparison so that NaN, for which every comparison is false, is refused
    // along with zero and negatives. A refused value leaves the old tolerance in force.
    if (!(tol > 0.0) || !std::isfinite(tol)) return false;
    bsplineSolverTol = tol;
    if (!bsplv.empty()) bsplv[0].tolerance = tol;
    return true;
}

// Runs once per UI frame; the statics carry the panel's state from one frame to the next.
void GUI::DrawStage2() {
    static std::string bsplineStr;
    static bool updateNormalizedTexture = false;
    static float bsp_xratio = 0.7f, bsp_yratio = 0.7f, bsp_zratio = 0.7f;
    static bool tolRefused = false;

    // One-shot work on entering the stage. The histogram is built here and not on every frame, so
    // moving the slider shifts the threshold line but not the bars.
    if (stage2Entered) {
        cropArea[0].showCropArea = false;
        if (!imgData.empty()) ComputeImgHist(imgData[0]);
        updateNormalizedTexture = true;
        bsplineStr = "";
        stage2Entered = false;
    }

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Preprocess", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::Text("Histogram of pixel brightness");
        PlotHistogramWithThreshold(imgHist, thres);
        ImGui::PushItemWidth(leftPanelWidth * 0.75f);
        ImGui::Text("Outlier brightness threshold (in quantile)");
        const bool moved = ImGui::SliderFloat("##normalizeQuantile", &normalizeQuantile, 0.95f, 0.999f, "%.3f");
        if (moved || updateNormalizedTexture) {
            // Cleared before the call, so a preview that fails logs its error once and not on
            // every frame. While the header is collapsed the request stays pending.
            updateNormalizedTexture = false;
            PreviewNormalizedTexture();
        }
        Tooltip(showTooltip,
                "Set the pixel brightness threshold. All pixels brighter than this value will be trimmed.\nAn "
                "appropriate value would move the green line at the tail of the histogram, leaving only negligible "
                "bars to its right.");
        ImGui::PopItemWidth();
    }

    ImGui::Separator();
    if (ImGui::CollapsingHeader("B-spline Config", ImGuiTreeNodeFlags_DefaultOpen)) {
        if (ImGui::TreeNode("Advanced B-spline")) {
            ImGui::SliderInt("B-spline degree", &bsplineDegree, 2, 3, "Degree %d");
            // Typed values take effect as they are typed; zero, negative and non-numbers are refused.
            double typed = bsplineSolverTol;
            if (ImGui::InputDouble("B-spline solver tolerance", &typed, 0.0, 0.0, "%.2E"))
                tolRefused = !SetBsplineSolverTol(typed);
            // The warning waits until editing ends, and only the last verdict counts: typing 0.001
            // passes through a refused 0, but the final value is accepted and nothing is logged.
            if (ImGui::IsItemDeactivatedAfterEdit() && tolRefused) {
                logger().warn("B-spline solver tolerance must be a positive number; kept {:.2E}.", bsplineSolverTol);
                tolRefused = false;
            }
            ImGui::SliderFloat("X ratio", &bsp_xratio, 0.2f, 1.0f, "%.2f");
            ImGui::SliderFloat("Y ratio", &bsp_yratio, 0.2f, 1.0f, "%.2f");
            ImGui::SliderFloat("Z ratio", &bsp_zratio, 0.2f, 1.0f, "%.2f");
            ImGui::Separator();
            ImGui::TreePop();
        }
        if (ImGui::Button("Compute B-spline")) {
            // The fit runs inside this UI frame, so the panel does not redraw until it returns.
            // The text then stays until the stage is entered again.
            bsplineStr = ComputeFirstFrameBspline(bsp_xratio, bsp_yratio, bsp_zratio) ? "Done" : "Failed";
            logger().debug("   <button> Compute B-spline");
        }
        Tooltip(showTooltip,
                "Compute B-spline control points for the first frame. This may take some time.\nNote: If the "
                "brightness threshold changes, the B-spline must be re-computed.");
        ImGui::SameLine();
        ImGui::Text("%s", bsplineStr.c_str());
    }

    ImGui::Separator();
    // This return skips the rest of the function when the section is collapsed, so anything that
    // must be drawn regardless belongs above it.
    if (!ImGui::CollapsingHeader("Load All Frames", ImGuiTreeNodeFlags_DefaultOpen)) return;
    ImGui::PushItemWidth(ImGui::GetWindowWidth() / 3.0f);
    ImGui::SliderInt("Desired #frames", &desiredFrames, 1, frameNum, "%d frames");
    if (ImGui::Button("Prepare all frames")) {
        PrepareAllFrames();
        logger().debug("   <button> Prepare all frames");
    }
    Tooltip(showTooltip,
            "[Optional] Load desired number of frames and prepare them for optimization. This may take some "
            "time.\nThis is optional as it can be postponed to stage-7.");
    ImGui::PopItemWidth();
}

}  // namespace veltrim
