#pragma once
// Where a mouse event goes: a crop rectangle in mouse mode takes every press and move (rectangle 0
// before rectangle 1), else cluster rejection and marker dragging, which can both act on one event.
// A release goes to every rectangle in mouse mode and ends a marker drag.

#include "image/crop_t.h"

#include <array>

namespace veltrim {

struct MouseRoute {
    std::array<bool, 2> crop{false, false};  // CropImage on cropArea[0] / [1]
    bool rejectCluster = false;              // MouseRejectCluster (press)
    bool selectCluster = false;              // MouseSelectCluster (move)
    bool dragSelect = false;                 // MarkerDragSelect (press)
    bool dragDrop = false;                   // MarkerDragSetNewLoc (release)
    bool selectMarker = false;               // MouseSelectMarker (move)
    bool consumed = false;                   // the viewer does not move the camera
};

MouseRoute RouteMouseDown(const std::array<crop_t, 2>& crops, bool rejectClusterMode, bool moveMarkers,
                          bool markerHovered);
MouseRoute RouteMouseUp(const std::array<crop_t, 2>& crops, bool moveMarkers, bool markerDragging);
MouseRoute RouteMouseMove(const std::array<crop_t, 2>& crops, bool rejectClusterMode, bool moveMarkers);

}  // namespace veltrim
