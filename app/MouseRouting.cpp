/*
 * Turns the current mode flags into a MouseRoute that says who gets the event; nothing is acted on
 * here. Press and move stop at the first active rectangle, while release looks at both.
 */
#include "app/MouseRouting.h"

namespace veltrim {

namespace {

// The first rectangle in mouse mode takes the event.
bool RouteToCrop(const std::array<crop_t, 2>& crops, MouseRoute& r) {
    for (int i = 0; i < 2; ++i) {
        if (crops[i].mouseCrop) {
            r.crop[i] = true;
            r.consumed = true;
            return true;
        }
    }
    return false;
}

}  // namespace

MouseRoute RouteMouseDown(const std::array<crop_t, 2>& crops, bool rejectClusterMode, bool moveMarkers,
                          bool markerHovered) {
    MouseRoute r;
    if (RouteToCrop(crops, r)) return r;
    r.rejectCluster = rejectClusterMode;
    // In this mode a press beside a marker is consumed as well, though no drag starts.
    if (moveMarkers) {
        r.dragSelect = markerHovered;
        r.consumed = true;
    }
    return r;
}

MouseRoute RouteMouseUp(const std::array<crop_t, 2>& crops, bool moveMarkers, bool markerDragging) {
    MouseRoute r;
    for (int i = 0; i < 2; ++i) r.crop[i] = crops[i].mouseCrop;
    r.dragDrop = moveMarkers && markerDragging;
    return r;
}

MouseRoute RouteMouseMove(const std::array<crop_t, 2>& crops, bool rejectClusterMode, bool moveMarkers) {
    MouseRoute r;
    // Without an active rectangle, consumed stays false for a move.
    if (RouteToCrop(crops, r)) return r;
    r.selectCluster = rejectClusterMode;
    r.selectMarker = moveMarkers;
    return r;
}

}  // namespace veltrim
