/*
 * Runs the first stage of the interface, where the user describes the TIFF stack, chooses a crop
 * and reloads the first frame. Mouse events are turned into points on the image plane and then
 * into crop rows and columns, kept in cropArea[0]. The panel edits that same crop and the layout
 * counts, and Apply passes them to the reader. A successful reload replaces the image, its size
 * and the preview texture, which later stages build on. Plane y grows upwards while rows grow
 * downwards, so conversions between them go through imgRows.
 */
#include "app/GUI.h"
#include "app/Logger.h"
#include "image/ReleaseLater.h"
#include "image/TiffReader.h"
#include "platform/viewer/unproject_onto_mesh.h"

#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <exception>
#include <iostream>
#include <string>

namespace veltrim {

namespace {

const char* const kApplyFatal =
    "   <button> [Apply] Fatal error when trying to re-load the image. This is often due to wrong metadata like "
    "incorrect number of channels or slices.";

// Halves go away from zero: 2.5 gives 3.
int Round(float v) { return static_cast<int>(std::lround(v)); }

}  // namespace

// Row k of the two matrices is one edge. The corners go round the rectangle, so each edge ends
// where the next begins and the fourth closes the loop. The line width is set on the whole of
// layer 0, not just on these edges.
void GUI::DrawRect(double x0, double y0, double x1, double y1, const Eigen::MatrixXd& color) {
    Eigen::MatrixXd from(4, 3), to(4, 3);
    from << x0, y0, 0.1, x0, y1, 0.1, x1, y1, 0.1, x1, y0, 0.1;
    to << x0, y1, 0.1, x1, y1, 0.1, x1, y0, 0.1, x0, y0, 0.1;
    viewer::ViewerData& mainLayer = viewer.data(0);
    mainLayer.line_width = lineWidth;
    mainLayer.add_edges(from, to, color);
}

void GUI::CropImage(const Eigen::Vector2f& mouse, MOUSE_TYPE type, crop_t& crop) {
    const viewer::ViewerCore& core = viewer.core();
    // Flips y to count from the other end of the viewport: with a height of 800, a mouse y of 100
    // becomes 700.
    const Eigen::Vector2f pos(mouse.x(), core.viewport(3) - mouse.y());
    int fid = -1;
    Eigen::Vector3f bc = Eigen::Vector3f::Zero();
    // A miss is passed on as fid -1, because CropImageHit must still see button events that happen
    // off the image.
    if (!viewer::unproject_onto_mesh(pos, core.view, core.proj, core.viewport, imagePlaneV, imagePlaneF, fid, bc))
        fid = -1;
    CropImageHit(fid, bc, type, crop);
}

// Follows one drag: down stores the start, move updates curLoc, up turns the two into crop bounds
// and leaves mouse crop mode. Off the plane, a release still ends the mode but keeps the bounds as
// they were, and a move does nothing.
void GUI::CropImageHit(int fid, const Eigen::Vector3f& bc, MOUSE_TYPE type, crop_t& crop) {
    bool hit = fid >= 0 && fid < imagePlaneF.rows();
    // Checks the three vertex indices as well as the face, since both are used below to index the
    // plane's matrices.
    for (int j = 0; hit && j < 3; ++j) hit = imagePlaneF(fid, j) >= 0 && imagePlaneF(fid, j) < imagePlaneV.rows();
    if (!hit) {
        if (type == MOUSE_DOWN) {
            logger().debug("Mouse down: no hit");
            crop.mouseDown = true;
        } else if (type == MOUSE_UP) {
            logger().debug("Mouse up:   no hit");
            crop.mouseCrop = crop.mouseDown = false;
        }
        return;
    }
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    // The barycentric weights blend the triangle's corners into the hit point; weights 0.5, 0.5
    // and 0 give the middle of the first edge.
    for (int j = 0; j < 3; ++j) p += static_cast<double>(bc(j)) * imagePlaneV.row(imagePlaneF(fid, j)).transpose();
    const float loc[3] = {static_cast<float>(p.x()), static_cast<float>(p.y()), static_cast<float>(p.z())};

    switch (type) {
        case MOUSE_MOVE:
            std::copy(loc, loc + 3, crop.curLoc);
            break;
        case MOUSE_DOWN:
            logger().debug("Mouse down: fid = {} | bc = {:.2f} x {:.2f} x {:.2f} | loc = {:.2f} x {:.2f} x {:.2f}", fid,
                           bc(0), bc(1), bc(2), loc[0], loc[1], loc[2]);
            crop.mouseDown = true;
            std::copy(loc, loc + 3, crop.downLoc);
            // Starting curLoc at the press point means that a click without a move gives an empty
            // area, which the release rejects, and not one reaching to an older position.
            std::copy(loc, loc + 3, crop.curLoc);
            break;
        case MOUSE_UP: {
            logger().debug("Mouse up:   fid = {} | bc = {:.2f} x {:.2f} x {:.2f} | loc = {:.2f} x {:.2f} x {:.2f}", fid,
                           bc(0), bc(1), bc(2), loc[0], loc[1], loc[2]);
            crop.mouseCrop = crop.mouseDown = false;
            // The end corner is curLoc, the last position stored by a press or move; the release
            // position itself is only logged.
            int c0 = Round(crop.downLoc[0]), c1 = Round(crop.curLoc[0]);
            // With 512 rows, y = 500 is row 12, and y = 0 gives 512, which the clamp below brings
            // to 511.
            int r0 = imgRows - Round(crop.downLoc[1]), r1 = imgRows - Round(crop.curLoc[1]);
            // The quad's far edges round to imgCols and imgRows: keep the bounds on the last column and row.
            if (imgCols > 0) {
                c0 = std::clamp(c0, 0, imgCols - 1);
                c1 = std::clamp(c1, 0, imgCols - 1);
            }
            if (imgRows > 0) {
                r0 = std::clamp(r0, 0, imgRows - 1);
                r1 = std::clamp(r1, 0, imgRows - 1);
            }
            // Corners already in order, top left to bottom right, are kept as they are. A drag
            // from column 300, row 200 to column 100, row 50 has both reversed and is swapped.
            // Anything else, such as a drag up and to the right or one with no width or height,
            // falls to the reset.
            if (c0 < c1 && r0 < r1) {
            } else if (c0 > c1 && r0 > r1) {
                std::swap(c0, c1);
                std::swap(r0, r1);
            } else {
                // -1 in the bounds means no crop, so the outline then goes round the whole image.
                c0 = c1 = r0 = r1 = -1;
                logger().info("Mouse up invalid: has been reset to -1");
            }
            crop.r0 = r0;
            crop.c0 = c0;
            crop.r1 = r1;
            crop.c1 = c1;
            break;
        }
    }
}

// Opens the depth range to all layerPerImg slices and unsets the crop. The layout counts keep
// their values and the loaded image is not touched; the reset bounds reach the reader with the
// next Apply.
void GUI::ResetStage1() {
    layerBegin = 0;
    layerEnd = layerPerImg - 1;
    resolutionX = resolutionY = resolutionZ = 0;
    crop_t& crop = cropArea[0];
    crop.r0 = crop.c0 = crop.r1 = crop.c1 = -1;
    crop.showCropArea = true;
    logger().debug("   <button> Reset");
}

// The later frames are read with this layout: one that does not add up to the stack's pages
// (wrong slices, channels or frames) reads the wrong pages into every frame after frame 0.
void GUI::CheckStage1Layout() {
    const long long pages = CountTifPages(imagePath);
    // 40 slices, 2 channels and 10 frames make 800 pages; a stack of 400 would bring the warning.
    // A mismatch only warns, as frame 0 has been read by then and Apply still counts as done. A
    // negative page count gives nothing to compare with and is passed over.
    const long long layout = static_cast<long long>(layerPerImg) * channelPerSlice * frameNum;
    if (pages < 0 || layout == pages) return;
    stage1LayoutWarning = fmt::format("Layout of {} pages, the stack has {}: see log", layout, pages);
    logger().warn("Stage 1 layout: {} slices x {} channels x {} frames = {} pages, but {} holds {} pages. Check "
                  "\"Layers Per Image\", \"Channels Per Slice\" and \"Frames\".",
                  layerPerImg, channelPerSlice, frameNum, layout, imagePath, pages);
}

bool GUI::ApplyStage1() {
    // Drops the warning of an earlier Apply, which the panel would otherwise go on showing.
    stage1LayoutWarning.clear();
    logger().info("Re-load image {}", imagePath);
    bool ok = false;
    try {
        const crop_t& crop = cropArea[0];
        // The frame is read into a local and checked before imgData changes, so a failed read or a
        // short stack leaves the earlier image in place.
        image_t frame;
        if (!ReadTifFirstFrame(imagePath, layerPerImg, channelPerSlice, frame, crop.r0, crop.c0, crop.r1, crop.c1,
                               channelToLoad)) {
            logger().error("Error open tiff image (reload)");
            std::cerr << "Error open tiff image (reload)" << std::endl;
        } else if (static_cast<int>(frame.size()) < layerPerImg) {
            // The stack ended inside frame 0: later stages index layerPerImg slices.
            const std::string msg = fmt::format(
                "Error open tiff image (reload): frame 0 holds {} slices, \"Layers Per Image\" is {}", frame.size(),
                layerPerImg);
            logger().error("{}", msg);
            std::cerr << msg << std::endl;
        } else {
            if (imgData.empty()) imgData.resize(1);
            ReleaseLater(std::move(imgData[0]));
            imgData[0] = std::move(frame);
            // The size is taken from the slice as read and so follows the crop. Slice 0 exists
            // because the frame has at least layerPerImg slices, a count the inputs keep at 1 or
            // more.
            imgRows = static_cast<int>(imgData[0][0].rows());
            imgCols = static_cast<int>(imgData[0][0].cols());
            framesLoaded = 1;
            desiredFrames = frameNum;
            sliceToShow = layerBegin;
            // NormalizeImage overwrites its argument, so the preview is made from a copy and
            // imgData keeps the values as read.
            image_t shown = imgData[0];
            NormalizeImage(shown, previewQuantileValue);
            if (compressedImgTexture.empty()) compressedImgTexture.resize(1);
            if (textureMode == 0) ComputeCompressedTextureMax(shown, 0);
            if (textureMode == 1) ComputeCompressedTextureAvg(shown, 0);
            ReleaseLater(std::move(shown));
            // Only the outline is hidden. The bounds stay set, so another Apply passes the same
            // crop to the reader.
            cropArea[0].showCropArea = false;
            stage1Done = true;
            ok = true;
            logger().info("Image reloaded");
            // Comes after the success flags because its result does not decide whether Apply
            // succeeded.
            CheckStage1Layout();
        }
    } catch (const std::exception&) {
        logger().error("{}", kApplyFatal);
        std::cerr << kApplyFatal << std::endl;
        ok = false;
    }
    logger().debug("   <button> Apply");
    return ok;
}

// Draws the panel anew on each call, as ImGui requires, and acts on a widget in the same call that
// reports its change. The crop outlines are added first, then the sections from top to bottom.
void GUI::DrawStage1() {
    // Static, because the result texts and the override tick must outlast a single drawing pass.
    static std::string loadMaskStr;
    static std::string applyStr;
    static bool overrideMaskCheck = false;

    const Eigen::RowVector3d red(0.77, 0.28, 0.24);
    crop_t& crop = cropArea[0];
    // During a drag, max and min keep the far corner from going left of or above the start point.
    if (crop.mouseCrop && crop.mouseDown)
        DrawRect(crop.downLoc[0], crop.downLoc[1], std::max(crop.curLoc[0], crop.downLoc[0]),
                 std::min(crop.curLoc[1], crop.downLoc[1]), red);
    // Unset bounds are drawn at the image's edges. With 512 rows, r0 = 12 gives y = 500 and r0 =
    // -1 gives y = 512.
    if (crop.showCropArea && framesLoaded > 0)
        DrawRect(static_cast<float>(crop.c0 == -1 ? 0 : crop.c0),
                 static_cast<float>(crop.r0 == -1 ? imgRows : imgRows - crop.r0),
                 static_cast<float>(crop.c1 == -1 ? imgCols : crop.c1),
                 static_cast<float>(crop.r1 == -1 ? 0 : imgRows - crop.r1), red);

    auto tooltip = [this](const char* text) {
        // IsItemHovered refers to the last item submitted, so tooltip has to be called straight
        // after its widget.
        if (showTooltip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
    };
    // Integer inputs stay usable: counts within what an image description may hold (slices and
    // frames 1..999, channels 1..9), the channel below the channel count, the slice range inside the
    // frame, crop bounds -1 (unset) or more.
    auto keepCountsSane = [this] {
        // The order matters, as each later limit uses a value clamped before it. Cutting the
        // layers from 40 to 10 turns the range 12..39 into 9..9: first layerEnd becomes 9, then
        // layerBegin follows. Counts of at least 1 also keep every upper limit at 0 or more, which
        // std::clamp needs.
        layerPerImg = std::clamp(layerPerImg, 1, 999);
        channelPerSlice = std::clamp(channelPerSlice, 1, 9);
        frameNum = std::clamp(frameNum, 1, 999);
        channelToLoad = std::clamp(channelToLoad, 0, channelPerSlice - 1);
        layerEnd = std::clamp(layerEnd, 0, layerPerImg - 1);
        layerBegin = std::clamp(layerBegin, 0, layerEnd);
    };

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Tiff Image Info", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::PushItemWidth(leftPanelWidth / 3.0f);
        if (ImGui::InputInt("Layers Per Image", &layerPerImg, 1, 100)) keepCountsSane();
        tooltip("The number of layers in one frame.\nFor example there can be ten frames, and each frame is consisted "
                "of 40 2D images of size 1024x1024.");
        if (ImGui::InputInt("Channels Per Slice", &channelPerSlice, 1, 100)) keepCountsSane();
        tooltip("The number of channels this image has.\nVeltrim will only use the data from one channel, but this "
                "information is required to properly load the image.");
        if (ImGui::InputInt("Frames", &frameNum, 1, 100)) keepCountsSane();
        tooltip("The number of frames or timestamps");
        if (ImGui::TreeNode("Advanced channel")) {
            if (ImGui::SliderInt("Which channel to load?", &channelToLoad, 0, channelPerSlice - 1, "channel %d",
                                 ImGuiSliderFlags_AlwaysClamp))
                keepCountsSane();
            tooltip("Only the chosen channel will be used");
            ImGui::Separator();
            ImGui::TreePop();
        }
        ImGui::PopItemWidth();
    }

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Depth Crop", ImGuiTreeNodeFlags_DefaultOpen)) {
        // Each slider is bounded by the other's value, so the start cannot pass the end; equal
        // values select one slice.
        ImGui::SliderInt("Slice index start", &layerBegin, 0, layerEnd, "%d", ImGuiSliderFlags_AlwaysClamp);
        ImGui::SliderInt("Slice index end", &layerEnd, layerBegin, layerPerImg - 1, "%d", ImGuiSliderFlags_AlwaysClamp);
    }
    tooltip("Crop the 3D images for all frames in depth.\nOnly slices in this closed interval will be used.");

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Area Crop", ImGuiTreeNodeFlags_DefaultOpen)) {
        // Checkbox returns true only when toggled. The release of the mouse button clears
        // mouseCrop again, so one tick serves one drag.
        if (ImGui::Checkbox("Mouse crop", &crop.mouseCrop)) {
            if (crop.mouseCrop) {
                logger().debug("Mouse crop: activated.");
                crop.showCropArea = true;
            } else {
                logger().debug("Mouse crop: de-activated.");
            }
        }
        tooltip("Use mouse to select an area of interest.\nClick this once and move the mouse to the image. Click and "
                "hold. Drag the mouse to select an area. Release.\nThe area will be highlighted in a red box.");
        if (ImGui::Button("Reset crop area")) {
            crop.r0 = crop.c0 = crop.r1 = crop.c1 = -1;
            logger().debug("   <button> Reset crop area");
        }
        tooltip("Reset the area to be the entire 2D image");
        if (ImGui::TreeNode("Advanced area crop")) {
            ImGui::Checkbox("Show cropped area", &crop.showCropArea);
            ImGui::PushItemWidth(80);
            ImGui::InputInt("R0", &crop.r0, 1, 100);
            ImGui::SameLine();
            ImGui::InputInt("C0", &crop.c0, 1, 100);
            ImGui::InputInt("R1", &crop.r1, 1, 100);
            ImGui::SameLine();
            ImGui::InputInt("C1", &crop.c1, 1, 100);
            // Runs on every pass with the tree open and stops typed values below -1. It sets no
            // upper limit and does not put the corners in order.
            for (int* b : {&crop.r0, &crop.c0, &crop.r1, &crop.c1}) *b = std::max(*b, -1);
            ImGui::SliderFloat("Line width", &lineWidth, 1, 16, "%.3f");
            ImGui::PopItemWidth();
            ImGui::Separator();
            ImGui::TreePop();
        }
    }

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Mask Crop")) {
        ImGui::Checkbox("Override mask check", &overrideMaskCheck);
        tooltip("Override mask value validity check. But the size still has to match the image.");
        // The range 0 to 1 fits PointInMaskArea, which compares this with the local mean divided
        // by the mask's maximum.
        ImGui::SliderFloat("Mask Thres", &maskThres, 0, 1, "%.3f");
        if (ImGui::Button("Load mask TIFF image"))
            loadMaskStr = LoadMaskImage(overrideMaskCheck) ? "success" : "failed: see log";
        tooltip("[Optional] Load a TIFF image as a binary mask of the membrane area.\nThe mask must be of the same "
                "dimension as the background image.");
        ImGui::SameLine();
        ImGui::Text("%s", loadMaskStr.c_str());
    }

    ImGui::Separator();
    if (ImGui::CollapsingHeader("Microscope", ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::PushItemWidth(leftPanelWidth / 3.0f);
        ImGui::InputDouble("Resolution X (um)", &resolutionX, 0, 1000, "%.4f");
        ImGui::InputDouble("Resolution Y (um)", &resolutionY, 0, 1000, "%.4f");
        ImGui::InputDouble("Resolution Z (um)", &resolutionZ, 0, 1000, "%.4f");
        ImGui::PopItemWidth();
    }
    tooltip("The physical distance of one pixel (in micrometers).\nResolution X is the distance between two rows; "
            "resolution Y is the distance between two columns; resolution Z is the vertical distance between two "
            "z-slices.");

    ImGui::Separator();
    if (ImGui::Button("Reset")) ResetStage1();
    tooltip("Reset all parameters entered in this stage");
    ImGui::SameLine();
    if (ImGui::Button("Apply")) {
        if (imagePath.empty()) {
            logger().error("Error: ImagePath is empty");
            // Ends this pass only: the widgets below return with the next call, and applyStr keeps
            // its former text.
            return;
        }
        applyStr = ApplyStage1() ? "Done" : "Failed";
    }
    tooltip("Preview the image with the parameters in this page.\nThe result will be the image used by upcoming "
            "stages.");
    ImGui::SameLine();
    ImGui::Text("%s", applyStr.c_str());
    // Shown beside a "Done" as well, since a layout mismatch does not make Apply fail, and it
    // stays until the next Apply clears it.
    if (!stage1LayoutWarning.empty())
        ImGui::TextColored(ImVec4(1.f, 0.8f, 0.2f, 1.f), "%s", stage1LayoutWarning.c_str());
}

}  // namespace veltrim
