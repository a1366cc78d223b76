#pragma once
// The cylinder marker energy on a frame's B-spline model.

#include "image/Bspline.h"

#include <vector>

namespace veltrim {

class cylinder {
public:
    // Height of every cylinder, slices (2.5, set by the GUI constructor).
    static double H;

    // Whether the cylinder (centre x, y; base slice z; radius r; height h, image coordinates) with
    // its surround lies inside the model.
    static bool IsValid(const bspline& bsp, const double& x, const double& y, double z, const double& r, double h);

    // Integral of the model over the cylinder of radius rho around (x, y) at the heights zArray.
    template <class T>
    static void EnergyHelper(const bspline& bsp, const std::vector<double>& zArray, const T& rho, const T& x,
                             const T& y, T& res);

    // Marker energy (negative for a dark cylinder in a bright layer; reverseColor flips it).
    // T is double or fem::DScalar1 (then res carries the gradient of whatever x, y, r carry).
    template <class T>
    static void EvaluateCylinder(const bspline& bsp, T x, T y, double z, T r, double h, T& res, bool reverseColor);
};

}  // namespace veltrim
