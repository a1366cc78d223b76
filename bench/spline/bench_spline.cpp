// Speed and memory of the B-spline fit and of the cylinder energy.
//   build/bench/spline/bench_spline [--benchmark_filter=...]
// Fit: generated frames of 256 x 256, 512 x 512 and 1024 x 1024 x 40 voxels (ratios 0.7, degree 2,
// tolerance 1e-7) by the separable solve, by the conjugate gradients on the design matrix and by
// Eigen's single-threaded LeastSquaresConjugateGradient on the same system, start vector and
// tolerance; time and peak memory. Quantile and normalisation of a 512 x 512 x 40 frame.

#include "bench/ProcMemory.h"
#include "detect/Cylinder.h"
#include "image/Bspline.h"
#include "image/DesignMatrix.h"
#include "image/LeastSquaresCG.h"
#include "image/Quantile.h"
#include "app/GUI.h"
#include "app/Logger.h"

#include <Eigen/IterativeLinearSolvers>
#include <Eigen/SparseCore>
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <tbb/global_control.h>
#include <tbb/info.h>

#include <cmath>
#include <fstream>
#include <memory>
#include <random>
#include <string>

using namespace veltrim;

namespace {

// Peak resident memory since the last ResetPeak, and the current one, MiB.
void ResetPeak() { bench::ResetPeakResident(); }
double PeakMiB() { return bench::StatusKiB("VmHWM:") / 1024.0; }
double RssMiB() { return bench::StatusKiB("VmRSS:") / 1024.0; }

// A bright layer with a grid of dark markers of radius 4, a slow brightness drift and noise.
image_t MakeFrame(int n, int slices) {
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 0.03);
    image_t v(static_cast<std::size_t>(slices), Eigen::MatrixXd(n, n));
    for (int z = 0; z < slices; ++z) {
        const double layer = std::exp(-0.5 * std::pow((z - slices / 2.0) / (slices / 5.0), 2));
        for (int c = 0; c < n; ++c)
            for (int r = 0; r < n; ++r) {
                const double dr = std::fmod(r, 20.0) - 10.0, dc = std::fmod(c, 20.0) - 10.0;
                const double marker = std::hypot(dr, dc) < 4.0 ? 0.35 : 1.0;
                const double drift = 0.8 + 0.2 * std::sin(r * 0.01) * std::cos(c * 0.013);
                v[z](r, c) = std::clamp(layer * marker * drift + noise(rng), 0.0, 1.0);
            }
    }
    return v;
}

// Eigen's least-squares conjugate gradient (one thread) on the design matrix of the fit, filled
// from the spline's own tables; returns the control points. Same start vector and tolerance.
Eigen::VectorXd EigenFit(const image_t& frame, double tol, Eigen::Index& iterations, double& error) {
    const int n = static_cast<int>(frame[0].rows()), slices = static_cast<int>(frame.size());
    bspline b;
    b.degree = 2;
    b.Nx = b.Ny = n;
    b.Nz = slices;
    b.numX = b.numY = static_cast<int>(std::ceil(n * 0.7));
    b.numZ = static_cast<int>(std::ceil(slices * 0.7));
    b.gapX = b.gapY = (n - 1.0) / (b.numX - 2);
    b.gapZ = (slices - 1.0) / (b.numZ - 2);
    b.CalcBasisFunc(b.basisX, b.numX, b.gapX);
    b.CalcBasisFunc(b.basisY, b.numY, b.gapY);
    b.CalcBasisFunc(b.basisZ, b.numZ, b.gapZ);
    const std::int64_t N = static_cast<std::int64_t>(n) * n * slices;
    const int M = b.numX * b.numY * b.numZ;
    Eigen::SparseMatrix<double, Eigen::RowMajor> E(N, M);
    E.reserve(Eigen::VectorXi::Constant(N, 27));
    auto cellOf = [](double v, double gap, int cells) { return std::min(static_cast<int>(std::floor(v / gap)), cells - 1); };
    Eigen::VectorXd y(N);
    for (int z = 0; z < slices; ++z) {
        const int cz = cellOf(z, b.gapZ, b.numZ - 2);
        for (int c = 0; c < n; ++c) {
            const int cy = cellOf(c, b.gapY, b.numY - 2);
            for (int r = 0; r < n; ++r) {
                const int cx = cellOf(r, b.gapX, b.numX - 2);
                const std::int64_t i = (static_cast<std::int64_t>(z) * n + c) * n + r;
                y[i] = frame[z](r, c);
                for (int jz = 0; jz < 3; ++jz)
                    for (int jx = 0; jx < 3; ++jx)
                        for (int jy = 0; jy < 3; ++jy) {
                            const double w = (b.basisX(jx, cx)(r) * b.basisY(jy, cy)(c)) * b.basisZ(jz, cz)(z);
                            if (std::abs(w) > 2e-15) E.insert(i, ((cz + jz) * b.numX + cx + jx) * b.numY + cy + jy) = w;
                        }
            }
        }
    }
    E.makeCompressed();
    Eigen::VectorXd g;
    b.CalcInitialGuess(y, g);
    Eigen::LeastSquaresConjugateGradient<Eigen::SparseMatrix<double, Eigen::RowMajor>> lscg;
    lscg.setTolerance(tol);
    lscg.compute(E);
    Eigen::VectorXd x = lscg.solveWithGuess(y, g);
    iterations = lscg.iterations();
    error = lscg.error();
    return x;
}

enum FitKind { kCG = 0, kEigen = 1, kSeparable = 2 };

// The whole fit of one frame of n x n x 40 (ratios 0.7, degree 2, tolerance 1e-7) at a number of
// threads: the project's conjugate gradients on its design matrix, Eigen's LSCG on the same system,
// or the separable solve. peak_MiB: resident memory the fit adds to the process (the frame itself,
// 8 n^2 40 bytes, excluded); peak_volumes: the same in volumes of doubles.
void BM_Fit(benchmark::State& state) {
    const auto kind = static_cast<FitKind>(state.range(0));
    const int n = static_cast<int>(state.range(1));
    const int threads = static_cast<int>(state.range(2));
    const std::int64_t N = static_cast<std::int64_t>(n) * n * 40;
    const double volumeMiB = 8.0 * static_cast<double>(N) / 1048576.0;
    // The design matrix takes ~330 bytes per voxel (Eigen's copy ~340 more): beyond ~14 GiB at
    // 1024 x 1024 x 40, not run on a shared machine.
    if (kind != kSeparable && n > 512) {
        state.SkipWithError("not run: the design matrix alone needs about 14 GiB at 1024 x 1024 x 40");
        for (auto _ : state) {
        }
        return;
    }
    const image_t frame = MakeFrame(n, 40);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    bspline b;
    b.tolerance = 1e-7;
    b.method = kind == kCG ? bspline::Method::DesignMatrixCG : bspline::Method::Separable;
    double peak = 0.0, iterations = 0.0, error = 0.0;
    Eigen::VectorXd eigenResult;
    for (auto _ : state) {
        const double base = RssMiB();
        ResetPeak();
        if (kind == kEigen) {
            Eigen::Index it = 0;
            eigenResult = EigenFit(frame, 1e-7, it, error);
            iterations = static_cast<double>(it);
        } else {
            if (!b.CalcControlPts(frame, 0.7, 0.7, 0.7, 2)) state.SkipWithError("fit refused");
            iterations = static_cast<double>(b.solverIterations);
            error = b.solverError;
        }
        peak = PeakMiB() - base;
    }
    state.counters["threads"] = threads;
    state.counters["iterations"] = iterations;
    state.counters["error"] = error;
    state.counters["peak_MiB"] = peak;
    state.counters["peak_volumes"] = peak / volumeMiB;
    state.counters["bytes_per_voxel"] = peak * 1048576.0 / static_cast<double>(N);
    if (kind == kCG) {
        // Distance to the separable solution of the same frame.
        bspline s;
        s.tolerance = 1e-7;
        s.CalcControlPts(frame, 0.7, 0.7, 0.7, 2);
        state.counters["max_diff_to_separable"] = (s.controlPoints - b.controlPoints).cwiseAbs().maxCoeff();
    }
}

// The brightness quantile of a 512 x 512 x 40 frame (q = 0.85, all slices): the serial heap and
// the parallel selection, at a number of threads; and the normalisation.
void BM_Quantile(benchmark::State& state) {
    const bool heap = state.range(0) == 1;
    const int threads = static_cast<int>(state.range(1));
    static const image_t frame = MakeFrame(512, 40);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    double q = 0.0;
    for (auto _ : state) q = heap ? QuantileImageHeap(frame, 0.85, -1, -1) : QuantileImage(frame, 0.85, -1, -1);
    state.counters["quantile"] = q;
    state.counters["threads"] = threads;
}

void BM_Normalize(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    image_t frame = MakeFrame(512, 40);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    static GUI gui;
    for (auto _ : state) gui.NormalizeImage(frame, 2.0);
    state.counters["threads"] = threads;
}

// One energy evaluation on a fitted 256 x 256 x 40 frame, single thread.
template <class T>
void BM_EvaluateCylinder(benchmark::State& state) {
    static bspline b = [] {
        bspline s;
        s.tolerance = 1e-7;
        s.CalcControlPts(MakeFrame(128, 20), 0.7, 0.7, 0.7, 2);
        return s;
    }();
    fem::DiffScalarBase::setVariableCount(3);
    double x = 40.3, y = 50.7;
    for (auto _ : state) {
        T res;
        if constexpr (std::is_same_v<T, double>) {
            cylinder::EvaluateCylinder(b, x, y, 6.0, 4.2, cylinder::H, res, false);
        } else {
            cylinder::EvaluateCylinder(b, T(std::size_t{0}, x), T(std::size_t{1}, y), 6.0, T(std::size_t{2}, 4.2),
                                       cylinder::H, res, false);
        }
        benchmark::DoNotOptimize(res);
        x = x > 80.0 ? 40.3 : x + 0.37;
    }
    state.counters["evals_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

}  // namespace

BENCHMARK(BM_EvaluateCylinder<double>);
BENCHMARK(BM_EvaluateCylinder<fem::DScalar1>);
BENCHMARK(BM_Fit)
    ->ArgNames({"kind", "n", "threads"})
    ->Args({kCG, 256, 1})->Args({kCG, 256, 8})->Args({kEigen, 256, 1})->Args({kSeparable, 256, 1})->Args({kSeparable, 256, 8})
    ->Args({kCG, 512, 1})->Args({kCG, 512, 8})->Args({kEigen, 512, 1})->Args({kSeparable, 512, 1})->Args({kSeparable, 512, 8})
    ->Args({kCG, 1024, 8})->Args({kEigen, 1024, 1})->Args({kSeparable, 1024, 1})->Args({kSeparable, 1024, 8})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Quantile)->ArgNames({"heap", "threads"})->Args({1, 1})->Args({0, 1})->Args({0, 8})->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Normalize)->ArgNames({"threads"})->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
    logger().set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
