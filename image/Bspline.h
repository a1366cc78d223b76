#pragma once
// Least-squares tensor-product B-spline model of one frame, in image coordinates (voxels).

#include "platform/fem/DScalar.h"

#include <Eigen/Core>

#include <functional>

namespace veltrim {

class quadrature;

class bspline {
public:
    using DScalar1 = fem::DScalar1;
    using Basis = Eigen::Matrix<std::function<double(double)>, Eigen::Dynamic, Eigen::Dynamic>;
    using BasisDiff = Eigen::Matrix<std::function<DScalar1(DScalar1)>, Eigen::Dynamic, Eigen::Dynamic>;

    bspline();

    int degree = 0;
    // numX numY numZ coefficients; control point (kx, ky, kz) is element (kz numX + kx) numY + ky.
    Eigen::VectorXd controlPoints;
    int Nx = 0, Ny = 0, Nz = 0;
    int numX = 0, numY = 0, numZ = 0;
    double gapX = 0.0, gapY = 0.0, gapZ = 0.0;
    double resolutionX = 0.0, resolutionY = 0.0, resolutionZ = 0.0;
    double tolerance = 1e-10;
    // degree + 1 rows, one column per knot interval.
    Basis basisX, basisY, basisZ;
    BasisDiff basisXDiff, basisYDiff;
    const quadrature* quadRule = nullptr;  // always &quad_, not owned
};

}  // namespace veltrim
