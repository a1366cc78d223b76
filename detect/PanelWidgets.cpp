/*
 * Passes the text through "%s", so percent signs in it print literally.
 */
#include "detect/PanelWidgets.h"

#include <imgui.h>

namespace veltrim {

void PanelTooltip(bool show, const char* text) {
    if (show && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", text);
}

}  // namespace veltrim
