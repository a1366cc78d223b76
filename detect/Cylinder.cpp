/*
 * Decides whether a cylinder may be evaluated on a spline model, and holds the height shared by
 * all fits. It also instantiates the energy templates for double and DScalar1, matching the extern
 * declarations in Cylinder_impl.h.
 */
#include "detect/Cylinder.h"

namespace veltrim {

double cylinder::H = 2.5;

bool cylinder::IsValid(const bspline& bsp, const double& x, const double& y, double z, const double& r, double h) {
    // The margin exceeds the ring's outer radius of about 1.414 r, so the ring stays inside as
    // well. With Nx = 100 and r = 4, x may run from 6 to 93. The negated comparisons also reject
    // NaN arguments.
    const double m = 1.5 * r;
    if (!(x - m >= 0.0)) return false;
    if (!(y - m >= 0.0)) return false;
    if (!(x + m <= static_cast<double>(bsp.Nx) - 1.0)) return false;
    if (!(z >= 0.0)) return false;
    if (!(y + m <= static_cast<double>(bsp.Ny) - 1.0)) return false;
    if (!(z + h < static_cast<double>(bsp.Nz) - 1.0)) return false;
    if (!(r >= 2.0)) return false;
    return true;
}

template void cylinder::EnergyHelper<double>(const bspline&, const std::vector<double>&, const double&, const double&,
                                             const double&, double&);
template void cylinder::EnergyHelper<fem::DScalar1>(const bspline&, const std::vector<double>&, const fem::DScalar1&,
                                                    const fem::DScalar1&, const fem::DScalar1&, fem::DScalar1&);
template void cylinder::EvaluateCylinder<double>(const bspline&, double, double, double, double, double, double&,
                                                 bool);
template void cylinder::EvaluateCylinder<fem::DScalar1>(const bspline&, fem::DScalar1, fem::DScalar1, double,
                                                        fem::DScalar1, double, fem::DScalar1&, bool);

}  // namespace veltrim
