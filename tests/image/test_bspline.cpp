#include "image/Bspline.h"
#include "image/DesignMatrix.h"
#include "image/Quadrature.h"

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <functional>
#include <vector>

using veltrim::bspline;
using veltrim::DesignMatrix;
using veltrim::image_t;
using veltrim::quad_;
using DS = veltrim::fem::DScalar1;

namespace {

// Piece of clamped uniform B-spline i (degree d, m cells, knots in cell units) on cell `cell`,
// evaluated at t by the Cox-de Boor recursion.
double CoxDeBoor(int i, int d, int m, int cell, double t) {
    auto knot = [&](int k) { return static_cast<double>(std::clamp(k - d, 0, m)); };
    std::function<double(int, int)> N = [&](int k, int p) -> double {
        if (p == 0) return k == d + cell ? 1.0 : 0.0;
        double v = 0.0;
        const double a = knot(k + p) - knot(k), b = knot(k + p + 1) - knot(k + 1);
        if (a > 0) v += (t - knot(k)) / a * N(k, p - 1);
        if (b > 0) v += (knot(k + p + 1) - t) / b * N(k + 1, p - 1);
        return v;
    };
    return N(i, d);
}

image_t MakeVolume(int rows, int cols, int slices, const std::function<double(double, double, double)>& f) {
    image_t v(static_cast<std::size_t>(slices));
    for (int z = 0; z < slices; ++z) {
        v[static_cast<std::size_t>(z)].resize(rows, cols);
        for (int c = 0; c < cols; ++c)
            for (int r = 0; r < rows; ++r) v[static_cast<std::size_t>(z)](r, c) = f(r, c, z);
    }
    return v;
}

// Sets up a spline as the fit does before it fills the design matrix.
void Prepare(bspline& b, int degree, int nx, int ny, int nz, int numx, int numy, int numz) {
    b.degree = degree;
    b.Nx = nx, b.Ny = ny, b.Nz = nz;
    b.numX = numx, b.numY = numy, b.numZ = numz;
    b.gapX = (nx - 1.0) / (numx - degree);
    b.gapY = (ny - 1.0) / (numy - degree);
    b.gapZ = (nz - 1.0) / (numz - degree);
    b.CalcBasisFunc(b.basisXDiff, numx, b.gapX);
    b.CalcBasisFunc(b.basisYDiff, numy, b.gapY);
    b.CalcBasisFunc(b.basisX, numx, b.gapX);
    b.CalcBasisFunc(b.basisY, numy, b.gapY);
    b.CalcBasisFunc(b.basisZ, numz, b.gapZ);
}

double At(const bspline& b, double x, double y, double z) {
    Eigen::VectorXd out;
    b.InterpDisk(x, y, z, 0.0, out);
    return out[0];
}

}  // namespace

TEST(Bspline, DefaultState) {
    veltrim::fem::DiffScalarBase::setVariableCount(0);
    bspline b;
    EXPECT_EQ(b.degree, 0);
    EXPECT_EQ(b.numX, 0);
    EXPECT_EQ(b.tolerance, 1e-10);
    EXPECT_EQ(b.quadRule, &quad_);
    EXPECT_EQ(b.controlPoints.size(), 0);
    EXPECT_FALSE(b.IsFitted());
    EXPECT_EQ(veltrim::fem::DiffScalarBase::getVariableCount(), 3u);
}

// Every piece of every table equals the clamped B-spline it stands for; the tables are complete
// and sum to one everywhere (double and derivative forms).
TEST(Bspline, BasisTablesMatchCoxDeBoorAndSumToOne) {
    for (int degree : {2, 3}) {
        for (int num : {2 * degree, 2 * degree + 1, 2 * degree + 2, 9, 17, 70}) {
            bspline b;
            b.degree = degree;
            const double gap = 1.37;
            bspline::Basis t;
            bspline::BasisDiff td;
            b.CalcBasisFunc(t, num, gap);
            b.CalcBasisFunc(td, num, gap);
            const int m = num - degree;
            ASSERT_EQ(t.rows(), degree + 1);
            ASSERT_EQ(t.cols(), m);
            for (int c = 0; c < m; ++c) {
                for (double f : {0.0, 0.1, 0.35, 0.5, 0.8, 1.0}) {
                    const double tt = c + f, x = tt * gap;
                    double sum = 0.0, dsum = 0.0;
                    for (int j = 0; j <= degree; ++j) {
                        ASSERT_TRUE(t(j, c)) << degree << " " << num << " " << j << " " << c;
                        ASSERT_TRUE(td(j, c));
                        const double v = t(j, c)(x);
                        EXPECT_NEAR(v, CoxDeBoor(c + j, degree, m, c, tt), 1e-12) << degree << num << j << c << f;
                        const DS dv = td(j, c)(DS(std::size_t{0}, x));
                        EXPECT_NEAR(dv.getValue(), v, 1e-15);
                        const double h = 1e-6;
                        EXPECT_NEAR(dv.getGradient()(0), (t(j, c)(x + h) - t(j, c)(x - h)) / (2 * h), 1e-7);
                        EXPECT_EQ(dv.getGradient()(1), 0.0);
                        sum += v;
                        dsum += dv.getGradient()(0);
                    }
                    EXPECT_NEAR(sum, 1.0, 1e-13);
                    EXPECT_NEAR(dsum, 0.0, 1e-12);
                }
            }
        }
    }
}

TEST(Bspline, ControlPointCountAndGap) {
    const image_t v = MakeVolume(100, 8, 6, [](double, double, double) { return 0.5; });
    bspline b;
    ASSERT_TRUE(b.CalcControlPts(v, 0.7, 0.7, 0.7, 2));
    EXPECT_EQ(b.numX, 70);
    EXPECT_EQ(b.gapX, 99.0 / 68.0);
    EXPECT_EQ(b.gapX, 1.4558823529411764);
    EXPECT_EQ(b.Nx, 100);
    EXPECT_EQ(b.Ny, 8);
    EXPECT_EQ(b.Nz, 6);
    EXPECT_EQ(b.controlPoints.size(), b.numX * b.numY * b.numZ);
}

TEST(Bspline, DesignMatrixRowsAndColours) {
    for (int degree : {2, 3}) {
        bspline b;
        const int nx = 23, ny = 17, nz = 9;
        Prepare(b, degree, nx, ny, nz, 16, 12, 2 * degree + 1);
        const int slots = (degree + 1) * (degree + 1) * (degree + 1);
        DesignMatrix A;
        A.Allocate(static_cast<std::int64_t>(nx) * ny * nz, b.numX * b.numY * b.numZ, slots);
        b.CalcLeastSquareMat(A);
        for (std::int64_t i = 0; i < A.rows(); ++i) {
            ASSERT_LE(A.rowCount(i), slots);
            double s = 0.0;
            for (int k = 0; k < A.rowCount(i); ++k) {
                if (k > 0) {
                    EXPECT_LT(A.rowColumns(i)[k - 1], A.rowColumns(i)[k]);
                }
                EXPECT_GT(std::abs(A.rowValues(i)[k]), 2e-15);
                s += A.rowValues(i)[k];
            }
            EXPECT_NEAR(s, 1.0, 1e-12) << i;
        }
        // The last voxel lies on the last knot: only the last control point.
        const std::int64_t last = A.rows() - 1;
        ASSERT_EQ(A.rowCount(last), 1);
        EXPECT_EQ(A.rowColumns(last)[0], A.cols() - 1);
        EXPECT_NEAR(A.rowValues(last)[0], 1.0, 1e-14);
        EXPECT_TRUE(A.ColoursValid());

        // A c is the model with control points c at every voxel; A^T matches a plain transpose.
        b.controlPoints = Eigen::VectorXd::LinSpaced(A.cols(), -1.0, 2.0).array().sin();
        Eigen::VectorXd Ac;
        A.Multiply(b.controlPoints, Ac);
        for (int z = 0; z < nz; ++z)
            for (int y = 0; y < ny; ++y)
                for (int x = 0; x < nx; ++x) {
                    if (x == nx - 1 || y == ny - 1 || z == nz - 1) continue;  // evaluation needs p < last knot
                    EXPECT_NEAR(Ac[(static_cast<std::int64_t>(z) * ny + y) * nx + x], At(b, x, y, z), 1e-12);
                }
        Eigen::VectorXd r = Eigen::VectorXd::LinSpaced(A.rows(), 0.0, 3.0).array().cos();
        Eigen::VectorXd atr, ref = Eigen::VectorXd::Zero(A.cols());
        A.MultiplyTransposed(r, atr);
        for (std::int64_t i = 0; i < A.rows(); ++i)
            for (int k = 0; k < A.rowCount(i); ++k) ref[A.rowColumns(i)[k]] += A.rowValues(i)[k] * r[i];
        EXPECT_LT((atr - ref).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(Bspline, ConstantVolumeGivesConstantAndZeroGradient) {
    const image_t v = MakeVolume(30, 26, 10, [](double, double, double) { return 0.6; });
    for (int degree : {2, 3}) {
        bspline b;
        b.tolerance = 1e-9;
        ASSERT_TRUE(b.CalcControlPts(v, 0.7, 0.7, 0.7, degree));
        ASSERT_TRUE(b.IsFitted());
        EXPECT_LT((b.controlPoints.array() - 0.6).abs().maxCoeff(), 1e-7);
        Eigen::VectorXd out;
        b.InterpDisk(13.2, 12.7, 4.4, 5.0, out);
        ASSERT_EQ(out.size(), 57);
        for (int k = 0; k < 57; ++k) EXPECT_NEAR(out[k], 0.6, 1e-7);
        Eigen::Matrix<DS, -1, 1> dout;
        b.InterpDisk(DS(std::size_t{0}, 13.2), DS(std::size_t{1}, 12.7), 4.4, DS(std::size_t{2}, 5.0), dout);
        for (int k = 0; k < 57; ++k) {
            EXPECT_NEAR(dout[k].getValue(), 0.6, 1e-7);
            EXPECT_LT(dout[k].getGradient().cwiseAbs().maxCoeff(), 1e-7);
        }
    }
}

// Degree-2 splines hold every polynomial of degree 2 per axis, so the fit reproduces one.
TEST(Bspline, SmoothPolynomialReproduced) {
    auto f = [](double x, double y, double z) {
        const double u = x / 39.0, v = y / 29.0, w = z / 11.0;
        return 0.2 + 0.3 * u - 0.1 * v * v + 0.2 * u * w + 0.15 * u * u * v * w * w;
    };
    const image_t vol = MakeVolume(40, 30, 12, f);
    bspline b;
    b.tolerance = 1e-10;
    ASSERT_TRUE(b.CalcControlPts(vol, 0.7, 0.5, 0.8, 2));
    for (double x : {0.0, 3.3, 17.5, 38.9})
        for (double y : {0.0, 11.1, 28.7})
            for (double z : {0.0, 5.5, 10.9}) EXPECT_NEAR(At(b, x, y, z), f(x, y, z), 1e-7) << x << " " << y << " " << z;
}

TEST(Bspline, DerivativeOverloadMatchesDoubleOverload) {
    auto f = [](double x, double y, double z) { return 0.5 + 0.3 * std::sin(x / 4.0) * std::cos(y / 5.0) + 0.02 * z; };
    const image_t vol = MakeVolume(40, 36, 10, f);
    bspline b;
    b.tolerance = 1e-9;
    ASSERT_TRUE(b.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
    const double x = 17.3, y = 16.1, z = 4.2, r = 4.5, h = 1e-6;
    Eigen::VectorXd v, vxp, vxm, vyp, vym;
    b.InterpDisk(x, y, z, r, v);
    b.InterpDisk(x + h, y, z, r, vxp);
    b.InterpDisk(x - h, y, z, r, vxm);
    b.InterpDisk(x, y + h, z, r, vyp);
    b.InterpDisk(x, y - h, z, r, vym);
    Eigen::Matrix<DS, -1, 1> d;
    b.InterpDisk(DS(std::size_t{0}, x), DS(std::size_t{1}, y), z, DS(std::size_t{2}, r), d);
    ASSERT_EQ(d.size(), 57);
    for (int k = 0; k < 57; ++k) {
        EXPECT_NEAR(d[k].getValue(), v[k], 1e-14);
        const double fx = (vxp[k] - vxm[k]) / (2 * h), fy = (vyp[k] - vym[k]) / (2 * h);
        const Eigen::Vector3d g = d[k].getGradient();
        EXPECT_NEAR(g(0), fx, 1e-6) << k;
        EXPECT_NEAR(g(1), fy, 1e-6) << k;
        EXPECT_NEAR(g(2), quad_.xyArray(k, 0) * g(0) + quad_.xyArray(k, 1) * g(1), 1e-13) << k;
    }
    // r = 0: all points are the centre.
    b.InterpDisk(x, y, z, 0.0, v);
    for (int k = 1; k < 57; ++k) EXPECT_EQ(v[k], v[0]);
    // An interior knot: both neighbouring cells give the same value.
    const double knot = 7 * b.gapX;
    EXPECT_NEAR(At(b, knot, y, z), At(b, std::nextafter(knot, 0.0), y, z), 1e-12);
}

TEST(Bspline, SmallVolumesRaiseControlPoints) {
    struct Case { int rows, cols, slices, degree; };
    for (const Case c : {Case{2, 2, 2, 2}, Case{3, 3, 3, 2}, Case{3, 5, 2, 3}, Case{4, 4, 4, 3}, Case{12, 2, 7, 2}}) {
        const image_t v = MakeVolume(c.rows, c.cols, c.slices, [](double, double, double) { return 0.25; });
        bspline b;
        ASSERT_TRUE(b.CalcControlPts(v, 0.7, 0.7, 0.7, c.degree)) << c.rows << c.cols << c.slices;
        EXPECT_GE(b.numX, 2 * c.degree);
        EXPECT_GE(b.numY, 2 * c.degree);
        EXPECT_GE(b.numZ, 2 * c.degree);
        EXPECT_TRUE(b.IsFitted());
        EXPECT_TRUE(std::isfinite(b.gapX) && b.gapX > 0);
        EXPECT_NEAR(At(b, 0.4 * (c.rows - 1), 0.3 * (c.cols - 1), 0.5 * (c.slices - 1)), 0.25, 1e-7);
    }
}

TEST(Bspline, RefusedFitsLeaveSplineUnfitted) {
    const image_t ok = MakeVolume(12, 12, 6, [](double, double, double) { return 0.3; });
    image_t ragged = ok;
    ragged[3].resize(11, 12);
    const struct {
        image_t vol;
        double ratio;
        int degree;
    } cases[] = {
        {image_t{}, 0.7, 2},
        {MakeVolume(1, 12, 6, [](double, double, double) { return 0.3; }), 0.7, 2},
        {MakeVolume(12, 12, 1, [](double, double, double) { return 0.3; }), 0.7, 2},
        {ragged, 0.7, 2},
        {ok, 0.7, 4},
        {ok, 0.7, 1},
        {MakeVolume(2, 2, 2, [](double, double, double) { return 0.3; }), 645.0, 2},  // ~100 GiB of unknowns
        {ok, 1e9, 2},                                                                  // beyond int
        {ok, std::nan(""), 2},
    };
    for (const auto& c : cases) {
        bspline b;
        ASSERT_TRUE(b.CalcControlPts(ok, 0.7, 0.7, 0.7, 2));
        EXPECT_FALSE(b.CalcControlPts(c.vol, c.ratio, c.ratio, c.ratio, c.degree));
        EXPECT_FALSE(b.IsFitted());
        EXPECT_EQ(b.controlPoints.size(), 0);
        EXPECT_EQ(b.Nx, 0);
    }
}

TEST(Bspline, CopiesAreIndependent) {
    const image_t a = MakeVolume(20, 18, 8, [](double x, double y, double) { return 0.1 + 0.01 * x + 0.005 * y; });
    const image_t c = MakeVolume(31, 9, 12, [](double, double, double) { return 0.9; });
    bspline b;
    ASSERT_TRUE(b.CalcControlPts(a, 0.7, 0.7, 0.7, 2));
    const double before = At(b, 7.5, 6.25, 3.5);
    std::vector<bspline> v(1, b);
    v.resize(5, b);  // grows by copies
    bspline copy(b);
    ASSERT_TRUE(b.CalcControlPts(c, 0.5, 0.9, 0.6, 2));
    EXPECT_EQ(At(copy, 7.5, 6.25, 3.5), before);
    EXPECT_EQ(At(v[4], 7.5, 6.25, 3.5), before);
    EXPECT_EQ(copy.quadRule, &quad_);
    EXPECT_NEAR(At(b, 7.5, 6.25, 3.5), 0.9, 1e-7);
    copy = b;
    EXPECT_EQ(At(copy, 7.5, 6.25, 3.5), At(b, 7.5, 6.25, 3.5));
}

TEST(Bspline, SameControlPointsWhateverTheThreadCount) {
    auto f = [](double x, double y, double z) { return 0.5 + 0.4 * std::sin(x * 0.3 + y * 0.2) * std::cos(z * 0.5); };
    const image_t vol = MakeVolume(64, 48, 10, f);
    bspline many, one;
    many.tolerance = one.tolerance = 1e-8;
    ASSERT_TRUE(many.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
    {
        tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
        ASSERT_TRUE(one.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
    }
    EXPECT_EQ(many.solverIterations, one.solverIterations);
    EXPECT_TRUE((many.controlPoints.array() == one.controlPoints.array()).all());
}

// The parallel solver agrees with Eigen's least-squares conjugate gradient on the same system.
TEST(Bspline, SolverAgreesWithEigen) {
    auto f = [](double x, double y, double z) {
        return std::fmod(0.37 * x + 0.11 * y * y + 0.05 * z, 1.0);  // rough data: many iterations
    };
    const image_t vol = MakeVolume(30, 27, 9, f);
    bspline b;
    b.tolerance = 1e-9;
    ASSERT_TRUE(b.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
    EXPECT_GT(b.solverIterations, 5);

    DesignMatrix A;
    A.Allocate(static_cast<std::int64_t>(b.Nx) * b.Ny * b.Nz, b.numX * b.numY * b.numZ, 27);
    b.CalcLeastSquareMat(A);
    std::vector<Eigen::Triplet<double>> trip;
    for (std::int64_t i = 0; i < A.rows(); ++i)
        for (int k = 0; k < A.rowCount(i); ++k)
            trip.emplace_back(static_cast<int>(i), A.rowColumns(i)[k], A.rowValues(i)[k]);
    Eigen::SparseMatrix<double, Eigen::RowMajor> E(A.rows(), A.cols());
    E.setFromTriplets(trip.begin(), trip.end());
    Eigen::VectorXd y(A.rows());
    for (int z = 0; z < b.Nz; ++z)
        for (int c = 0; c < b.Ny; ++c)
            for (int r = 0; r < b.Nx; ++r) y[(static_cast<std::int64_t>(z) * b.Ny + c) * b.Nx + r] = vol[z](r, c);
    Eigen::VectorXd g;
    b.CalcInitialGuess(y, g);
    Eigen::LeastSquaresConjugateGradient<Eigen::SparseMatrix<double, Eigen::RowMajor>> lscg;
    lscg.setTolerance(1e-9);
    lscg.compute(E);
    const Eigen::VectorXd ref = lscg.solveWithGuess(y, g);
    EXPECT_NEAR(static_cast<double>(b.solverIterations), static_cast<double>(lscg.iterations()), 2.0);
    EXPECT_LT((ref - b.controlPoints).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LE(b.solverError, 1e-9);
}

TEST(Bspline, InitialGuessTakesNearestVoxel) {
    const image_t vol = MakeVolume(20, 15, 7, [](double x, double y, double z) { return x + 100 * y + 10000 * z; });
    bspline b;
    Prepare(b, 2, 20, 15, 7, 14, 11, 5);
    Eigen::VectorXd y(20 * 15 * 7);
    for (int z = 0; z < 7; ++z)
        for (int c = 0; c < 15; ++c)
            for (int r = 0; r < 20; ++r) y[(z * 15 + c) * 20 + r] = vol[z](r, c);
    Eigen::VectorXd g;
    b.CalcInitialGuess(y, g);
    ASSERT_EQ(g.size(), 14 * 11 * 5);
    auto expectAt = [&](int kx, int ky, int kz) {
        auto idx = [](int k, double gap, int n) { return std::clamp(static_cast<int>(std::round(gap * (k - 0.5))), 0, n - 1); };
        return idx(kx, b.gapX, 20) + 100.0 * idx(ky, b.gapY, 15) + 10000.0 * idx(kz, b.gapZ, 7);
    };
    EXPECT_EQ(g[0], 0.0);  // round(-0.5 gap) clamped to 0 on every axis
    EXPECT_EQ(g[(3 * 14 + 5) * 11 + 7], expectAt(5, 7, 3));
    EXPECT_EQ(g[g.size() - 1], 19 + 100.0 * 14 + 10000.0 * 6);
}
