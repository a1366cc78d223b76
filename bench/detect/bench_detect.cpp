// Speed of the detection loops: clustering and finalisation of many cylinders (with the all-pairs
// loop for comparison), and the grid-search energies, stage-4 fits and depth trials at 1 and 8
// threads on a generated 128 x 128 x 24 sample with a lattice of dark markers.
#include "detect/Cluster.h"
#include "detect/CylinderFit.h"
#include "detect/DepthCorrection.h"
#include "detect/GridSearch.h"
#include "image/Bspline.h"
#include "tests/detect/AllPairsJoin.h"

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>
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

}  // namespace

BENCHMARK_MAIN();
