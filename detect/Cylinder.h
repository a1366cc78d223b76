#pragma once
// The cylinder marker energy on a frame's B-spline model. Positions are image coordinates in
// voxels (x = row, y = column, z = slice); a cylinder of centre (x, y), base slice z, radius r and
// height h occupies slices z to z + h.

#include "image/Bspline.h"
#include "platform/fem/DScalar.h"

#include <vector>

namespace veltrim {

class cylinder {
public:
    // Height of every cylinder, slices (2.5, set by the GUI constructor).
    static double H;

    // Whether the cylinder (centre x, y; base slice z; radius r; height h, image coordinates) with
    // its surround (margin 1.5 r) lies inside the model, its top below the last slice, r >= 2.
    static bool IsValid(const bspline& bsp, const double& x, const double& y, double z, const double& r, double h);

    // res = integral of the model over the cylinder of radius rho around (x, y) at the heights
    // zArray (4 Gauss-Legendre nodes): sum over heights of heightWeight(i) * sum over disk points.
    template <class T>
    static void EnergyHelper(const bspline& bsp, const std::vector<double>& zArray, const T& rho, const T& x,
                             const T& y, T& res);

    // Marker energy: mean over the cylinder of radius r minus mean over the ring r..sqrt(2) r
    // (negative for a dark cylinder in a bright layer; reverseColor flips it).
    // T is double or fem::DScalar1 (then res carries the gradient of whatever x, y, r carry).
    // No bounds test: callers evaluate only cylinders that pass IsValid.
    template <class T>
    static void EvaluateCylinder(const bspline& bsp, T x, T y, double z, T r, double h, T& res, bool reverseColor);
};

}  // namespace veltrim

#include "detect/Cylinder_impl.h"
