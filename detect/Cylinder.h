#pragma once
// The cylinder marker energy on a frame's B-spline model.

namespace veltrim {

class cylinder {
public:
    // Height of every cylinder, voxels (2.5, set by the GUI constructor).
    static double H;
};

}  // namespace veltrim
