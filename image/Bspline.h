#pragma once
// Least-squares tensor-product B-spline model of one frame, in image coordinates (voxels):
// x = row, y = column, z = slice. Along each axis the model covers [0, N - 1] with num - degree
// uniform cells of length gap.

#include "image/image_t.h"
#include "platform/fem/DScalar.h"

#include <Eigen/Core>

#include <cstdint>
#include <functional>

namespace veltrim {

class quadrature;
class DesignMatrix;
struct SeparableSystem;

class bspline {
public:
    using DScalar1 = fem::DScalar1;
    using Basis = Eigen::Matrix<std::function<double(double)>, Eigen::Dynamic, Eigen::Dynamic>;
    using BasisDiff = Eigen::Matrix<std::function<DScalar1(DScalar1)>, Eigen::Dynamic, Eigen::Dynamic>;

    // Empty (degree 0, no control points); sets this thread's derivative variable count to 3.
    bspline();

    void SetResolution(double x, double y, double z);

    // Fits the model to volume (slices of equal size, values in [0, 1]) with about ratio * N
    // control points per axis (at least 2 * degree), degree 2 or 3. Returns false, logs the reason
    // and leaves the spline unfitted when the volume is too small (an axis of fewer than 2 voxels),
    // its slices differ in size, the degree is not 2 or 3, or the system would not fit in memory.
    bool CalcControlPts(const image_t& volume, double xratio, double yratio, double zratio, int degree);

    // out(k) = model value at disk point k of quadRule: (x + r xyArray(k, 0), y + r xyArray(k, 1), z).
    // Every point must lie inside the model (0 <= p < last knot on each axis); no bounds test.
    void InterpDisk(double x, double y, double z, double r, Eigen::VectorXd& out) const;
    // Same points; each out(k) also carries its gradient with respect to the variables of x, y, r.
    void InterpDisk(DScalar1 x, DScalar1 y, double z, DScalar1 r, Eigen::Matrix<DScalar1, -1, 1>& out) const;

    // Worker of both InterpDisk overloads: T is double or DScalar1, Table is Basis or BasisDiff.
    template <class T, class Table>
    void InterpDiskHelper(const T& x, const T& y, double z, const T& r, Eigen::Matrix<T, -1, 1>& out,
                          const Table& tableX, const Table& tableY, const Basis& tableZ) const;

    // Steps of CalcControlPts.
    // Fills table ((degree + 1) x (num - degree) pieces) for num control points of spacing gap;
    // unchanged for a degree other than 2 or 3, empty for num < 2 degree.
    template <class T>
    void CalcBasisFunc(Eigen::Matrix<std::function<T(T)>, Eigen::Dynamic, Eigen::Dynamic>& table, int num,
                       double gap) const;
    // Fills A (Nx Ny Nz rows, one per voxel, row z Nx Ny + y Nx + x; numX numY numZ columns).
    void CalcLeastSquareMat(DesignMatrix& A) const;
    // controlPoints = argmin |A c - y|^2 (y: one value per voxel, in the row order of A).
    void SolveLeastSquare(const DesignMatrix& A, const Eigen::VectorXd& y);
    // g = for every control point, the sample of the voxel nearest to it.
    void CalcInitialGuess(const Eigen::VectorXd& y, Eigen::VectorXd& g) const;
    // The same, read from the volume itself.
    void CalcInitialGuess(const image_t& volume, Eigen::VectorXd& g) const;

    // True when a fit has succeeded and the tables match the control points.
    bool IsFitted() const;

    int degree = 0;
    // numX numY numZ coefficients; control point (kx, ky, kz) is element (kz numX + kx) numY + ky.
    Eigen::VectorXd controlPoints;
    int Nx = 0, Ny = 0, Nz = 0;
    int numX = 0, numY = 0, numZ = 0;
    double gapX = 0.0, gapY = 0.0, gapZ = 0.0;
    double resolutionX = 0.0, resolutionY = 0.0, resolutionZ = 0.0;
    double tolerance = 1e-10;
    // degree + 1 rows, one column per knot interval; entry (j, c) is basis function c + j on cell c.
    Basis basisX, basisY, basisZ;
    BasisDiff basisXDiff, basisYDiff;
    const quadrature* quadRule = nullptr;  // always &quad_, not owned

    // Iterations and estimated relative error of the last solve.
    std::int64_t solverIterations = 0;
    double solverError = 0.0;

    // How the fit solves its least-squares system. Every voxel is a sample of weight 1, so the
    // design matrix is a Kronecker product and the separable solve is exact; the conjugate
    // gradients on the explicit design matrix remain for comparison.
    enum class Method { Separable, DesignMatrixCG };
    Method method = Method::Separable;

private:
    void ClearFit();
    // The 1-D systems of the current tables and sample counts.
    SeparableSystem MakeSeparableSystem() const;
    // The steps of CalcControlPts after the tables, by each method; false when memory runs out.
    void FitDesignMatrixCG(const image_t& volume);
    void FitSeparable(const image_t& volume);
};

}  // namespace veltrim
