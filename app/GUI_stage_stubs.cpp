// Stand-ins for the stage panels and mouse targets that other subsystems provide. Each subsystem
// deletes its stubs here when its own definitions land.
#include "app/GUI.h"

namespace veltrim {

// track/ (stages 6 and 7, marker dragging)
void GUI::DrawStage6() {}
void GUI::MarkerDragReset() {
    moveMarkers = false;
    markerHovered = false;
    markerDragging = false;
    markerDragHitIndex = -1;
}
void GUI::MarkerDragSelect() {}
void GUI::MarkerDragSetNewLoc() {}
void GUI::MouseSelectMarker(const Eigen::Vector2f& /*mouse*/) {}

}  // namespace veltrim
