#pragma once
// Least-squares tensor-product B-spline model of one frame, in image coordinates (voxels).

#include "image/image_t.h"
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

    void SetResolution(double x, double y, double z);
    // Fits the model to volume (values in [0, 1]) with about ratio x N control points per axis.
    void CalcControlPts(const image_t& volume, double xratio, double yratio, double zratio, int degree);
    // out(k) = model value at disk point k of quadRule: (x + r xyArray(k, 0), y + r xyArray(k, 1), z).
    void InterpDisk(double x, double y, double z, double r, Eigen::VectorXd& out) const;
    void InterpDisk(DScalar1 x, DScalar1 y, double z, DScalar1 r, Eigen::Matrix<DScalar1, -1, 1>& out) const;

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
