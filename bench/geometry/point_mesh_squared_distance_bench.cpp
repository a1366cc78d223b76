// Squared distances of 1e5 points to a bumpy sheet of about 1e4 triangles (the contact-surface
// query of the analysis), with 1 and 8 threads. Run: build/bench/geometry/bench_geometry
#include "platform/geometry/AABB.h"
#include "platform/geometry/point_mesh_squared_distance.h"

#include <benchmark/benchmark.h>
#include <tbb/global_control.h>

#include <cmath>

namespace {

using namespace veltrim::geometry;

// 71 x 71 vertices: 2 * 70 * 70 = 9800 triangles on [0, 70]^2 with a wavy height.
void sheet(Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    const int n = 71;
    V.resize(n * n, 3);
    // Vertex (i, j) goes to row i + n * j, x running fastest; the face indices below rely on this
    // numbering.
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            V.row(i + n * j) << i, j, 2.0 * std::sin(0.2 * i) * std::cos(0.15 * j);
    F.resize(2 * (n - 1) * (n - 1), 3);
    int f = 0;
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            // Each grid cell is cut along the diagonal from a to a + n + 1, both halves wound the
            // same way. For i = 2, j = 1, a is 73 and the faces are (73, 74, 145) and (73, 145,
            // 144).
            const int a = i + n * j;
            F.row(f++) << a, a + 1, a + n + 1;
            F.row(f++) << a, a + n + 1, a + n;
        }
}

Eigen::MatrixXd points() {
    // Eigen's Random draws from std::rand, so reseeding here gives every benchmark and thread
    // count the same points.
    std::srand(3);
    Eigen::MatrixXd P = (Eigen::MatrixXd::Random(100000, 3).array() + 1.0) * 0.5;
    // x and y span [-5, 75], 5 beyond the sheet on each side, so some queries end on its border; z
    // spans [-10, 10] around heights within 2 of zero.
    P.col(0) = P.col(0).array() * 80.0 - 5.0;
    P.col(1) = P.col(1).array() * 80.0 - 5.0;
    P.col(2) = P.col(2).array() * 20.0 - 10.0;
    return P;
}

// Build once and query: the whole call.
void BM_PointMeshSquaredDistance(benchmark::State& state) {
    // The cap holds only while this object lives, so it must stay in scope through the timed loop.
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    Eigen::MatrixXd V, C;
    Eigen::MatrixXi F;
    sheet(V, F);
    const Eigen::MatrixXd P = points();
    Eigen::VectorXd D;
    Eigen::VectorXi I;
    for (auto _ : state) {
        point_mesh_squared_distance(P, V, F, D, I, C);
        benchmark::DoNotOptimize(D.data());
    }
    state.SetItemsProcessed(state.iterations() * P.rows());
}
// Wall time, because the main thread's CPU time would miss work done by TBB workers.
BENCHMARK(BM_PointMeshSquaredDistance)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// The queries alone against a tree built before.
void BM_AABBQueries(benchmark::State& state) {
    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, static_cast<std::size_t>(state.range(0)));
    Eigen::MatrixXd V, C;
    Eigen::MatrixXi F;
    sheet(V, F);
    // Built ahead of the timed loop, so its cost stays out of the result.
    const AABB tree(V, F);
    const Eigen::MatrixXd P = points();
    Eigen::VectorXd D;
    Eigen::VectorXi I;
    for (auto _ : state) {
        point_mesh_squared_distance(tree, P, D, I, C);
        benchmark::DoNotOptimize(D.data());
    }
    state.SetItemsProcessed(state.iterations() * P.rows());
}
BENCHMARK(BM_AABBQueries)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_AABBBuild(benchmark::State& state) {
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    sheet(V, F);
    for (auto _ : state) {
        // The tree is destroyed at the end of each pass, so the time includes freeing it.
        AABB tree(V, F);
        benchmark::DoNotOptimize(&tree);
    }
}
BENCHMARK(BM_AABBBuild)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
