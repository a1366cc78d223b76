/*
 * Fits a tensor-product B-spline of degree 2 or 3 to a voxel volume by least squares, and
 * evaluates it on the points of a disk. The fit checks its input, picks control point counts and
 * spacings, builds per-axis tables of polynomial pieces, then solves for the coefficients through
 * one of two solvers chosen by a member. Both solvers sample the same tables once per voxel
 * coordinate, and both store their result in the same coefficient vector. Evaluation reads that
 * vector and the tables without bounds tests, so it needs a successful fit first. A refused fit
 * clears the counts, tables and coefficients, so no half-built model remains.
 */
#include "image/Bspline.h"

#include "app/Logger.h"
#include "image/AvailableMemory.h"
#include "image/DesignMatrix.h"
#include "image/LeastSquaresCG.h"
#include "image/Quadrature.h"
#include "image/SeparableFit.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <new>
#include <type_traits>
#include <vector>

namespace veltrim {

// One disk rule serves the splines built here: the constructor stores only its address, so the
// rule must outlive them and is not freed with them.
const quadrature quad_(6);

namespace {

// The closing debug lines of a fit: how far the solution moved from the initial guess, and the
// solver's iterations and error.
void LogFitFigures(const Eigen::VectorXd& guess, const Eigen::VectorXd& solution, std::int64_t iterations,
                   double error) {
    auto& log = logger();
    // Stored as an array rather than left as an Eigen expression, so the mean and the maximum do
    // not each recompute the differences. Both are undefined on an empty array, hence the size
    // tests below.
    const Eigen::ArrayXd diff = (guess - solution).array().abs();
    log.debug("guess mean_err = {}", diff.size() > 0 ? diff.mean() : 0.0);
    log.debug("guess max_err = {}", diff.size() > 0 ? diff.maxCoeff() : 0.0);
    log.debug("LSCG #iteration = {}", iterations);
    log.debug("LSCG error = {}", error);
}

// Coefficients of the cubic pieces in CalcBasisFunc. They are tied together by continuity at the
// knots: at t = 1, n2a gives 1.5 - 11/12 = 7/12 and n2b gives 4.5 + 7/12 - 3 - 1.5 = 7/12.
constexpr double k11over12 = 0.9166666666666666;
constexpr double k7over12 = 0.5833333333333334;
constexpr double k1over6 = 1.0 / 6.0;
constexpr double k4over3 = 4.0 / 3.0;
constexpr double k2over3 = 2.0 / 3.0;

// Cell of sample coordinate v (voxels) on an axis of `cells` cells of length gap; the last voxel,
// which lies on the last knot, belongs to the last cell.
int SampleCell(double v, double gap, int cells) {
    // With 10 voxels and 3 cells the gap is 3, so v = 9 gives 9 / 3 = 3, one past the last cell,
    // and the clamp returns 2. Without it the table lookup in SampleAxis would run past its last
    // column.
    int c = static_cast<int>(std::floor(v / gap));
    if (c >= cells) c = cells - 1;
    if (c < 0) c = 0;
    return c;
}

// Per-sample cell and the degree + 1 basis values on that cell, for one axis.
struct AxisSamples {
    std::vector<int> cell;
    // Weight j of sample v is element v * (degree + 1) + j, so the weights of one sample are
    // adjacent.
    std::vector<double> w;  // n x (degree + 1)
    // A cell that holds no voxel, possible when the gap is below 1, keeps begin = end = 0, an
    // empty range.
    std::vector<int> cellBegin, cellEnd;  // samples of each cell: [cellBegin, cellEnd)
};

// Evaluates the basis once per coordinate of an axis instead of once per voxel; the three axes'
// weights are multiplied later. The cell count comes from the table, so the table must have been
// built with the same gap.
AxisSamples SampleAxis(const bspline::Basis& table, int n, double gap, int degree) {
    const int cells = static_cast<int>(table.cols());
    AxisSamples s;
    s.cell.resize(static_cast<std::size_t>(n));
    s.w.resize(static_cast<std::size_t>(n) * static_cast<std::size_t>(degree + 1));
    s.cellBegin.assign(static_cast<std::size_t>(cells), 0);
    s.cellEnd.assign(static_cast<std::size_t>(cells), 0);
    for (int v = 0; v < n; ++v) {
        const int c = SampleCell(v, gap, cells);
        s.cell[static_cast<std::size_t>(v)] = c;
        for (int j = 0; j <= degree; ++j)
            s.w[static_cast<std::size_t>(v) * static_cast<std::size_t>(degree + 1) + static_cast<std::size_t>(j)] =
                table(j, c)(static_cast<double>(v));
    }
    // Cells are non-decreasing in v, so each cell's samples are one run.
    for (int v = n - 1; v >= 0; --v) s.cellBegin[static_cast<std::size_t>(s.cell[static_cast<std::size_t>(v)])] = v;
    // The backward sweep leaves the first sample of each cell, this forward one the last sample
    // plus 1. For 10 voxels and gap 3 the cells are 0 0 0 1 1 1 2 2 2 2, so cell 2 gets [6, 10).
    for (int v = 0; v < n; ++v) s.cellEnd[static_cast<std::size_t>(s.cell[static_cast<std::size_t>(v)])] = v + 1;
    return s;
}

// Control-point count along an axis of n voxels: ceil(n ratio), at least the smallest count whose
// basis table is complete (2 degree). Returns -1 for a count beyond int.
int ControlPointCount(int n, double ratio, int degree, char axis) {
    // For degree 2 the minimum is 4: 10 voxels at ratio 0.5 give 5 points, while at ratio 0.3 the
    // 3 points are raised to 4. A zero or negative ratio also ends at the minimum.
    const int minimum = 2 * degree;
    const double v = std::ceil(static_cast<double>(n) * ratio);
    if (!(v >= minimum)) {
        logger().warn("Too few control points along {} for degree {} ({} voxels, ratio {}): raised to {}.", axis,
                      degree, n, ratio, minimum);
        return minimum;
    }
    // Tested while still a double, because converting an out-of-range value to int is undefined.
    if (v > static_cast<double>(INT_MAX)) return -1;
    return static_cast<int>(v);
}

}  // namespace

// The three derivative variables are those of x, y and r in the DScalar1 overload of InterpDisk.
bspline::bspline() : quadRule(&quad_) { DScalar1::setVariableCount(3); }

void bspline::SetResolution(double x, double y, double z) {
    resolutionX = x;
    resolutionY = y;
    resolutionZ = z;
}

// Leaves degree, resolution, tolerance and method as they are. The zero counts alone make IsFitted
// return false for degrees 2 and 3.
void bspline::ClearFit() {
    controlPoints.resize(0);
    Nx = Ny = Nz = 0;
    numX = numY = numZ = 0;
    gapX = gapY = gapZ = 0.0;
    basisX.resize(0, 0);
    basisY.resize(0, 0);
    basisZ.resize(0, 0);
    basisXDiff.resize(0, 0);
    basisYDiff.resize(0, 0);
    solverIterations = 0;
    solverError = 0.0;
}

// The degree test must come first: at degree 0 the zero counts would pass the minimum of 2 *
// degree. The column tests notice a degree changed after the fit, since tables built for degree 2
// have num - 2 columns and degree 3 expects num - 3.
bool bspline::IsFitted() const {
    if (degree != 2 && degree != 3) return false;
    if (numX < 2 * degree || numY < 2 * degree || numZ < 2 * degree) return false;
    const Eigen::Index m = static_cast<Eigen::Index>(numX) * numY * numZ;
    return controlPoints.size() == m && basisX.cols() == numX - degree && basisY.cols() == numY - degree &&
           basisZ.cols() == numZ - degree && basisXDiff.cols() == numX - degree &&
           basisYDiff.cols() == numY - degree && basisX.rows() == degree + 1;
}

// Order matters: the counts depend on the validated sizes, the gaps on the counts, the tables on
// the gaps, and both solvers on the tables. Each failing path calls ClearFit before returning, so
// an earlier fit does not survive a refused one.
bool bspline::CalcControlPts(const image_t& volume, double xratio, double yratio, double zratio, int degree_) {
    degree = degree_;
    auto& log = logger();
    log.info("====================================================");
    log.info("B-Spline degree = {}", degree);
    log.info("Start calculating control points...");
    if (degree != 2 && degree != 3) {
        log.error("B-spline fit refused: degree {} is not supported (only 2 and 3).", degree);
        ClearFit();
        return false;
    }
    // A NaN ratio would otherwise pass the comparison below and be raised to the minimum count as
    // if it were merely small.
    if (!std::isfinite(xratio) || !std::isfinite(yratio) || !std::isfinite(zratio)) {
        log.error("B-spline fit refused: control point ratios must be finite (xratio={}, yratio={}, zratio={}).",
                  xratio, yratio, zratio);
        ClearFit();
        return false;
    }
    // Only a warning: the fit goes on, and ControlPointCount raises counts that are too low.
    if (xratio < 0.5 || yratio < 0.5 || zratio < 0.5)
        log.warn("Control point size too small: xratio={}, yratio={} and zratio={}.", xratio, yratio, zratio);

    if (volume.empty()) {
        log.error("B-spline fit refused: the volume has no slices.");
        ClearFit();
        return false;
    }
    // The sample count and the row numbering take their sizes from slice 0, so a slice of another
    // size would be read out of range.
    for (std::size_t k = 1; k < volume.size(); ++k) {
        if (volume[k].rows() != volume[0].rows() || volume[k].cols() != volume[0].cols()) {
            log.error("B-spline fit refused: slice {} has {} x {} voxels, slice 0 has {} x {}.", k, volume[k].rows(),
                      volume[k].cols(), volume[0].rows(), volume[0].cols());
            ClearFit();
            return false;
        }
    }
    Nz = static_cast<int>(volume.size());
    Nx = static_cast<int>(volume[0].rows());
    Ny = static_cast<int>(volume[0].cols());
    const std::int64_t N = static_cast<std::int64_t>(Nz) * Nx * Ny;
    log.debug("Sample points:  N= {} Nx= {} Ny= {} Nz= {}", N, Nx, Ny, Nz);
    // One voxel along an axis would make its gap 0, and the basis functions divide by the gap.
    if (Nx < 2 || Ny < 2 || Nz < 2) {
        log.error("B-spline fit refused: the volume of {} rows, {} columns and {} slices needs at least 2 voxels "
                  "along every axis.",
                  Nx, Ny, Nz);
        ClearFit();
        return false;
    }

    numX = ControlPointCount(Nx, xratio, degree, 'x');
    numY = ControlPointCount(Ny, yratio, degree, 'y');
    numZ = ControlPointCount(Nz, zratio, degree, 'z');
    // The product is formed in double so it cannot overflow before it is compared; after this test
    // the int product M is exact.
    const double Md = static_cast<double>(numX) * numY * numZ;
    if (numX < 0 || numY < 0 || numZ < 0 || Md > static_cast<double>(INT_MAX)) {
        log.error("B-spline fit refused: too many control points (ratios {}, {}, {}).", xratio, yratio, zratio);
        ClearFit();
        return false;
    }
    const int M = numX * numY * numZ;
    log.debug("Control points: num= {} numX= {} numY= {} numZ={}", M, numX, numY, numZ);

    // The method's temporaries must fit into memory: for the conjugate gradients the design matrix,
    // the samples (N) and the solver's vectors (6 of M); for the separable solve the start vector,
    // the result and the passes along the axes.
    const int slots = (degree + 1) * (degree + 1) * (degree + 1);
    const double need =
        method == Method::DesignMatrixCG
            ? DesignMatrix::AllocationBytes(N, slots) + 8.0 * (static_cast<double>(N) + 6.0 * Md)
            : 8.0 * 2.0 * Md + SeparableSolveBytes(Nx, Ny, Nz, numX, numY, numZ);
    // A negative value means the available memory is unknown, and the test is skipped. Otherwise a
    // tenth is kept in reserve: a need of 9.5 GiB with 10 GiB available is refused, as 9.5 > 9.
    const double available = AvailableMemoryBytes();
    if (available >= 0.0 && need > 0.9 * available) {
        const double gib = 1024.0 * 1024.0 * 1024.0;
        log.error("B-spline fit refused: the least-squares system ({} x {}) needs about {:.2f} GiB of memory, only "
                  "{:.2f} GiB is available. Crop the volume or lower the control point ratios.",
                  N, M, need / gib, available / gib);
        ClearFit();
        return false;
    }

    // The estimate above can miss (other programs, address-space limits): an allocation that fails
    // refuses the fit instead of ending the program.
    try {
        // Spreads the cells so the first voxel lies on the first knot and the last voxel on the
        // last: 10 voxels and 5 points of degree 2 give 9 / 3 = 3. The divisor is at least the
        // degree, because counts are at least 2 * degree.
        gapX = static_cast<double>(Nx - 1) / static_cast<double>(numX - degree);
        gapY = static_cast<double>(Ny - 1) / static_cast<double>(numY - degree);
        gapZ = static_cast<double>(Nz - 1) / static_cast<double>(numZ - degree);
        log.debug("xratio = {}  yratio = {}  zratio = {}", xratio, yratio, zratio);
        log.debug("gapX = {}px  gapY = {}px  gapZ = {}px", gapX, gapY, gapZ);
        log.debug("gapX = {}um  gapY = {}um  gapZ = {}um", gapX * resolutionX, gapY * resolutionY, gapZ * resolutionZ);

        // Derivative tables exist for x and y only, since InterpDisk takes z as a plain double.
        CalcBasisFunc(basisXDiff, numX, gapX);
        CalcBasisFunc(basisYDiff, numY, gapY);
        CalcBasisFunc(basisX, numX, gapX);
        CalcBasisFunc(basisY, numY, gapY);
        CalcBasisFunc(basisZ, numZ, gapZ);

        if (method == Method::DesignMatrixCG)
            FitDesignMatrixCG(volume);
        else
            FitSeparable(volume);
    } catch (const std::bad_alloc&) {
        log.error("B-spline fit refused: out of memory for the least-squares system ({} x {}). Crop the volume or "
                  "lower the control point ratios.",
                  N, M);
        ClearFit();
        return false;
    }

    log.info("Control points calculated...");
    log.info("====================================================");
    return true;
}

// Forms the matrix explicitly, with room for 27 entries per row at degree 2 and 64 at degree 3.
void bspline::FitDesignMatrixCG(const image_t& volume) {
    auto& log = logger();
    const std::int64_t N = static_cast<std::int64_t>(Nz) * Nx * Ny;
    const int M = numX * numY * numZ;
    DesignMatrix A;
    A.Allocate(N, M, (degree + 1) * (degree + 1) * (degree + 1));

    // Samples: row index fastest, then column, then slice (each slice's storage is column-major).
    Eigen::VectorXd y(N);
    const std::int64_t sliceSize = static_cast<std::int64_t>(Nx) * Ny;
    for (int z = 0; z < Nz; ++z)
        y.segment(z * sliceSize, sliceSize) = Eigen::Map<const Eigen::VectorXd>(volume[z].data(), sliceSize);

    log.info("Calculating & filling least square matrix...");
    CalcLeastSquareMat(A);
    log.debug("Least square matrix A size = {} * {}", N, M);
    log.debug("A: # non-zero elements = {}", A.nonZeros());

    SolveLeastSquare(A, y);
}

// Turns each axis's table into cells and weights at the voxel positions. The axes go in the order
// x, y, z, with x the row index of a slice.
SeparableSystem bspline::MakeSeparableSystem() const {
    auto axis = [this](const Basis& table, int n, int num, double gap) {
        const AxisSamples s = SampleAxis(table, n, gap, degree);
        return SplineAxis(n, num, degree, s.cell, s.w);
    };
    return SeparableSystem{axis(basisX, Nx, numX, gapX), axis(basisY, Ny, numY, gapY), axis(basisZ, Nz, numZ, gapZ)};
}

void bspline::FitSeparable(const image_t& volume) {
    auto& log = logger();
    const std::int64_t N = static_cast<std::int64_t>(Nz) * Nx * Ny;
    const int M = numX * numY * numZ;
    // A = Bz x By x Bx is never formed: the first pass over the samples applies the three 1-D
    // least-squares solves, the second (in FinishSeparable) checks the residual.
    log.info("Calculating & filling least square matrix...");
    const SeparableSystem sys = MakeSeparableSystem();
    Eigen::VectorXd direct;
    sys.ApplyToVolume(SplineAxis::Op::Solve, volume, direct, [N](std::int64_t i) { logger().trace("{} / {}", i, N); });
    log.debug("Least square matrix A size = {} * {}", N, M);
    log.debug("A: # non-zero elements = {}", sys.nonZeros());

    log.info("Least square using method 2: Conjugate Gradient");
    log.info("LS conjugate gradient computing...");
    log.info("LSCG Estimating initial guess...");
    Eigen::VectorXd guess;
    // The direct solution already exists here; this guess is also the reference against which
    // LogFitFigures measures how far the solution lies.
    CalcInitialGuess(volume, guess);
    log.info("Solving linear system...");
    // The conjugate gradients start at the direct solution; its residual normally passes their test.
    const SeparableResult res = FinishSeparable(sys, volume, guess, tolerance, 2 * static_cast<std::int64_t>(M), direct);
    // The swap hands over the solution without copying its M values; LogFitFigures must therefore
    // read controlPoints, not direct.
    controlPoints.swap(direct);
    solverIterations = res.iterations;
    solverError = res.error;
    LogFitFigures(guess, controlPoints, res.iterations, res.error);
}

template <class T>
void bspline::CalcBasisFunc(Eigen::Matrix<std::function<T(T)>, Eigen::Dynamic, Eigen::Dynamic>& table, int num,
                            double gap) const {
    if (degree != 2 && degree != 3) return;
    // The end pieces of both sides need 2 degree control points; with fewer they would not fit.
    if (num < 2 * degree) {
        table.resize(0, 0);
        return;
    }
    const int m = num - degree;
    const double md = m;
    table.resize(degree + 1, m);
    if (degree == 2) {
        // The end function is 1 at x = 0 and falls to 0 at the first inner knot, so the first
        // control point alone sets the value at the border.
        table(0, 0) = [gap](T x) -> T {
            const T a = x / gap - 1.0;
            return a * a;
        };
        table(1, 0) = [gap](T x) -> T {
            const T a = x / gap - 1.0;
            return -1.5 * (a * a) - a + 0.5;
        };
        table(0, 1) = [gap](T x) -> T {
            const T a = x / gap - 1.0;
            return 0.5 * (a * a) - a + 0.5;
        };
        // The right end repeats the left-end formulas with the distance from the last knot, m - t,
        // in place of t.
        table(2, m - 1) = [gap, md](T x) -> T {
            const T b = (md - x / gap) - 1.0;
            return b * b;
        };
        table(1, m - 1) = [gap, md](T x) -> T {
            const T b = (md - x / gap) - 1.0;
            return -1.5 * (b * b) - b + 0.5;
        };
        table(2, m - 2) = [gap, md](T x) -> T {
            const T b = (md - x / gap) - 1.0;
            return 0.5 * (b * b) - b + 0.5;
        };
        // Function i + 1 spans cells i - 1, i and i + 1, with u running from -1 to 2 across them.
        // Its pieces meet at 0.5 on both inner knots. With 4 points the loop does not run, and the
        // end pieces fill the table.
        for (int i = 1; i <= num - 4; ++i) {
            const double id = i;
            table(2, i - 1) = [gap, id](T x) -> T {
                const T u = x / gap - id;
                return 0.5 * (u * u) + u + 0.5;
            };
            table(1, i) = [gap, id](T x) -> T {
                const T u = x / gap - id;
                return u - u * u + 0.5;
            };
            table(0, i + 1) = [gap, id](T x) -> T {
                const T u = x / gap - id;
                return 0.5 * (u * u) - 2.0 * u + 2.0;
            };
        }
        return;
    }

    // Degree 3: the three left-end functions in t, their mirror images in s = m - t.
    auto n0 = [](const T& t) -> T {
        const T a = t - 1.0;
        return -(a * a * a);
    };
    // This function spans two cells, the a piece for t in [0, 1] and the b piece for [1, 2]; both
    // give 0.25 at t = 1. The next function has three pieces in the same way.
    auto n1a = [](const T& t) -> T { return 3.0 * t + (1.75 * (t * t * t) - 4.5 * (t * t)); };
    auto n1b = [](const T& t) -> T { return -3.0 * t + (1.5 * (t * t) - 0.25 * (t * t * t)) + 2.0; };
    auto n2a = [](const T& t) -> T { return 1.5 * (t * t) - k11over12 * (t * t * t); };
    auto n2b = [](const T& t) -> T { return 4.5 * t + (k7over12 * (t * t * t) - 3.0 * (t * t)) - 1.5; };
    auto n2c = [](const T& t) -> T { return 1.5 * (t * t) - (t * t * t) * k1over6 - 4.5 * t + 4.5; };
    table(0, 0) = [gap, n0](T x) -> T { return n0(x / gap); };
    table(1, 0) = [gap, n1a](T x) -> T { return n1a(x / gap); };
    table(0, 1) = [gap, n1b](T x) -> T { return n1b(x / gap); };
    table(2, 0) = [gap, n2a](T x) -> T { return n2a(x / gap); };
    table(1, 1) = [gap, n2b](T x) -> T { return n2b(x / gap); };
    table(0, 2) = [gap, n2c](T x) -> T { return n2c(x / gap); };
    // Mirroring sends entry (j, c) to (3 - j, m - 1 - c), so the left entry (0, 2) becomes (3, m -
    // 3).
    table(3, m - 1) = [gap, md, n0](T x) -> T { return n0(md - x / gap); };
    table(2, m - 1) = [gap, md, n1a](T x) -> T { return n1a(md - x / gap); };
    table(3, m - 2) = [gap, md, n1b](T x) -> T { return n1b(md - x / gap); };
    table(1, m - 1) = [gap, md, n2a](T x) -> T { return n2a(md - x / gap); };
    table(2, m - 2) = [gap, md, n2b](T x) -> T { return n2b(md - x / gap); };
    table(3, m - 3) = [gap, md, n2c](T x) -> T { return n2c(md - x / gap); };
    // Function i + 3 covers cells i to i + 3 and is centred on knot i + 2, where it is 2/3; on the
    // neighbouring knots it is 1/6. With 6 points the loop is empty.
    for (int i = 0; i <= num - 7; ++i) {
        const double shift = i + 2;
        table(3, i) = [gap, shift](T x) -> T {
            const T u = x / gap - shift;
            return 2.0 * u + (u * u + (u * u * u) * k1over6) + k4over3;
        };
        table(2, i + 1) = [gap, shift](T x) -> T {
            const T u = x / gap - shift;
            return -0.5 * (u * u * u) - u * u + k2over3;
        };
        table(1, i + 2) = [gap, shift](T x) -> T {
            const T u = x / gap - shift;
            return 0.5 * (u * u * u) - u * u + k2over3;
        };
        table(0, i + 3) = [gap, shift](T x) -> T {
            const T u = x / gap - shift;
            return u * u - (u * u * u) * k1over6 - 2.0 * u + k4over3;
        };
    }
}

// The template's body is visible only here, so other sources can link only against these two
// instantiations.
template void bspline::CalcBasisFunc<double>(Basis&, int, double) const;
template void bspline::CalcBasisFunc<fem::DScalar1>(BasisDiff&, int, double) const;

// Each row is the product of three 1-D weight sets, so only per-axis samples are evaluated. The
// row number is z Nx Ny + y Nx + x, which must agree with the order of the sample vector.
void bspline::CalcLeastSquareMat(DesignMatrix& A) const {
    const int d = degree;
    const int d1 = d + 1;
    const AxisSamples sx = SampleAxis(basisX, Nx, gapX, d);
    const AxisSamples sy = SampleAxis(basisY, Ny, gapY, d);
    const AxisSamples sz = SampleAxis(basisZ, Nz, gapZ, d);
    const std::int64_t sliceSize = static_cast<std::int64_t>(Nx) * Ny;
    const std::int64_t N = sliceSize * Nz;

    auto fillRow = [&](std::int64_t i, int x, int y, int z) {
        const int cx = sx.cell[static_cast<std::size_t>(x)], cy = sy.cell[static_cast<std::size_t>(y)],
                  cz = sz.cell[static_cast<std::size_t>(z)];
        const double* wx = &sx.w[static_cast<std::size_t>(x) * static_cast<std::size_t>(d1)];
        const double* wy = &sy.w[static_cast<std::size_t>(y) * static_cast<std::size_t>(d1)];
        const double* wz = &sz.w[static_cast<std::size_t>(z) * static_cast<std::size_t>(d1)];
        int* cols = A.rowColumnsMutable(i);
        double* vals = A.rowValuesMutable(i);
        int n = 0;
        // This nesting yields ascending column numbers within a row, because ky runs fastest in
        // the control point index, then kx, then kz.
        for (int jz = 0; jz < d1; ++jz)
            for (int jx = 0; jx < d1; ++jx)
                for (int jy = 0; jy < d1; ++jy) {
                    const double w = (wx[jx] * wy[jy]) * wz[jz];
                    // Weights that vanish, up to rounding, are not stored. Voxel (0, 0, 0) has
                    // weights 1, 0, 0 on each axis at degree 2, so its row keeps one entry, column
                    // 0 with value 1, out of 27.
                    if (std::abs(w) > 2e-15) {
                        cols[n] = ((cz + jz) * numX + cx + jx) * numY + cy + jy;
                        vals[n] = w;
                        ++n;
                    }
                }
        A.setRowCount(i, n);
    };

    // Progress at every fifth of the rows; the rows in between are filled in parallel.
    const std::int64_t step = std::max<std::int64_t>(1, static_cast<std::int64_t>(static_cast<double>(N) * 0.2));
    for (std::int64_t b0 = 0; b0 < N; b0 += step) {
        logger().trace("{} / {}", b0, N);
        const std::int64_t b1 = std::min(N, b0 + step);
        tbb::parallel_for(tbb::blocked_range<std::int64_t>(b0, b1, 4096),
                          [&](const tbb::blocked_range<std::int64_t>& br) {
                              // The coordinates are divided out once per block and then counted
                              // up. With Nx = 4 and Ny = 3, row 17 starts at z = 1, y = 1, x = 1.
                              // Tasks write different rows, so they need no lock.
                              std::int64_t i = br.begin();
                              int z = static_cast<int>(i / sliceSize);
                              const std::int64_t rem = i % sliceSize;
                              int y = static_cast<int>(rem / Nx), x = static_cast<int>(rem % Nx);
                              for (; i != br.end(); ++i) {
                                  fillRow(i, x, y, z);
                                  if (++x == Nx) {
                                      x = 0;
                                      if (++y == Ny) {
                                          y = 0;
                                          ++z;
                                      }
                                  }
                              }
                          });
    }

    // A full row of cells (cx, cy, cz) holds the columns first + ((jz numX + jx) numY + jy).
    std::vector<int> offsets;
    // Same nesting as fillRow, so the n-th offset belongs to the n-th weight of a row with nothing
    // dropped.
    for (int jz = 0; jz < d1; ++jz)
        for (int jx = 0; jx < d1; ++jx)
            for (int jy = 0; jy < d1; ++jy) offsets.push_back((jz * numX + jx) * numY + jy);
    A.SetFullRowPattern(offsets);

    // Colours of the transposed product: rows of (z cell cz, y cell cy) touch control points with
    // kz in cz..cz+d and ky in cy..cy+d, so cells equal modulo d + 1 in both never share a column.
    A.colours.assign(static_cast<std::size_t>(d1 * d1), {});
    const int cellsY = numY - d, cellsZ = numZ - d;
    for (int cz = 0; cz < cellsZ; ++cz) {
        const int z0 = sz.cellBegin[static_cast<std::size_t>(cz)], z1 = sz.cellEnd[static_cast<std::size_t>(cz)];
        // Cells without voxels have no rows; they occur when the control points are denser than
        // the voxels.
        if (z1 <= z0) continue;
        for (int cy = 0; cy < cellsY; ++cy) {
            const int y0 = sy.cellBegin[static_cast<std::size_t>(cy)], y1 = sy.cellEnd[static_cast<std::size_t>(cy)];
            if (y1 <= y0) continue;
            // The rows of a cell pair form one run per slice. With Nx = 4, Ny = 3, z in [1, 3) and
            // y in [1, 3), first is 16, length 8 and stride 12: rows 16 to 23 and 28 to 35.
            DesignMatrix::RowGroup g;
            g.first = z0 * sliceSize + static_cast<std::int64_t>(y0) * Nx;
            g.length = static_cast<std::int64_t>(y1 - y0) * Nx;
            g.runs = z1 - z0;
            g.stride = sliceSize;
            // At degree 2 there are 9 colours: cells (4, 5) and (1, 2) both get 1 * 3 + 2 = 5.
            A.colours[static_cast<std::size_t>((cz % d1) * d1 + cy % d1)].push_back(g);
        }
    }
}

void bspline::SolveLeastSquare(const DesignMatrix& A, const Eigen::VectorXd& y) {
    auto& log = logger();
    log.info("Least square using method 2: Conjugate Gradient");
    log.info("LS conjugate gradient computing...");
    LeastSquaresCG solver(A);
    solver.setTolerance(tolerance);
    log.info("LSCG Estimating initial guess...");
    Eigen::VectorXd guess;
    CalcInitialGuess(y, guess);
    log.info("Solving linear system...");
    // A copy, so that the guess is still there for the log figures after the solve.
    controlPoints = guess;
    const LscgResult res = solver.SolveWithGuess(y, controlPoints);
    solverIterations = res.iterations;
    solverError = res.error;
    LogFitFigures(guess, controlPoints, res.iterations, res.error);
}

namespace {

// g[(kz numX + kx) numY + ky] = sample(ix, iy, iz) of the voxel nearest to the control point.
template <class Sample>
void NearestSamples(const bspline& b, Sample sample, Eigen::VectorXd& g) {
    const double s = b.degree == 2 ? 0.5 : 2.0;
    g.resize(static_cast<Eigen::Index>(b.numX) * b.numY * b.numZ);
    auto nearest = [s](int k, double gap, int n) {
        const int i = static_cast<int>(std::round(gap * (k - s)));
        // The end control points can fall outside the volume: at degree 2 with gap 3, k = 0 gives
        // round(-1.5) = -2, which becomes voxel 0.
        return std::clamp(i, 0, n - 1);
    };
    // Each kz writes its own stretch of numX * numY elements of g, so the tasks do not overlap.
    tbb::parallel_for(0, b.numZ, [&](int kz) {
        const int iz = nearest(kz, b.gapZ, b.Nz);
        // Rows fastest on the read side: the samples lie column by column.
        for (int ky = 0; ky < b.numY; ++ky) {
            const int iy = nearest(ky, b.gapY, b.Ny);
            for (int kx = 0; kx < b.numX; ++kx) {
                const int ix = nearest(kx, b.gapX, b.Nx);
                g[(static_cast<Eigen::Index>(kz) * b.numX + kx) * b.numY + ky] = sample(ix, iy, iz);
            }
        }
    });
}

}  // namespace

void bspline::CalcInitialGuess(const Eigen::VectorXd& y, Eigen::VectorXd& g) const {
    const std::int64_t sliceSize = static_cast<std::int64_t>(Nx) * Ny;
    NearestSamples(
        *this, [&](int ix, int iy, int iz) { return y[iz * sliceSize + static_cast<std::int64_t>(iy) * Nx + ix]; }, g);
}

// Reads the slices directly, so the separable fit needs no flattened copy of the samples.
void bspline::CalcInitialGuess(const image_t& volume, Eigen::VectorXd& g) const {
    NearestSamples(*this, [&](int ix, int iy, int iz) { return volume[static_cast<std::size_t>(iz)](ix, iy); }, g);
}

// Sums (degree + 1)^3 coefficients per disk point. Cells are not clamped here, unlike in
// SampleCell: a point on or beyond the last knot would index past the tables.
template <class T, class Table>
void bspline::InterpDiskHelper(const T& x, const T& y, double z, const T& r, Eigen::Matrix<T, -1, 1>& out,
                               const Table& tableX, const Table& tableY, const Basis& tableZ) const {
    const int d1 = degree + 1;
    const int cz = static_cast<int>(std::floor(z / gapZ));
    const int n = quadRule->numDiskPts;
    if (out.size() != n) out.resize(n);
    double bz[4];
    // The disk lies in a plane of constant z, so the z weights are computed once for its points.
    for (int j = 0; j < d1; ++j) bz[j] = tableZ(j, cz)(z);
    T bx[4], by[4];
    const double* cp = controlPoints.data();
    for (int k = 0; k < n; ++k) {
        const T px = x + r * quadRule->xyArray(k, 0);
        const T py = y + r * quadRule->xyArray(k, 1);
        // The cell index needs a plain number; px and py keep their derivatives for the basis
        // functions.
        double pxv, pyv;
        if constexpr (std::is_same_v<T, double>) {
            pxv = px;
            pyv = py;
        } else {
            pxv = px.getValue();
            pyv = py.getValue();
        }
        const int cx = static_cast<int>(std::floor(pxv / gapX));
        const int cy = static_cast<int>(std::floor(pyv / gapY));
        for (int j = 0; j < d1; ++j) {
            bx[j] = tableX(j, cx)(px);
            by[j] = tableY(j, cy)(py);
        }
        T sum(0.0);
        for (int jz = 0; jz < d1; ++jz) {
            for (int jx = 0; jx < d1; ++jx) {
                // Neighbours in ky are adjacent in memory, so the innermost loop reads consecutive
                // coefficients.
                const double* row = cp + ((static_cast<Eigen::Index>(cz + jz) * numX + cx + jx) * numY + cy);
                for (int jy = 0; jy < d1; ++jy) sum += ((row[jy] * bx[jx]) * by[jy]) * bz[jz];
            }
        }
        out[k] = sum;
    }
}

void bspline::InterpDisk(double x, double y, double z, double r, Eigen::VectorXd& out) const {
    InterpDiskHelper<double, Basis>(x, y, z, r, out, basisX, basisY, basisZ);
}

// The gradient enters through px and py alone; the z weights and the coefficients are constants
// here.
void bspline::InterpDisk(DScalar1 x, DScalar1 y, double z, DScalar1 r, Eigen::Matrix<DScalar1, -1, 1>& out) const {
    InterpDiskHelper<DScalar1, BasisDiff>(x, y, z, r, out, basisXDiff, basisYDiff, basisZ);
}

}  // namespace veltrim
