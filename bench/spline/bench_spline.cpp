// Speed and memory of the B-spline fit and of the cylinder energy.
//   build/bench/spline/bench_spline [--benchmark_filter=...]
// Fit: generated frames of 256 x 256 x 40 and 512 x 512 x 40 voxels (ratios 0.7, degree 2,
// tolerance 1e-7). The parallel solver is timed next to Eigen's single-threaded
// LeastSquaresConjugateGradient on the same system, start vector and tolerance.

#include "detect/Cylinder.h"
#include "image/Bspline.h"
#include "image/DesignMatrix.h"
#include "image/LeastSquaresCG.h"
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

// Peak resident memory since the last ResetPeak, MiB.
void ResetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}
double PeakMiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            double kib;
            in >> kib;
            return kib / 1024.0;
        }
        std::getline(in, key);
    }
    return -1.0;
}
double RssMiB() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmRSS:") {
            double kib;
            in >> kib;
            return kib / 1024.0;
        }
        std::getline(in, key);
    }
    return -1.0;
}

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

// The system of one fit, built once per size.
struct System {
    int n = 0;
    bspline spline;
    DesignMatrix A;
    Eigen::VectorXd y, guess;
};
std::unique_ptr<System> sys;

System& GetSystem(int n) {
    if (sys && sys->n == n) return *sys;
    sys.reset();
    sys = std::make_unique<System>();
    sys->n = n;
    const image_t frame = MakeFrame(n, 40);
    bspline& b = sys->spline;
    b.degree = 2;
    b.Nx = b.Ny = n;
    b.Nz = 40;
    b.numX = b.numY = static_cast<int>(std::ceil(n * 0.7));
    b.numZ = 28;
    b.gapX = b.gapY = (n - 1.0) / (b.numX - 2);
    b.gapZ = 39.0 / 26.0;
    b.CalcBasisFunc(b.basisX, b.numX, b.gapX);
    b.CalcBasisFunc(b.basisY, b.numY, b.gapY);
    b.CalcBasisFunc(b.basisZ, b.numZ, b.gapZ);
    const std::int64_t N = static_cast<std::int64_t>(n) * n * 40;
    sys->A.Allocate(N, b.numX * b.numY * b.numZ, 27);
    b.CalcLeastSquareMat(sys->A);
    sys->y.resize(N);
    for (int z = 0; z < 40; ++z) sys->y.segment(z * static_cast<std::int64_t>(n) * n, static_cast<std::int64_t>(n) * n) =
        Eigen::Map<const Eigen::VectorXd>(frame[z].data(), static_cast<Eigen::Index>(n) * n);
    b.CalcInitialGuess(sys->y, sys->guess);
    return *sys;
}

void BM_CalcControlPts(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    sys.reset();
    const image_t frame = MakeFrame(n, 40);
    const double base = RssMiB();
    double peak = 0.0;
    bspline b;
    b.tolerance = 1e-7;
    for (auto _ : state) {
        ResetPeak();
        b.CalcControlPts(frame, 0.7, 0.7, 0.7, 2);
        peak = PeakMiB() - base;
    }
    state.counters["cg_iterations"] = static_cast<double>(b.solverIterations);
    state.counters["cg_error"] = b.solverError;
    state.counters["peak_MiB"] = peak;
    state.counters["A_MiB"] = DesignMatrix::AllocationBytes(static_cast<std::int64_t>(n) * n * 40, 27) / 1048576.0;
    state.counters["threads"] = tbb::info::default_concurrency();
}

void BM_SolveParallel(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const int threads = static_cast<int>(state.range(1));
    System& s = GetSystem(n);
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(threads));
    LscgResult res;
    for (auto _ : state) {
        LeastSquaresCG solver(s.A);
        solver.setTolerance(1e-7);
        Eigen::VectorXd x = s.guess;
        res = solver.SolveWithGuess(s.y, x);
        benchmark::DoNotOptimize(x.data());
    }
    state.counters["cg_iterations"] = static_cast<double>(res.iterations);
    state.counters["cg_error"] = res.error;
    state.counters["threads"] = threads;
}

void BM_SolveEigenSingleThread(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    System& s = GetSystem(n);
    Eigen::SparseMatrix<double, Eigen::RowMajor> E(s.A.rows(), s.A.cols());
    {
        Eigen::VectorXi perRow(s.A.rows());
        for (std::int64_t i = 0; i < s.A.rows(); ++i) perRow[i] = s.A.rowCount(i);
        E.reserve(perRow);
        for (std::int64_t i = 0; i < s.A.rows(); ++i)
            for (int k = 0; k < s.A.rowCount(i); ++k)
                E.insert(static_cast<Eigen::Index>(i), s.A.rowColumns(i)[k]) = s.A.rowValues(i)[k];
        E.makeCompressed();
    }
    Eigen::Index iters = 0;
    double err = 0.0, diff = 0.0;
    for (auto _ : state) {
        Eigen::LeastSquaresConjugateGradient<Eigen::SparseMatrix<double, Eigen::RowMajor>> lscg;
        lscg.setTolerance(1e-7);
        lscg.compute(E);
        const Eigen::VectorXd x = lscg.solveWithGuess(s.y, s.guess);
        iters = lscg.iterations();
        err = lscg.error();
        // Difference to the parallel solve of the same system.
        LeastSquaresCG solver(s.A);
        solver.setTolerance(1e-7);
        Eigen::VectorXd xp = s.guess;
        state.PauseTiming();
        solver.SolveWithGuess(s.y, xp);
        diff = (xp - x).cwiseAbs().maxCoeff();
        state.ResumeTiming();
    }
    state.counters["cg_iterations"] = static_cast<double>(iters);
    state.counters["cg_error"] = err;
    state.counters["max_diff_to_parallel"] = diff;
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
BENCHMARK(BM_CalcControlPts)->Arg(256)->Arg(512)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SolveParallel)
    ->Args({256, 1})->Args({256, 8})->Args({256, 15})
    ->Args({512, 1})->Args({512, 8})->Args({512, 15})
    ->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_SolveEigenSingleThread)->Arg(256)->Arg(512)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    logger().set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
