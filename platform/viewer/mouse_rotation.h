#pragma once
// Camera rotations from a mouse drag. Positions are window pixels (x right, y down) inside a viewport of
// width w and height h whose top-left corner is at (left, top). Results are rotations in eye coordinates
// (x right, y up, z towards the viewer), to be applied on top of the rotation held at the press.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace veltrim::viewer {

// Arcball: the press and current points are lifted onto a sphere of radius min(w, h) / 2 around the
// viewport centre; the result turns the press point into the current point, twice the arc between them.
Eigen::Quaternionf arcball_rotation(float left, float top, float w, float h, float down_x, float down_y, float x,
                                    float y);

// Two-axis valuator: horizontal motion turns about the model's up axis (yaw, radians, right = positive),
// vertical motion about the eye's x axis (pitch, down = positive); 2 pi per min(w, h) pixels.
void two_axis_angles(float w, float h, float down_x, float down_y, float x, float y, float& yaw, float& pitch);

}  // namespace veltrim::viewer
