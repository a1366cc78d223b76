// Speed of the detection loops: clustering and finalisation of many cylinders (with the all-pairs
// loop for comparison), and the grid-search energies, stage-4 fits and depth trials at 1 and 8
// threads on a generated 128 x 128 x 24 sample with a lattice of dark markers; and the stage-4 fits
// with the minimiser of the program against LBFGS++ 0.1.0 (the one used before) on noisy lattices of
// radius 3.2 and 3.6.
#include "detect/Cluster.h"
#include "detect/CylinderFit.h"
#include "detect/DepthCorrection.h"
#include "detect/GridSearch.h"
#include "detect/pointRecord_t.h"
#include "platform/fem/DScalar.h"
#include "image/Bspline.h"
#include "tests/detect/AllPairsJoin.h"

#include <LBFGS.h>
#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <atomic>

#include <cmath>
#include <algorithm>
#include <array>
#include <memory>
#include <numeric>
#include <random>

using namespace veltrim;

namespace {

// n converged cylinders around n / 25 marker centres: 25 per marker, jittered by at most 0.003
// pixels, on two slices, in a square of about 20 pixels per marker.
Eigen::MatrixXd ConvergedCylinders(int n) {
    std::mt19937 rng(11);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    const int markers = std::max(1, n / 25);
    const double side = 20.0 * std::sqrt(static_cast<double>(markers));
    Eigen::MatrixXd centres(markers, 3);
    for (int m = 0; m < markers; ++m) centres.row(m) << side * u(rng), side * u(rng), std::floor(u(rng) * 2) + 4;
    Eigen::MatrixXd cyl(n, 5);
    for (int i = 0; i < n; ++i) {
        const int m = i % markers;
        cyl.row(i) << centres(m, 0) + 0.003 * (u(rng) - 0.5), centres(m, 1) + 0.003 * (u(rng) - 0.5), centres(m, 2),
            4.0, -0.3;
    }
    return cyl;
}


void BM_Cluster(benchmark::State& state) {
    const Eigen::MatrixXd cyl = ConvergedCylinders(static_cast<int>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(ClusterCylinders(cyl, 0.01f).numCluster);
}
BENCHMARK(BM_Cluster)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_ClusterAllPairs(benchmark::State& state) {
    const Eigen::MatrixXd cyl = ConvergedCylinders(static_cast<int>(state.range(0)));
    std::vector<int> parent, rank;
    for (auto _ : state) {
        test::AllPairsJoin(cyl, 0.01f, true, parent, rank);
        benchmark::DoNotOptimize(parent.data());
    }
}
BENCHMARK(BM_ClusterAllPairs)->Arg(5000)->Arg(50000)->Unit(benchmark::kMillisecond);

void BM_Finalize(benchmark::State& state) {
    // 50 000 kept clusters: pairs of clusters of one marker on neighbouring slices, 1 pixel apart.
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(5);
    std::uniform_real_distribution<double> u(0.0, 1.0);
    clusterRecord_t rec;
    rec.numCluster = n;
    rec.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(n, true);
    rec.clusterLoc.resize(n, 4);
    const double side = 20.0 * std::sqrt(n / 2.0);
    for (int i = 0; i < n; i += 2) {
        const double x = side * u(rng), y = side * u(rng);
        rec.clusterLoc.row(i) << x, y, 4, 4;
        if (i + 1 < n) rec.clusterLoc.row(i + 1) << x + 1.0, y, 5, 4;
    }
    rec.clusterEnergy = Eigen::VectorXd::Constant(n, -0.3);
    rec.clusterSize = Eigen::VectorXi::Constant(n, 20);
    for (auto _ : state) {
        int alive = 0;
        benchmark::DoNotOptimize(MergeKeptClusters(rec, 2.0f, alive).num);
    }
}
BENCHMARK(BM_Finalize)->Arg(50000)->Unit(benchmark::kMillisecond);

// A 128 x 128 x 24 frame: a bright layer with dark markers of radius 4 on a 16-pixel lattice.
struct Sample {
    bspline bsp;
    image_t img;
    Eigen::MatrixXd markers;  // x, y, z, r
    Sample() {
        const int rows = 128, cols = 128, slices = 24;
        std::vector<std::array<double, 2>> centres;
        for (double x = 16.3; x < rows - 14; x += 16)
            for (double y = 16.6; y < cols - 14; y += 16) centres.push_back({x, y});
        markers.resize(static_cast<Eigen::Index>(centres.size()), 4);
        img.resize(slices);
        for (int z = 0; z < slices; ++z) {
            img[static_cast<std::size_t>(z)].resize(rows, cols);
            for (int c = 0; c < cols; ++c)
                for (int r = 0; r < rows; ++r) {
                    double v = (z >= 8 && z <= 16) ? 0.8 : 0.1;
                    for (const auto& m : centres) {
                        const double d = std::hypot(r - m[0], c - m[1]);
                        if (d > 7) continue;
                        const double inside = 1.0 / (1.0 + std::exp((d - 4.0) * 3.0));
                        const double zin = 1.0 / (1.0 + std::exp(-(z - 11.0) * 3.0)) / (1.0 + std::exp((z - 13.5) * 3.0));
                        v -= 0.6 * inside * zin;
                    }
                    img[static_cast<std::size_t>(z)](r, c) = v;
                }
        }
        for (std::size_t i = 0; i < centres.size(); ++i)
            markers.row(static_cast<Eigen::Index>(i)) << centres[i][0] + 0.4, centres[i][1] - 0.3, 10.4, 3.6;
        bsp.tolerance = 1e-7;
        bsp.CalcControlPts(img, 0.7, 0.7, 0.7, 2);
    }
};

const Sample& TheSample() {
    static const Sample s;
    return s;
}

const Eigen::MatrixXd& GridSamples() {
    static const Eigen::MatrixXd s = EnumerateGridSamples(TheSample().img, TheSample().bsp, 1.28, 1.28, 1.0,
                                                          RadiusArray(3, 6, 1), true, 0.0);
    return s;
}

void BM_GridSearchEnergies(benchmark::State& state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    const Eigen::MatrixXd& s = GridSamples();
    for (auto _ : state) benchmark::DoNotOptimize(GridSearchEnergies(TheSample().bsp, s, false).data());
    state.counters["samples"] = static_cast<double>(s.rows());
}
BENCHMARK(BM_GridSearchEnergies)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_Fits(benchmark::State& state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    // Every 8th grid sample inside the layer as a start.
    const Eigen::MatrixXd& g = GridSamples();
    std::vector<Eigen::Index> pick;
    for (Eigen::Index i = 0; i < g.rows(); i += 8)
        if (g(i, 2) >= 8 && g(i, 2) <= 12) pick.push_back(i);
    Eigen::MatrixXd starts(static_cast<Eigen::Index>(pick.size()), 5);
    for (std::size_t k = 0; k < pick.size(); ++k) starts.row(static_cast<Eigen::Index>(k)) << g.row(pick[k]), -0.2;
    for (auto _ : state) {
        int failures = 0;
        std::string error;
        benchmark::DoNotOptimize(FitCylinders(TheSample().bsp, starts, 1e-4, 50, false, failures, error).data());
    }
    state.counters["fits"] = static_cast<double>(starts.rows());
}
BENCHMARK(BM_Fits)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DepthTrials(benchmark::State& state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    const Eigen::MatrixXd& m = TheSample().markers;
    const Eigen::VectorXd offsets = DepthOffsets(20, 0.2);
    for (auto _ : state) benchmark::DoNotOptimize(FitDepthTrials(TheSample().bsp, m, offsets, 1e-4, 50, false).energy.data());
    state.counters["markers"] = static_cast<double>(m.rows());
}
BENCHMARK(BM_DepthTrials)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// A 128 x 128 x 24 frame like the generator's: a bright layer of 6 slices (0.6) over 0.05, dark
// markers of the given radius on a triangular lattice of 5 radii (80 % darker over 2.5 slices),
// Gaussian noise; normalised at 1. The stage-3 candidates (grid gaps 1.28, radii 3 to 6, membrane
// check skipped, energy below -0.1) are the starts of the fits.
struct NoisySample {
    bspline bsp;
    Eigen::MatrixXd starts;  // x, y, z, r, grid energy
    int markers = 0;
    NoisySample(double radius, double noise) {
        const int rows = 128, cols = 128, slices = 24;
        const double spacing = 5 * radius, dx = spacing * std::sqrt(3.0) / 2, margin = 1.5 * radius + 6;
        std::vector<std::array<double, 2>> centres;
        for (int i = 0; margin + i * dx <= rows - 1 - margin; ++i)
            for (double y = margin + (i % 2 ? spacing / 2 : 0); y <= cols - 1 - margin; y += spacing)
                centres.push_back({margin + 0.37 + i * dx, y + 0.21});
        markers = static_cast<int>(centres.size());
        std::mt19937_64 rng(7);
        std::normal_distribution<double> gauss(0.0, noise);
        image_t img(slices, Eigen::MatrixXd(rows, cols));
        const double zc = (slices - 1) / 2.0, z0 = zc - 1.25;
        for (int z = 0; z < slices; ++z)
            for (int c = 0; c < cols; ++c)
                for (int r = 0; r < rows; ++r) {
                    const double band = 1.0 / (1.0 + std::exp(-(z - (zc - 3)) * 3.0)) / (1.0 + std::exp((z - (zc + 3)) * 3.0));
                    double v = 0.05 + 0.6 * band;
                    for (const auto& m : centres) {
                        const double d = std::hypot(r - m[0], c - m[1]);
                        if (d > radius + 3) continue;
                        const double inside = 1.0 / (1.0 + std::exp((d - radius) * 2.5));
                        const double zin = 1.0 / (1.0 + std::exp(-(z - z0) * 3.0)) / (1.0 + std::exp((z - z0 - 2.5) * 3.0));
                        v *= 1.0 - 0.8 * inside * zin;
                    }
                    img[static_cast<std::size_t>(z)](r, c) = std::clamp((v + gauss(rng)) / 0.7, 0.0, 1.0);
                }
        bsp.tolerance = 1e-7;
        bsp.CalcControlPts(img, 0.7, 0.7, 0.7, 2);
        const Eigen::MatrixXd g = EnumerateGridSamples(img, bsp, 1.28, 1.28, 1.0, RadiusArray(3, 6, 1), true, 0.0);
        const Eigen::MatrixXd e = GridSearchEnergies(bsp, g, false);
        pointRecord_t rec;
        SelectCandidates(g, e, -0.1, rec);
        starts = rec.optimInput;
    }
};

const NoisySample& Noisy(int which) {
    static const NoisySample s[4] = {{3.2, 0.02}, {3.2, 0.07}, {3.6, 0.02}, {3.6, 0.07}};
    return s[which];
}

// LBFGS++ 0.1.0 with the same parameter set (its Armijo backtracking), as the fits ran before.
struct OldFitter {
    LBFGSpp::LBFGSParam<double> param;
    std::unique_ptr<LBFGSpp::LBFGSSolver<double, LBFGSpp::LineSearchBacktracking>> solver;
    OldFitter() {
        param.m = 6;
        param.epsilon = 1e-4;
        param.epsilon_rel = 1e-5;
        param.max_iterations = 50;
        param.linesearch = LBFGSpp::LBFGS_LINESEARCH_BACKTRACKING_ARMIJO;
        param.max_linesearch = 20;
        param.min_step = 1e-20;
        param.max_step = 1e20;
        param.ftol = 1e-4;
        param.wolfe = 0.9;
        solver = std::make_unique<LBFGSpp::LBFGSSolver<double, LBFGSpp::LineSearchBacktracking>>(param);
        fem::DScalar1::setVariableCount(3);
    }
    CylinderFitResult Fit(const bspline& bsp, double x, double y, double z, double r) {
        CylinderFitResult out;
        out.x = x;
        out.y = y;
        out.r = r;
        CylinderObjective f(bsp, z, false);
        Eigen::VectorXd v(3);
        v << x, y, r;
        double fx = 1.0;
        try {
            out.iterations = solver->minimize(f, v, fx);
            out.x = v(0);
            out.y = v(1);
            out.r = v(2);
            out.energy = fx;
        } catch (const std::exception&) {
            out.failed = true;
        }
        out.evaluations = f.evaluations;
        return out;
    }
};

// Stage-4 fits of one noisy sample, old (range(1) = 0) or new (1) minimiser, on range(2) threads.
// Counters: time and objective evaluations per fit, iterations per fit that did not fail, the
// fraction of fits that failed in the minimiser, and the fits per marker that end usable for stage 5 (energy below -0.1, radius below 6,
// fewer than 50 iterations).
void BM_Stage4Fits(benchmark::State& state) {
    const NoisySample& s = Noisy(static_cast<int>(state.range(0)));
    const bool fresh = state.range(1) == 1;
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(2)));
    const int n = static_cast<int>(s.starts.rows());
    const lbfgs::LBFGSParam param = CylinderFitParam(1e-4, 50);
    std::atomic<long> evaluations{0}, iterations{0}, failed{0}, usable{0};
    for (auto _ : state) {
        evaluations = iterations = failed = usable = 0;
        tbb::parallel_for(tbb::blocked_range<int>(0, n, 1), [&](const tbb::blocked_range<int>& range) {
            CylinderFitter fitter(param, s.bsp, false);
            OldFitter old;
            for (int i = range.begin(); i != range.end(); ++i) {
                const CylinderFitResult r = fresh ? fitter.Fit(s.starts(i, 0), s.starts(i, 1), s.starts(i, 2), s.starts(i, 3))
                                                  : old.Fit(s.bsp, s.starts(i, 0), s.starts(i, 1), s.starts(i, 2), s.starts(i, 3));
                evaluations += r.evaluations;
                if (!r.failed) iterations += r.iterations;
                failed += r.failed;
                usable += !r.failed && r.energy < -0.1 && r.r < 6.0 && r.iterations < 50;
            }
        });
    }
    state.counters["fits"] = n;
    state.counters["time_per_fit"] =
        benchmark::Counter(n, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    state.counters["iterations_per_good_fit"] = static_cast<double>(iterations) / std::max(1L, n - failed.load());
    state.counters["evals_per_fit"] = static_cast<double>(evaluations) / n;
    state.counters["failed_pct"] = 100.0 * static_cast<double>(failed) / n;
    state.counters["usable_fits_per_marker"] = static_cast<double>(usable) / s.markers;
    state.SetLabel(std::string(fresh ? "new" : "old (LBFGS++)") + (state.range(0) < 2 ? " r 3.2" : " r 3.6") +
                   (state.range(0) % 2 ? " noise 7%" : " noise 2%"));
}
BENCHMARK(BM_Stage4Fits)
    ->ArgsProduct({{0, 1, 2, 3}, {0, 1}, {1, 8}})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
