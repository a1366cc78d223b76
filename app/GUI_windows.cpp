/*
 * Draws three Dear ImGui windows from the state the GUI object holds: the log, the 3D image viewer
 * controls and the property lists. Each window is rebuilt on every call, takes its place again
 * after a resize, leaves early when collapsed, and otherwise lets its widgets write straight into
 * members. In the lists, a row helper opens a tree node, draws value and fields, closes the row
 * and, for clusters and markers, reports an edit so that the matching update method runs.
 */
#include "app/GUI.h"
#include "app/Logger.h"
#include "app/SnapToFixedUp.h"

#include <imgui.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace veltrim {

namespace {

bool InRange(int i, Eigen::Index n) { return i >= 0 && i < n; }

// Most rows a list shows.
constexpr int kMaxListRows = 1000;

namespace PropertyEditorItem {

// Opens row uid of a list: its tree node in the name column; the caller draws the value cell.
bool BeginRow(const char* prefix, int uid) {
    // Every row uses the same tree label id, so uid on the ID stack keeps the open state of one
    // row apart from the others.
    ImGui::PushID(uid);
    ImGui::AlignTextToFramePadding();
    const bool open = ImGui::TreeNode("Object", "%s %u", prefix, static_cast<unsigned>(uid));
    ImGui::NextColumn();
    ImGui::AlignTextToFramePadding();
    return open;
}

// ImGui pushes a tree level only for an open node, so TreePop must be skipped for a closed one. It
// comes before PopID because the stack unwinds in the reverse order of BeginRow.
void EndRow(bool open) {
    if (open) ImGui::TreePop();
    ImGui::PopID();
}

// A bulleted field name in the name column; the value goes into the value column after it.
void FieldName(int id, const std::string& name) {
    ImGui::PushID(id);
    ImGui::AlignTextToFramePadding();
    // NoTreePushOnOpen means this node pushes nothing, so FieldEnd has no TreePop. The id pushed
    // above tells the fields apart, since they all share one label id.
    ImGui::TreeNodeEx("Field", ImGuiTreeNodeFlags_Leaf | ImGuiTreeNodeFlags_NoTreePushOnOpen | ImGuiTreeNodeFlags_Bullet,
                      "%s", name.c_str());
    ImGui::NextColumn();
    ImGui::SetNextItemWidth(-1);
}

void FieldEnd() {
    ImGui::NextColumn();
    ImGui::PopID();
}

void TextField(int id, const std::string& name, const char* fmt, double v) {
    FieldName(id, name);
    ImGui::Text(fmt, v);
    FieldEnd();
}

// Candidate uid: the grid-search start and the fit (read-only).
void AppendPointRecordItem(const char* prefix, int uid, const pointRecord_t& rec) {
    static const std::vector<std::string> itemName = {"Energy", "X", "Y", "Z", "R", "Energy", "X", "Y", "Z", "R", "Iter"};
    const bool open = BeginRow(prefix, uid);
    // The size tests come first so that element (0, 0) is read only when it exists. A zero there
    // counts as not fitted yet and hides the valid or invalid label for the whole list.
    const bool fitted = rec.optimOutput.rows() > 0 && rec.optimOutput.cols() >= 6 && rec.optimOutput(0, 0) != 0;
    if (fitted && uid < static_cast<int>(rec.cylKeep.size()))
        ImGui::TextUnformatted(rec.cylKeep[uid] ? "valid" : "invalid");
    ImGui::NextColumn();
    if (open) {
        // Energy sits in column 4 but is shown first, then columns 0 to 3. The caller's row count
        // guarantees that uid is a row of optimInput and that there are at least five columns.
        TextField(0, itemName[0], "%.4f", rec.optimInput(uid, 4));
        for (int k = 0; k < 4; ++k) TextField(1 + k, itemName[1 + k], "%.3f", rec.optimInput(uid, k));
        ImGui::Separator();
        // The caller checks only optimInput, so the output matrix needs its own row test. The
        // "Iter" value in column 5 is a double, hence the format without decimals.
        if (uid < rec.optimOutput.rows() && rec.optimOutput.cols() >= 6) {
            TextField(5, itemName[5], "%.4f", rec.optimOutput(uid, 4));
            for (int k = 0; k < 4; ++k) TextField(6 + k, itemName[6 + k], "%.3f", rec.optimOutput(uid, k));
            TextField(10, itemName[10], "%.0f", rec.optimOutput(uid, 5));
            ImGui::Separator();
        }
    }
    EndRow(open);
}

// Cluster uid with its keep box; true when the box was toggled.
bool AppendClusterRecordItem(const char* prefix, int uid, clusterRecord_t& rec) {
    static const std::vector<std::string> itemName = {"meanX", "meanY", "meanZ", "meanR", "energy", "size"};
    const bool open = BeginRow(prefix, uid);
    const bool changed = ImGui::Checkbox(rec.clusterKeep(uid) ? " valid" : " invalid", &rec.clusterKeep(uid));
    ImGui::NextColumn();
    if (open) {
        for (int k = 0; k < 4; ++k) TextField(k, itemName[k], "%.3f", rec.clusterLoc(uid, k));
        TextField(4, itemName[4], "%.4f", rec.clusterEnergy(uid));
        FieldName(5, itemName[5]);
        ImGui::Text("%d", rec.clusterSize(uid));
        FieldEnd();
        ImGui::Separator();
    }
    EndRow(open);
    return changed;
}

// Marker uid with editable x, y, z, r; true when one of them changed.
bool AppendMarkerRecordItem(const char* prefix, int uid, markerRecord_t& rec) {
    static const std::vector<std::string> itemName = {"X (row)", "Y (col)", "Z", "R", "energy", "size"};
    const bool open = BeginRow(prefix, uid);
    ImGui::NextColumn();
    bool changed = false;
    if (open) {
        for (int k = 0; k < 4; ++k) {
            FieldName(k, itemName[k]);
            // The operator |= evaluates its right side every time, so all four inputs are drawn
            // even after one has changed. Each edit lands directly in rec.loc; the zero steps
            // leave out the plus and minus buttons.
            changed |= ImGui::InputDouble("##value", &rec.loc(uid, k), 0.0, 0.0, "%.3f");
            FieldEnd();
        }
        TextField(4, itemName[4], "%.4f", rec.energy(uid));
        FieldName(5, itemName[5]);
        ImGui::Text("%d", rec.size(uid));
        FieldEnd();
        ImGui::Separator();
    }
    EndRow(open);
    return changed;
}

}  // namespace PropertyEditorItem

}  // namespace

void GUI::DrawWindowLog() {
    static ImGuiTextBuffer buf;

    const float W = static_cast<float>(windowWidth), H = static_cast<float>(windowHeight);
    if (windowResized) {
        // These calls act on the next Begin, so they must precede it. With W = 1600, side panels
        // of 300 and 400, H = 900 and a log height of 200, the window starts at (300, 700) and is
        // 900 wide.
        ImGui::SetNextWindowPos(ImVec2(static_cast<float>(leftPanelWidth), H - logWindowHeight), ImGuiCond_Always);
        ImGui::SetNextWindowSize(
            ImVec2(W - static_cast<float>(leftPanelWidth + rightPanelWidth), static_cast<float>(logWindowHeight)),
            ImGuiCond_Always);
    }
    // End is required even when Begin returns false. A collapsed window returns before logStream
    // is read, so the text waits there until the window is opened again.
    if (!ImGui::Begin("Log", &showLogWindow)) {
        ImGui::End();
        return;
    }
    ImGui::Separator();
    // Both scroll bars always: a bar that comes and goes with the widest line in view moves the text
    // by a line, frame after frame.
    ImGui::BeginChild("scrolling", ImVec2(0, 0), false,
                      ImGuiWindowFlags_HorizontalScrollbar | ImGuiWindowFlags_AlwaysHorizontalScrollbar |
                          ImGuiWindowFlags_AlwaysVerticalScrollbar);

    std::string text;
    {
        // The logging thread appends to logStream under this lock.
        std::unique_lock<std::mutex> lock;
        // Without a stream sink there is no mutex to take, and lock stays empty. The block ends
        // before drawing, so the logging thread waits only while the text is copied and removed.
        if (Logger::streamSink_) lock = std::unique_lock<std::mutex>(Logger::streamSink_->mutex());
        text = logStream.str();
        logStream.str("");
        logStream.clear();
    }
    buf.append(text.c_str(), text.c_str() + text.size());
    ImGui::TextUnformatted(buf.begin(), buf.end());
    // Follows new lines only when the view is already at the bottom, so a user who scrolled up
    // keeps the place. It must come after the text, because it scrolls to the current cursor
    // position.
    if (ImGui::GetScrollY() >= ImGui::GetScrollMaxY()) ImGui::SetScrollHereY(1.0f);

    ImGui::EndChild();
    ImGui::End();
}

void GUI::DrawWindow3DImageViewer() {
    static Eigen::Quaternionf trackball_angle = Eigen::Quaternionf::Identity();
    static bool orthographic = true;

    // IsItemHovered refers to the last item drawn, so call this directly after the widget it
    // explains.
    const auto tooltip = [this](const char* text) {
        if (showTooltip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
    };

    const float W = static_cast<float>(windowWidth), H = static_cast<float>(windowHeight);
    if (windowResized) {
        ImGui::SetNextWindowPos(ImVec2(W - rightPanelWidth, H - imageViewerHeight), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImVec2(static_cast<float>(rightPanelWidth), static_cast<float>(imageViewerHeight)),
                                 ImGuiCond_Always);
    }
    if (!ImGui::Begin("3D Image Viewer", &show3DImageViewer)) {
        ImGui::End();
        return;
    }
    // Without this return the frame slider below would get a range of 0 to -1.
    if (framesLoaded < 1) {
        ImGui::TextUnformatted("No 3D image registered.");
        ImGui::End();
        return;
    }
    const float halfWidth = static_cast<float>(rightPanelWidth) * 0.5f;

    if (analysisInputPath.empty()) {
        static const char* const viewerTypes[] = {"Compressed", "Z-Slice"};
        ImGui::SetNextItemWidth(halfWidth);
        ImGui::Combo("3D Image Viewer Type", &imgViewerType, viewerTypes, 2);
    }
    ImGui::Separator();
    // AlwaysClamp also limits typed values, so frameToShow stays within the loaded frames: with 5
    // loaded, a typed 9 becomes 4.
    ImGui::SliderInt("Frame", &frameToShow, 0, framesLoaded - 1, "%d", ImGuiSliderFlags_AlwaysClamp);
    if (imgViewerType == 1)
        ImGui::SliderInt("Slice", &sliceToShow, layerBegin, layerEnd, "%d", ImGuiSliderFlags_AlwaysClamp);

    if (framesLoaded >= 2) {
        ImGui::Separator();
        if (ImGui::TreeNode("Advanced multi-frame marker visualization")) {
            ImGui::Checkbox("Manual override", &markerManualOverride);
            if (ImGui::Checkbox("Show all markers", &showAllMarkers)) {
                // Ticking sets every flag; unticking clears them and leaves the shown frame. With
                // 4 frames and frameToShow = 2, only flag 2 remains on.
                markerPointStatus.setConstant(showAllMarkers);
                if (!showAllMarkers && InRange(frameToShow, markerPointStatus.size()))
                    markerPointStatus(frameToShow) = true;
            }
            for (Eigen::Index i = 0; i < markerPointStatus.size(); ++i) {
                bool on = markerPointStatus(i);
                if (ImGui::Checkbox(("Frame " + std::to_string(i)).c_str(), &on)) markerPointStatus(i) = on;
            }
            ImGui::Separator();
            ImGui::TreePop();
        }
        ImGui::Separator();
        if (ImGui::TreeNode("Advanced optical flow visualization")) {
            ImGui::Checkbox("Show optical flow", &showOpticalFlow);
            ImGui::Separator();
            ImGui::TreePop();
        }
    }

    ImGui::Separator();
    ImGui::Text("Image path = %s", imagePath.c_str());
    ImGui::Text("Current loaded frames = %d", framesLoaded);
    ImGui::Text("Using slices (top-down index) %d to %d", layerBegin, layerEnd);
    ImGui::Text("layers per image = %d", layerPerImg);
    ImGui::Text("channels per slice = %d", channelPerSlice);
    ImGui::Text("Rows = %d  Cols = %d", imgRows, imgCols);

    ImGui::Separator();
    viewer::ViewerCore& core = viewer.core();
    static const char* const cameraTypes[] = {"Trackball", "Two Axes", "2D Mode"};
    int rotationType = static_cast<int>(core.rotation_type);
    ImGui::SetNextItemWidth(halfWidth);
    // Picking the current entry again must do nothing: in 2D mode it would otherwise overwrite the
    // saved view with the flat one.
    if (ImGui::Combo("Camera Type", &rotationType, cameraTypes, 3) && rotationType != core.rotation_type) {
        const auto picked = static_cast<viewer::ViewerCore::RotationType>(rotationType);
        if (picked == viewer::ViewerCore::ROTATION_TYPE_NO_ROTATION) {
            // The view is saved before the identity rotation and the orthographic projection
            // replace it, so that leaving 2D mode can bring it back.
            trackball_angle = core.trackball_angle;
            orthographic = core.orthographic;
            core.trackball_angle = Eigen::Quaternionf::Identity();
            core.orthographic = true;
        } else if (core.rotation_type == viewer::ViewerCore::ROTATION_TYPE_NO_ROTATION) {
            core.trackball_angle = trackball_angle;
            core.orthographic = orthographic;
        }
        // Runs after the restore, so going from 2D mode to two axes snaps the saved rotation and
        // not the identity.
        if (picked == viewer::ViewerCore::ROTATION_TYPE_TWO_AXIS_VALUATOR_FIXED_UP)
            core.trackball_angle = SnapToFixedUp(core.trackball_angle);
        // Comes last because the branches above compare against the old core.rotation_type.
        core.set_rotation_type(picked);
    }
    ImGui::Checkbox("Orthographic projection", &core.orthographic);
    if (stage >= 6) {
        ImGui::Checkbox("Show marker index", &showMarkerIndex);
        tooltip("Show marker index registered in property editor window");
    }
    ImGui::Checkbox("Show axis points", &showAxisDots);
    tooltip("Three array of points indicating the X, Y and Z axis");

    if (ImGui::TreeNode("Advanced viewer")) {
        ImGui::PushItemWidth(static_cast<float>(rightPanelWidth) / 3.f);
        static const char* const textureModes[] = {"Max", "Mean"};
        // Combo writes textureMode at once, so the old value is kept to avoid recomputing every
        // loaded frame when the same entry is picked.
        const int previousMode = textureMode;
        if (ImGui::Combo("Compress (flatten) method", &textureMode, textureModes, 2) && textureMode != previousMode)
            ComputeCompressedTextureForAllLoadedFrames();
        ImGui::SliderFloat("Darken factor", textureMode == 0 ? &darkenFactorMax : &darkenFactorMean, 1.f, 3.f,
                           "%.3f", ImGuiSliderFlags_AlwaysClamp);
        ImGui::Checkbox("Show ref points", &showReferenceDots);
        tooltip("Three green points sketching the size of the image");
        ImGui::PopItemWidth();
        ImGui::Separator();
        ImGui::TreePop();
    }
    ImGui::End();
}

void GUI::DrawWindowPropertyEditor() {
    static bool first_reach_here = false;

    const float W = static_cast<float>(windowWidth), H = static_cast<float>(windowHeight);
    // The flag starts false and turns true once the window has been placed, so the first draw sets
    // position and size even without a resize.
    if (windowResized || !first_reach_here) {
        const float top = static_cast<float>(mainMenuHeight);
        ImGui::SetNextWindowPos(ImVec2(W - rightPanelWidth, top), ImGuiCond_Always);
        ImGui::SetNextWindowSize(ImVec2(static_cast<float>(rightPanelWidth), H - imageViewerHeight - top),
                                 ImGuiCond_Always);
        first_reach_here = true;
    }
    if (!ImGui::Begin("Property Editor", &showPropertyEditor)) {
        ImGui::End();
        return;
    }
    static const char* const listTypes[] = {"Grid Search & Opt", "Clusters", "Markers"};
    ImGui::SetNextItemWidth(static_cast<float>(rightPanelWidth) * 0.5f);
    ImGui::Combo("Property List Type", &propertyListType, listTypes, 3);
    ImGui::Separator();
    ImGui::BeginChild("scrolling", ImVec2(0, 0), false, ImGuiWindowFlags_HorizontalScrollbar);

    // Rows that every field of the record holds; a record whose fields disagree shows the common part.
    const char* emptyText = nullptr;
    // A zero count without emptyText draws an empty table. That happens, for example, when the
    // record has too few columns or frameToShow is out of range.
    Eigen::Index count = 0;
    markerRecord_t* markers = nullptr;
    if (propertyListType == 0) {
        const pointRecord_t& r = pointRecord;
        if (r.numOptim == 0) emptyText = "Optimization cylinder list is empty";
        else if (r.optimInput.cols() >= 5) count = std::min<Eigen::Index>(r.numOptim, r.optimInput.rows());
    } else if (propertyListType == 1) {
        const clusterRecord_t& r = clusterRecord;
        if (r.numCluster == 0) emptyText = "Cluster cylinder list is empty";
        else
            count = std::min<Eigen::Index>({r.numCluster, r.clusterKeep.size(), r.clusterLoc.rows(),
                                            r.clusterEnergy.size(), r.clusterSize.size()});
    } else if (propertyListType == 2) {
        if (markerRecord.empty()) {
            emptyText = "Marker cluster list is empty";
        } else if (InRange(frameToShow, static_cast<Eigen::Index>(markerRecord.size()))) {
            markers = &markerRecord[frameToShow];
            if (markers->loc.cols() >= 4)
                count = std::min<Eigen::Index>(
                    {markers->num, markers->loc.rows(), markers->energy.size(), markers->size.size()});
        }
    }
    count = std::max<Eigen::Index>(count, 0);

    if (emptyText) {
        ImGui::TextUnformatted(emptyText);
    } else {
        ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(2, 2));
        ImGui::Columns(2, nullptr, true);
        // The cap bounds the widgets drawn per frame and keeps the cast to int in range: 2500
        // records give 1000 rows, 40 give 40.
        const int shown = static_cast<int>(std::min<Eigen::Index>(count, kMaxListRows));
        for (int i = 0; i < shown; ++i) {
            if (propertyListType == 0) {
                PropertyEditorItem::AppendPointRecordItem("Cylinder", i, pointRecord);
            } else if (propertyListType == 1) {
                if (PropertyEditorItem::AppendClusterRecordItem("Cluster", i, clusterRecord)) UpdateClusterPointLoc();
            } else if (markers) {
                // The row has already written the edit into the record when the update method is
                // called.
                if (PropertyEditorItem::AppendMarkerRecordItem("Marker", i, *markers)) UpdateMarkerPointLocArray();
            }
        }
        ImGui::Columns(1);
        if (count > kMaxListRows - 1) ImGui::Text("Only the first %d items will be displayed", kMaxListRows);
        ImGui::PopStyleVar();
    }
    ImGui::EndChild();
    ImGui::End();
}

}  // namespace veltrim
