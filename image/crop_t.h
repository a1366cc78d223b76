#pragma once

namespace veltrim {

// A rectangle chosen with the mouse on the image quad. Bounds are inclusive pixel rows and columns,
// -1 when unset; points are display coordinates on the quad.
struct crop_t {
    bool mouseCrop = false;
    bool mouseDown = false;
    bool showCropArea = true;
    float downLoc[3] = {0.f, 0.f, 0.f};
    float curLoc[3] = {0.f, 0.f, 0.f};
    int r0 = -1;
    int c0 = -1;
    int r1 = -1;
    int c1 = -1;
};

enum MOUSE_TYPE { MOUSE_DOWN = 1, MOUSE_UP = 2, MOUSE_MOVE = 3 };

}  // namespace veltrim
