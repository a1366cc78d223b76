/*
 * Computes the marker energy by numerical quadrature over height and disk points. EvaluateCylinder
 * places the height nodes, calls EnergyHelper for the disk of radius r and for the larger one, and
 * combines both sums into a contrast. With DScalar1 the same arithmetic carries the gradient
 * along.
 */
#pragma once
// Template definitions of cylinder (included by detect/Cylinder.h).

#include "image/Quadrature.h"

#include <Eigen/Core>

namespace veltrim {

template <class T>
void cylinder::EnergyHelper(const bspline& bsp, const std::vector<double>& zArray, const T& rho, const T& x,
                            const T& y, T& res) {
    const quadrature& q = *bsp.quadRule;
    Eigen::Matrix<T, Eigen::Dynamic, 1> values;
    res = T(0.0);
    for (int i = 0; i < q.numHeightPts; ++i) {
        bsp.InterpDisk(x, y, zArray[static_cast<std::size_t>(i)], rho, values);
        T s(0.0);
        for (int k = 0; k < q.numDiskPts; ++k) s += values[k] * q.weightArray[k];
        res = s * q.heightWeight[i] + res;
    }
}

template <class T>
void cylinder::EvaluateCylinder(const bspline& bsp, T x, T y, double z, T r, double h, T& res, bool reverseColor) {
    const quadrature& q = *bsp.quadRule;
    std::vector<double> zArray(static_cast<std::size_t>(q.numHeightPts));
    // Maps nodes from [-1, 1] to the slices z to z + h: with z = 10 and h = 2.5, node 0 lands at
    // 11.25 and the ends at 10 and 12.5.
    for (int i = 0; i < q.numHeightPts; ++i)
        zArray[static_cast<std::size_t>(i)] = q.heightLocArray[i] * (0.5 * h) + 0.5 * (2.0 * z + h);
    T I1, I2;
    EnergyHelper(bsp, zArray, r, x, y, I1);
    // The disk of radius sqrt(2) r has twice the area, so with disk means M1 and M2 the ring mean
    // is 2 M2 - M1, and the contrast M1 - (2 M2 - M1) equals 2 (M1 - M2). For M1 = 0.2 and M2 =
    // 0.5 the ring mean is 0.8 and the contrast -0.6. That is why the difference is added to
    // itself below.
    const T r2 = r * 1.4142135623730951;
    EnergyHelper(bsp, zArray, r2, x, y, I2);
    res = ((I1 - I2) + (I1 - I2)) * 0.15915494309189535;
    if (reverseColor) res = -res;
}

extern template void cylinder::EnergyHelper<double>(const bspline&, const std::vector<double>&, const double&,
                                                    const double&, const double&, double&);
extern template void cylinder::EnergyHelper<fem::DScalar1>(const bspline&, const std::vector<double>&,
                                                           const fem::DScalar1&, const fem::DScalar1&,
                                                           const fem::DScalar1&, fem::DScalar1&);
extern template void cylinder::EvaluateCylinder<double>(const bspline&, double, double, double, double, double,
                                                        double&, bool);
extern template void cylinder::EvaluateCylinder<fem::DScalar1>(const bspline&, fem::DScalar1, fem::DScalar1, double,
                                                               fem::DScalar1, double, fem::DScalar1&, bool);

}  // namespace veltrim
