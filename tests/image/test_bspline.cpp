/*
 * Fits B-spline models to small synthetic volumes and checks them against independent references:
 * a Cox-de Boor recursion, finite differences, known polynomials and Eigen's own solver. Most
 * tests build a volume with MakeVolume, run CalcControlPts and read the model back through
 * InterpDisk, often by way of At. Others call the stages directly, in the order basis tables,
 * design matrix, products. The two solve methods are compared with each other, and refused fits
 * are checked for their log text and for leaving no state behind.
 */
#include "image/AvailableMemory.h"
#include "image/Bspline.h"
#include "image/DesignMatrix.h"
#include "image/Quadrature.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/MakeVolume.h"
#include "tests/support/StartWorkerThreads.h"

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <cmath>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

using veltrim::AvailableMemoryBytes;
using veltrim::bspline;
using veltrim::DesignMatrix;
using veltrim::image_t;
using veltrim::quad_;
using DS = veltrim::fem::DScalar1;

namespace {

// Piece of clamped uniform B-spline i (degree d, m cells, knots in cell units) on cell `cell`,
// evaluated at t by the Cox-de Boor recursion.
double CoxDeBoor(int i, int d, int m, int cell, double t) {
    // The clamp repeats the end knots: degree 2 with 3 cells gives 0 0 0 1 2 3 3 3.
    auto knot = [&](int k) { return static_cast<double>(std::clamp(k - d, 0, m)); };
    std::function<double(int, int)> N = [&](int k, int p) -> double {
        // The cell is chosen by index and not by comparing t with the knots. At t = cell + 1 the
        // recursion therefore still evaluates this cell's polynomial and not the next one's, which
        // lets the tests probe both ends of a cell.
        if (p == 0) return k == d + cell ? 1.0 : 0.0;
        double v = 0.0;
        // Repeated end knots make these spans zero. Such a term counts as 0, so the guards below
        // avoid a division by zero.
        const double a = knot(k + p) - knot(k), b = knot(k + p + 1) - knot(k + 1);
        if (a > 0) v += (t - knot(k)) / a * N(k, p - 1);
        if (b > 0) v += (knot(k + p + 1) - t) / b * N(k + 1, p - 1);
        return v;
    };
    return N(i, d);
}

using veltrim::test::MakeVolume;

// Sets up a spline as the fit does before it fills the design matrix.
void Prepare(bspline& b, int degree, int nx, int ny, int nz, int numx, int numy, int numz) {
    // The degree has to be set before CalcBasisFunc runs, because that call receives only the
    // count and the gap.
    b.degree = degree;
    b.Nx = nx, b.Ny = ny, b.Nz = nz;
    b.numX = numx, b.numY = numy, b.numZ = numz;
    // n voxels span n - 1 steps, shared out over num - degree cells: 23 voxels and 16 control
    // points of degree 2 give 22 / 14 = 1.571 voxels per cell.
    b.gapX = (nx - 1.0) / (numx - degree);
    b.gapY = (ny - 1.0) / (numy - degree);
    b.gapZ = (nz - 1.0) / (numz - degree);
    // Only x and y get derivative tables. The derivative form of InterpDisk takes z as a plain
    // double, so z needs just the value table.
    b.CalcBasisFunc(b.basisXDiff, numx, b.gapX);
    b.CalcBasisFunc(b.basisYDiff, numy, b.gapY);
    b.CalcBasisFunc(b.basisX, numx, b.gapX);
    b.CalcBasisFunc(b.basisY, numy, b.gapY);
    b.CalcBasisFunc(b.basisZ, numz, b.gapZ);
}

// Position of the first log line at or after `from` that holds both level tag and text; npos if none.
size_t FindLine(const std::string& log, const std::string& level, const std::string& text, size_t from = 0) {
    // The result is the position of the text itself, not of its line, so a caller can continue the
    // search right behind the match.
    for (size_t at = log.find(text, from); at != std::string::npos; at = log.find(text, at + 1)) {
        // A match in the first line has no newline before it, so that line starts at 0. In a last
        // line without a newline, end is npos and substr simply stops at the end of the log.
        const size_t begin = log.rfind('\n', at) == std::string::npos ? 0 : log.rfind('\n', at) + 1;
        const size_t end = log.find('\n', at);
        const std::string line = log.substr(begin, end - begin);
        if (line.find("[" + level + "]") != std::string::npos) return at;
    }
    return std::string::npos;
}

size_t Count(const std::string& log, const std::string& text) {
    size_t n = 0;
    // Moving on by one character means that overlapping matches would count too.
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
}

double At(const bspline& b, double x, double y, double z) {
    Eigen::VectorXd out;
    // With radius 0 the disk shrinks to its centre, so the first entry is the model's value at (x,
    // y, z).
    b.InterpDisk(x, y, z, 0.0, out);
    return out[0];
}

}  // namespace

TEST(Bspline, DefaultState) {
    // The variable count is global to the derivative type. Setting it to 0 first proves that
    // constructing a bspline is what brings it to 3, the number of variables (x, y, r) the disk
    // derivatives use.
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
        // The counts begin at 2 * degree, the smallest that yields a complete table; degree 2 then
        // has just two cells, both touching a clamped end.
        for (int num : {2 * degree, 2 * degree + 1, 2 * degree + 2, 9, 17, 70}) {
            bspline b;
            b.degree = degree;
            const double gap = 1.37;
            bspline::Basis t;
            bspline::BasisDiff td;
            b.CalcBasisFunc(t, num, gap);
            b.CalcBasisFunc(td, num, gap);
            const int m = num - degree;
            // A cell is covered by degree + 1 basis functions. Row j of column c holds the piece
            // of control point c + j on that cell.
            ASSERT_EQ(t.rows(), degree + 1);
            ASSERT_EQ(t.cols(), m);
            for (int c = 0; c < m; ++c) {
                // The fractions 0.0 and 1.0 probe both borders of the cell. The tables take x in
                // voxels, the recursion takes tt in cells.
                for (double f : {0.0, 0.1, 0.35, 0.5, 0.8, 1.0}) {
                    const double tt = c + f, x = tt * gap;
                    double sum = 0.0, dsum = 0.0;
                    for (int j = 0; j <= degree; ++j) {
                        // An empty entry has to end the test here, before it is called below.
                        ASSERT_TRUE(t(j, c)) << degree << " " << num << " " << j << " " << c;
                        ASSERT_TRUE(td(j, c));
                        const double v = t(j, c)(x);
                        EXPECT_NEAR(v, CoxDeBoor(c + j, degree, m, c, tt), 1e-12) << degree << num << j << c << f;
                        // The first argument is the index of the variable, so the derivative by x
                        // lands in gradient entry 0 and entry 1 has to stay 0.
                        const DS dv = td(j, c)(DS(std::size_t{0}, x));
                        EXPECT_NEAR(dv.getValue(), v, 1e-15);
                        const double h = 1e-6;
                        // At the cell borders the central difference steps 1e-6 outside the cell.
                        // This works because each piece is evaluated as a polynomial that goes on
                        // past its own cell.
                        EXPECT_NEAR(dv.getGradient()(0), (t(j, c)(x + h) - t(j, c)(x - h)) / (2 * h), 1e-7);
                        EXPECT_EQ(dv.getGradient()(1), 0.0);
                        sum += v;
                        // The values sum to the constant 1, so their derivatives have to cancel.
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
    // ceil(100 * 0.7) = 70 control points leave 68 cells for the 99 voxel steps.
    EXPECT_EQ(b.numX, 70);
    EXPECT_EQ(b.gapX, 99.0 / 68.0);
    // The written-out value pins the exact double, so even a change in the last bit of the gap
    // shows up.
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
        // A voxel meets degree + 1 functions per axis, so a row needs at most 27 slots for degree
        // 2 and 64 for degree 3.
        const int slots = (degree + 1) * (degree + 1) * (degree + 1);
        DesignMatrix A;
        A.Allocate(static_cast<std::int64_t>(nx) * ny * nz, b.numX * b.numY * b.numZ, slots);
        b.CalcLeastSquareMat(A);
        for (std::int64_t i = 0; i < A.rows(); ++i) {
            // Rows may hold fewer entries than slots, since values too close to zero are not
            // stored; the check on 2e-15 below depends on that.
            ASSERT_LE(A.rowCount(i), slots);
            double s = 0.0;
            for (int k = 0; k < A.rowCount(i); ++k) {
                // Strictly rising columns mean that a row is sorted and names no control point
                // twice.
                if (k > 0) {
                    EXPECT_LT(A.rowColumns(i)[k - 1], A.rowColumns(i)[k]);
                }
                EXPECT_GT(std::abs(A.rowValues(i)[k]), 2e-15);
                s += A.rowValues(i)[k];
            }
            // The basis functions sum to one, so each row does as well. Dropping tiny entries must
            // not disturb this.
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
                    // Voxel rows run with x fastest, then y, then z: with 23 x 17 voxels per
                    // slice, (1, 2, 3) is row (3 * 17 + 2) * 23 + 1 = 1220.
                    EXPECT_NEAR(Ac[(static_cast<std::int64_t>(z) * ny + y) * nx + x], At(b, x, y, z), 1e-12);
                }
        Eigen::VectorXd r = Eigen::VectorXd::LinSpaced(A.rows(), 0.0, 3.0).array().cos();
        Eigen::VectorXd atr, ref = Eigen::VectorXd::Zero(A.cols());
        A.MultiplyTransposed(r, atr);
        // The plain serial sum over all stored entries is the reference for MultiplyTransposed. A
        // tolerance is used because another order of additions may round differently.
        for (std::int64_t i = 0; i < A.rows(); ++i)
            for (int k = 0; k < A.rowCount(i); ++k) ref[A.rowColumns(i)[k]] += A.rowValues(i)[k] * r[i];
        EXPECT_LT((atr - ref).cwiseAbs().maxCoeff(), 1e-12);
    }
}

TEST(Bspline, ConstantVolumeGivesConstantAndZeroGradient) {
    const image_t v = MakeVolume(30, 26, 10, [](double, double, double) { return 0.6; });
    for (int degree : {2, 3}) {
        bspline b;
        // The solver tolerance is kept well below the 1e-7 allowed in the checks, so that solver
        // error does not decide the result.
        b.tolerance = 1e-9;
        ASSERT_TRUE(b.CalcControlPts(v, 0.7, 0.7, 0.7, degree));
        ASSERT_TRUE(b.IsFitted());
        // Because the basis sums to one, equal control points of 0.6 reproduce the constant volume
        // exactly.
        EXPECT_LT((b.controlPoints.array() - 0.6).abs().maxCoeff(), 1e-7);
        Eigen::VectorXd out;
        b.InterpDisk(13.2, 12.7, 4.4, 5.0, out);
        // The disk is sampled at the 57 points of the quadrature rule, one output entry for each.
        ASSERT_EQ(out.size(), 57);
        for (int k = 0; k < 57; ++k) EXPECT_NEAR(out[k], 0.6, 1e-7);
        Eigen::Matrix<DS, -1, 1> dout;
        // Variables 0, 1 and 2 are x, y and the radius. On a constant volume none of them may
        // change a value.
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
    // Three different ratios give 28, 15 and 10 control points, so a mix-up between axes would not
    // cancel out.
    ASSERT_TRUE(b.CalcControlPts(vol, 0.7, 0.5, 0.8, 2));
    // The largest coordinates stay just under the last knots 39, 29 and 11, since a point has to
    // lie before the last knot to be evaluated.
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
        // The derivative overload has to carry the same values as the plain one, not just correct
        // slopes.
        EXPECT_NEAR(d[k].getValue(), v[k], 1e-14);
        const double fx = (vxp[k] - vxm[k]) / (2 * h), fy = (vyp[k] - vym[k]) / (2 * h);
        const Eigen::Vector3d g = d[k].getGradient();
        EXPECT_NEAR(g(0), fx, 1e-6) << k;
        EXPECT_NEAR(g(1), fy, 1e-6) << k;
        // A sample lies at (x + r * qx, y + r * qy), so by the chain rule its slope by r is qx
        // times the x slope plus qy times the y slope. This links the gradient entries without
        // another finite difference, hence the tighter bound.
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
        // A fresh capture per case keeps the warning count below to this one fit.
        veltrim::test::LogCapture log;
        const image_t v = MakeVolume(c.rows, c.cols, c.slices, [](double, double, double) { return 0.25; });
        bspline b;
        ASSERT_TRUE(b.CalcControlPts(v, 0.7, 0.7, 0.7, c.degree)) << c.rows << c.cols << c.slices;
        // ceil(n ratio), raised to the smallest complete table: 4 for degree 2, 6 for degree 3.
        const int minimum = 2 * c.degree;
        auto expected = [&](int n) { return std::max(static_cast<int>(std::ceil(n * 0.7)), minimum); };
        EXPECT_EQ(b.numX, expected(c.rows));
        EXPECT_EQ(b.numY, expected(c.cols));
        EXPECT_EQ(b.numZ, expected(c.slices));
        EXPECT_TRUE(b.IsFitted());
        EXPECT_TRUE(std::isfinite(b.gapX) && b.gapX > 0);
        EXPECT_NEAR(At(b, 0.4 * (c.rows - 1), 0.3 * (c.cols - 1), 0.5 * (c.slices - 1)), 0.25, 1e-7);
        // One warning per raised axis.
        const std::string text = log.text();
        // Each comparison adds 0 or 1. The 12 x 2 x 7 case wants 9, 2 and 5 control points with a
        // minimum of 4, so only y is raised and one warning is due.
        const int raised = (std::ceil(c.rows * 0.7) < minimum) + (std::ceil(c.cols * 0.7) < minimum) +
                           (std::ceil(c.slices * 0.7) < minimum);
        EXPECT_EQ(Count(text, "Too few control points along"), static_cast<size_t>(raised)) << text;
        if (std::ceil(c.rows * 0.7) < minimum) {
            EXPECT_NE(FindLine(text, "warning", "along x for degree " + std::to_string(c.degree)), std::string::npos);
            EXPECT_NE(text.find("raised to " + std::to_string(minimum) + "."), std::string::npos);
        }
    }
}

TEST(Bspline, RefusedFitsLeaveSplineUnfitted) {
    const image_t ok = MakeVolume(12, 12, 6, [](double, double, double) { return 0.3; });
    image_t ragged = ok;
    ragged[3].resize(11, 12);
    // ~100 GiB of solver vectors: refused by the memory estimate on any machine with less.
    const double hugeNeed = 6.0 * 8.0 * std::pow(std::ceil(2 * 645.0), 3);
    const struct {
        image_t vol;
        double ratio;
        int degree;
        const char* message;
    } cases[] = {
        {image_t{}, 0.7, 2, "the volume has no slices"},
        {MakeVolume(1, 12, 6, [](double, double, double) { return 0.3; }), 0.7, 2, "needs at least 2 voxels"},
        {MakeVolume(12, 1, 6, [](double, double, double) { return 0.3; }), 0.7, 2, "needs at least 2 voxels"},
        {MakeVolume(12, 12, 1, [](double, double, double) { return 0.3; }), 0.7, 2, "needs at least 2 voxels"},
        {ragged, 0.7, 2, "slice 3 has 11 x 12 voxels"},
        {ok, 0.7, 4, "degree 4 is not supported"},
        {ok, 0.7, 1, "degree 1 is not supported"},
        {MakeVolume(2, 2, 2, [](double, double, double) { return 0.3; }), 645.0, 2, "GiB of memory"},
        {ok, 1e9, 2, "too many control points"},  // beyond int
        {ok, std::nan(""), 2, "ratios must be finite"},
    };
    for (const auto& c : cases) {
        // The memory case runs only where the available amount is known and clearly below the
        // need. On a larger machine the fit might really start.
        if (c.ratio == 645.0 && !(AvailableMemoryBytes() >= 0.0 && AvailableMemoryBytes() < 0.8 * hugeNeed)) continue;
        veltrim::test::LogCapture log;
        bspline b;
        // A successful fit comes first, so the checks after the refusal prove that the old control
        // points, sizes and tables were cleared and not merely never set.
        ASSERT_TRUE(b.CalcControlPts(ok, 0.7, 0.7, 0.7, 2));
        EXPECT_FALSE(b.CalcControlPts(c.vol, c.ratio, c.ratio, c.ratio, c.degree)) << c.message;
        EXPECT_FALSE(b.IsFitted());
        EXPECT_EQ(b.controlPoints.size(), 0);
        EXPECT_EQ(b.Nx, 0);
        EXPECT_EQ(b.basisX.size(), 0);
        const std::string text = log.text();
        const size_t at = FindLine(text, "error", "B-spline fit refused");
        EXPECT_NE(at, std::string::npos) << text;
        // The search starts at the refusal, so the reason has to follow it in the log.
        EXPECT_NE(text.find(c.message, at), std::string::npos) << text;
        EXPECT_EQ(text.find("Control points calculated..."), text.rfind("Control points calculated..."));  // the first fit only
    }
}

// An address-space limit too low for the system refuses the fit before anything is allocated (the
// estimate counts what the limit leaves), instead of ending the program, with either method.
TEST(Bspline, FailedAllocationRefusesTheFit) {
    VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS();
    const image_t vol = MakeVolume(256, 256, 144, [](double, double, double) { return 0.4; });  // A: ~3 GiB
    if (AvailableMemoryBytes() >= 0.0 && AvailableMemoryBytes() < 5e9) GTEST_SKIP() << "too little memory to start";
    // New threads need address space for their stacks. Started now, they do not use up the
    // headroom granted below.
    veltrim::test::StartWorkerThreads();  // before the limit
    // The separable solve needs about 100 MiB here, the design matrix about 3 GiB.
    const struct {
        bspline::Method method;
        // Each headroom is far below the need of its method, yet leaves some room for the log and
        // the refusal itself.
        double headroom;
    } cases[] = {{bspline::Method::DesignMatrixCG, 512.0 * 1024 * 1024}, {bspline::Method::Separable, 24.0 * 1024 * 1024}};
    for (const auto& c : cases) {
        veltrim::test::LogCapture log;
        bspline b;
        b.method = c.method;
        veltrim::test::AddressSpaceLimit limit(c.headroom);
        if (!limit.active()) GTEST_SKIP() << "cannot lower the address-space limit";
        const bool fitted = b.CalcControlPts(vol, 0.7, 0.7, 0.7, 2);
        // The limit is lifted before the checks, which allocate strings themselves and could
        // otherwise fail for want of address space.
        limit.release();
        EXPECT_FALSE(fitted);
        EXPECT_FALSE(b.IsFitted());
        EXPECT_EQ(b.controlPoints.size(), 0);
        const std::string text = log.text();
        EXPECT_NE(FindLine(text, "error", "B-spline fit refused: "), std::string::npos) << text;
        // Both headrooms are below 1 GiB, so the amount reported as available has to start with
        // "0.".
        EXPECT_NE(text.find("GiB of memory, only 0."), std::string::npos) << text;
        EXPECT_EQ(text.find("Control points calculated..."), std::string::npos);
    }
}

// The log of a fit: texts, levels and order; progress at every multiple of (int)(N 0.2).
TEST(Bspline, FitLogLinesInOrder) {
    veltrim::test::LogCapture log;
    const image_t v = MakeVolume(12, 3, 7, [](double x, double, double) { return 0.25 + 0.01 * x; });  // N = 252
    bspline b;
    // The gaps in um are those in pixels times these sizes: 11 / 7 * 0.5 = 0.7857 for x, 1 * 0.25
    // for y and 2 * 2 = 4 for z.
    b.SetResolution(0.5, 0.25, 2.0);
    // The y ratio of 0.4 sets off the ratio warning. It also asks for only ceil(1.2) = 2 control
    // points, raised to 4, so the total is 9 * 4 * 5 = 180.
    ASSERT_TRUE(b.CalcControlPts(v, 0.7, 0.4, 0.7, 2));
    const std::string text = log.text();
    const char* sep = "====================================================";
    // Entries are beginnings of messages; where a figure depends on the solve, the text stops
    // before it.
    const std::vector<std::pair<std::string, std::string>> lines = {
        {"info", sep},
        {"info", "B-Spline degree = 2"},
        {"info", "Start calculating control points..."},
        {"warning", "Control point size too small: xratio=0.7, yratio=0.4 and zratio=0.7."},
        {"debug", "Sample points:  N= 252 Nx= 12 Ny= 3 Nz= 7"},
        {"warning", "Too few control points along y"},
        {"debug", "Control points: num= 180 numX= 9 numY= 4 numZ=5"},
        {"debug", "xratio = 0.7  yratio = 0.4  zratio = 0.7"},
        {"debug", "gapX = 1.5714285714285714px  gapY = 1px  gapZ = 2px"},
        {"debug", "gapX = 0.7857142857142857um  gapY = 0.25um  gapZ = 4um"},
        {"info", "Calculating & filling least square matrix..."},
        {"trace", "0 / 252"},
        {"trace", "50 / 252"},
        {"trace", "100 / 252"},
        {"trace", "150 / 252"},
        {"trace", "200 / 252"},
        {"trace", "250 / 252"},
        {"debug", "Least square matrix A size = 252 * 180"},
        {"debug", "A: # non-zero elements = "},
        {"info", "Least square using method 2: Conjugate Gradient"},
        {"info", "LS conjugate gradient computing..."},
        {"info", "LSCG Estimating initial guess..."},
        {"info", "Solving linear system..."},
        {"debug", "guess mean_err = "},
        {"debug", "guess max_err = "},
        {"debug", "LSCG #iteration = "},
        {"debug", "LSCG error = "},
        {"info", "Control points calculated..."},
        {"info", sep},
    };
    // Each search resumes behind the previous match, which enforces the order and makes the
    // closing separator a different line from the opening one.
    size_t at = 0;
    for (const auto& [level, line] : lines) {
        const size_t found = FindLine(text, level, line, at);
        ASSERT_NE(found, std::string::npos) << "[" << level << "] " << line << "\n" << text;
        at = found + line.size();
    }
    // The step is (int)(252 * 0.2) = 50, so 0 to 250 gives six progress lines and no extra one at
    // the end.
    EXPECT_EQ(Count(text, " / 252"), 6u);
    // The figures are those of the solve: its iterations after the direct solution and its error.
    EXPECT_NE(text.find("LSCG #iteration = " + std::to_string(b.solverIterations) + "\n"), std::string::npos) << text;
    // The newline in the searched text stops a figure from matching just the start of a longer
    // one.
    EXPECT_NE(text.find(fmt::format("LSCG error = {}\n", b.solverError)), std::string::npos) << text;
    EXPECT_LT(b.solverError, b.tolerance);
}

TEST(Bspline, TooFewControlPointsLeaveTheTableEmpty) {
    for (int degree : {2, 3}) {
        bspline b;
        b.degree = degree;
        bspline::Basis t;
        bspline::BasisDiff td;
        // One control point below the minimum: 3 for degree 2 and 5 for degree 3. The table has to
        // stay empty and not be filled in part.
        b.CalcBasisFunc(t, 2 * degree - 1, 1.0);
        b.CalcBasisFunc(td, 2 * degree - 1, 1.0);
        EXPECT_EQ(t.size(), 0);
        EXPECT_EQ(td.size(), 0);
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
    // Refitting b with another size and constant 0.9 tests the copies: one that still shared
    // tables or control points with b would no longer give the old value of about 0.206.
    ASSERT_TRUE(b.CalcControlPts(c, 0.5, 0.9, 0.6, 2));
    EXPECT_EQ(At(copy, 7.5, 6.25, 3.5), before);
    EXPECT_EQ(At(v[4], 7.5, 6.25, 3.5), before);
    EXPECT_EQ(copy.quadRule, &quad_);
    EXPECT_NEAR(At(b, 7.5, 6.25, 3.5), 0.9, 1e-7);
    // Assignment goes onto a spline that already holds a fit of another size, so everything in it
    // has to be replaced.
    copy = b;
    EXPECT_EQ(At(copy, 7.5, 6.25, 3.5), At(b, 7.5, 6.25, 3.5));
}

TEST(Bspline, SameControlPointsWhateverTheThreadCount) {
    auto f = [](double x, double y, double z) { return 0.5 + 0.4 * std::sin(x * 0.3 + y * 0.2) * std::cos(z * 0.5); };
    const image_t vol = MakeVolume(150, 70, 12, f);
    for (const bspline::Method method : {bspline::Method::Separable, bspline::Method::DesignMatrixCG}) {
        bspline eight, one;
        eight.method = one.method = method;
        eight.tolerance = one.tolerance = 1e-8;
        {
            // The limit lasts until the end of its block. TBB applies the smallest limit alive, so
            // a serial one that outlived its block would also slow the next method's eight-thread
            // fit to one thread.
            tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
            ASSERT_TRUE(eight.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
        }
        {
            tbb::global_control serial(tbb::global_control::max_allowed_parallelism, 1);
            ASSERT_TRUE(one.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
        }
        // The comparisons are exact on purpose. Floating-point sums depend on their order, so the
        // solver has to split and combine its work in the same way for any number of threads.
        EXPECT_EQ(eight.solverIterations, one.solverIterations);
        EXPECT_EQ(eight.solverError, one.solverError);
        EXPECT_TRUE((eight.controlPoints.array() == one.controlPoints.array()).all());
    }
}

namespace {

// |A c - y| over every voxel, with A filled by the design-matrix code.
double Residual(const bspline& fitted, const image_t& vol) {
    // The matrix is built from a copy, which leaves the fit under test as it was.
    bspline b = fitted;
    DesignMatrix A;
    A.Allocate(static_cast<std::int64_t>(b.Nx) * b.Ny * b.Nz, b.numX * b.numY * b.numZ,
               (b.degree + 1) * (b.degree + 1) * (b.degree + 1));
    b.CalcLeastSquareMat(A);
    Eigen::VectorXd Ac;
    A.Multiply(b.controlPoints, Ac);
    double r2 = 0.0;
    for (int z = 0; z < b.Nz; ++z)
        for (int c = 0; c < b.Ny; ++c)
            for (int r = 0; r < b.Nx; ++r) {
                // Matrix rows count x fastest, while the volume is a list of slices indexed by (x,
                // y); both have to name the same voxel.
                const double d = Ac[(static_cast<std::int64_t>(z) * b.Ny + c) * b.Nx + r] - vol[z](r, c);
                r2 += d * d;
            }
    return std::sqrt(r2);
}

}  // namespace

// The separable solve gives the conjugate-gradient fit on the explicit design matrix: the same
// control points within the solver's tolerance, the same residual, on small and odd volumes;
// volumes too thin for a fit are refused by both. Ratios above 1 leave the 1-D systems singular
// (more control points than samples), two slices leave control points without a sample: those
// keep the start vector's values there, as the conjugate gradients do.
TEST(Bspline, SeparableSolveEqualsDesignMatrixCG) {
    // The fmod term adds jumps that a smooth spline cannot follow, so on the larger volumes a real
    // residual is left to compare.
    auto f = [](double x, double y, double z) {
        return 0.5 + 0.3 * std::sin(0.9 * x + 0.4 * y) * std::cos(0.7 * z) + 0.1 * std::fmod(0.37 * x * y, 1.0);
    };
    const struct {
        int rows, cols, slices, degree;
        double ratio;
        bool fits;
    } cases[] = {
        {9, 7, 1, 2, 0.7, false},  {1, 13, 5, 2, 0.7, false}, {13, 1, 4, 2, 0.7, false},
        {9, 7, 2, 2, 0.7, true},   {11, 9, 3, 2, 0.7, true},  {17, 5, 5, 2, 0.7, true},
        {2, 21, 3, 2, 0.7, true},  {23, 19, 7, 2, 0.7, true}, {21, 15, 9, 3, 0.7, true},
        {14, 11, 4, 3, 0.7, true}, {10, 9, 6, 2, 1.6, true},  {31, 3, 2, 2, 0.5, true},
    };
    for (const auto& c : cases) {
        const std::string what = std::to_string(c.rows) + "x" + std::to_string(c.cols) + "x" +
                                 std::to_string(c.slices) + " degree " + std::to_string(c.degree) + " ratio " +
                                 std::to_string(c.ratio);
        const image_t vol = MakeVolume(c.rows, c.cols, c.slices, f);
        bspline sep, cg;
        // Only this spline changes its method; sep keeps the default.
        cg.method = bspline::Method::DesignMatrixCG;
        sep.tolerance = cg.tolerance = 1e-11;
        // The capture lives inside the lambda, so each text holds the log of a single fit.
        auto fit = [&](bspline& b, std::string& text) {
            veltrim::test::LogCapture log;
            const bool fitted = b.CalcControlPts(vol, c.ratio, c.ratio, c.ratio, c.degree);
            text = log.text();
            return fitted;
        };
        std::string sepText, cgText;
        const bool sepFitted = fit(sep, sepText);
        const bool cgFitted = fit(cg, cgText);
        ASSERT_EQ(sepFitted, c.fits) << what;
        ASSERT_EQ(cgFitted, c.fits) << what;
        // After a refusal there are no control points to compare.
        if (!c.fits) continue;
        // The matrix the separable solve stands for: the same size and count of stored entries.
        for (const std::string text : {"Least square matrix A size = ", "A: # non-zero elements = "}) {
            auto line = [&](const std::string& log) {
                const size_t at = log.find(text);
                return at == std::string::npos ? std::string() : log.substr(at, log.find('\n', at) - at);
            };
            // Two missing lines would compare as equal empty strings, so the line has to be found
            // first.
            EXPECT_FALSE(line(sepText).empty()) << what << sepText;
            EXPECT_EQ(line(sepText), line(cgText)) << what;
        }
        ASSERT_EQ(sep.controlPoints.size(), cg.controlPoints.size()) << what;
        EXPECT_LT((sep.controlPoints - cg.controlPoints).cwiseAbs().maxCoeff(), 1e-8) << what;
        const double rs = Residual(sep, vol), rc = Residual(cg, vol);
        // The bound grows with the residual once that exceeds 1, so a larger misfit is judged by
        // relative error.
        EXPECT_NEAR(rs, rc, 1e-9 * std::max(1.0, rc)) << what;
        EXPECT_LE(sep.solverError, 1e-11) << what;
        // Between the samples too: the models agree everywhere inside.
        for (double t : {0.13, 0.5, 0.77})
            EXPECT_NEAR(At(sep, t * (c.rows - 1), t * (c.cols - 1), t * (c.slices - 1)),
                        At(cg, t * (c.rows - 1), t * (c.cols - 1), t * (c.slices - 1)), 1e-8)
                << what << " t " << t;
    }
}

// The tolerance decides whether the direct solution is refined: a loose one takes it as it is
// (no iteration, its true error reported), one below rounding runs the refinement to its limit of
// twice the number of control points and reports the error reached.
TEST(Bspline, SeparableSolveHonoursTheTolerance) {
    auto f = [](double x, double y, double z) { return std::fmod(0.37 * x + 0.11 * y * y + 0.05 * z, 1.0); };
    const image_t vol = MakeVolume(12, 10, 6, f);
    bspline loose, tight;
    loose.tolerance = 1e-7;
    tight.tolerance = 1e-300;
    ASSERT_TRUE(loose.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
    ASSERT_TRUE(tight.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
    EXPECT_EQ(loose.solverIterations, 0);
    // An error above zero shows that it was measured on the direct solution and not just reported
    // as 0 because no iteration ran.
    EXPECT_GT(loose.solverError, 0.0);
    EXPECT_LT(loose.solverError, 1e-12);
    // The volume gives 9 * 7 * 5 = 315 control points, so the refinement stops after 630
    // iterations.
    EXPECT_EQ(tight.solverIterations, 2 * tight.numX * tight.numY * tight.numZ);
    EXPECT_LT(tight.solverError, 1e-12);
    // Running to the limit must not drift away from the direct solution.
    EXPECT_LT((loose.controlPoints - tight.controlPoints).cwiseAbs().maxCoeff(), 1e-10);
}

// The parallel solver agrees with Eigen's least-squares conjugate gradient on the same system.
TEST(Bspline, SolverAgreesWithEigen) {
    auto f = [](double x, double y, double z) {
        return std::fmod(0.37 * x + 0.11 * y * y + 0.05 * z, 1.0);  // rough data: many iterations
    };
    const image_t vol = MakeVolume(30, 27, 9, f);
    bspline b;
    b.method = bspline::Method::DesignMatrixCG;
    b.tolerance = 1e-9;
    ASSERT_TRUE(b.CalcControlPts(vol, 0.7, 0.7, 0.7, 2));
    // Makes sure the solver really iterated; a fit finished by its start vector would compare
    // nothing.
    EXPECT_GT(b.solverIterations, 5);

    DesignMatrix A;
    // 27 is the number of slots per row for degree 2, 3 * 3 * 3.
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
    // Eigen gets the same start vector and tolerance as the fit. Only then can the iteration
    // counts be compared.
    b.CalcInitialGuess(y, g);
    Eigen::LeastSquaresConjugateGradient<Eigen::SparseMatrix<double, Eigen::RowMajor>> lscg;
    lscg.setTolerance(1e-9);
    lscg.compute(E);
    const Eigen::VectorXd ref = lscg.solveWithGuess(y, g);
    // Two iterations of slack allow for rounding, which can move the step at which the tolerance
    // is met.
    EXPECT_NEAR(static_cast<double>(b.solverIterations), static_cast<double>(lscg.iterations()), 2.0);
    EXPECT_LT((ref - b.controlPoints).cwiseAbs().maxCoeff(), 1e-6);
    EXPECT_LE(b.solverError, 1e-9);
}

TEST(Bspline, InitialGuessTakesNearestVoxel) {
    // Each value spells out its own voxel, x + 100 y + 10000 z, so a wrong choice shows which axis
    // is off.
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
        // For control point (5, 7, 3) the gaps 19 / 12, 14 / 9 and 2 give 7.125, 10.11 and 5,
        // hence voxel (7, 10, 5) and the value 51007.
        auto idx = [](int k, double gap, int n) { return std::clamp(static_cast<int>(std::round(gap * (k - 0.5))), 0, n - 1); };
        return idx(kx, b.gapX, 20) + 100.0 * idx(ky, b.gapY, 15) + 10000.0 * idx(kz, b.gapZ, 7);
    };
    EXPECT_EQ(g[0], 0.0);  // round(-0.5 gap) clamped to 0 on every axis
    // Control points are stored with y fastest, then x, then z, unlike the voxels, where x runs
    // fastest. Swapping the two orders would read the wrong entry.
    EXPECT_EQ(g[(3 * 14 + 5) * 11 + 7], expectAt(5, 7, 3));
    // At the far end rounding gives 20, 15 and 7, one past the last voxel on each axis, so the
    // upper clamp is needed.
    EXPECT_EQ(g[g.size() - 1], 19 + 100.0 * 14 + 10000.0 * 6);
}
