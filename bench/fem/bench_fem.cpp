// Assembly and solve of linear elasticity (P1 and P2) on a generated shell between two boxes
// (about 50 000 tetrahedra), at 1 and 8 threads. Counters: assembly and solve seconds, unknowns,
// and the process's peak resident memory so far (getrusage; it only grows, so later runs show the
// largest of all runs up to them).

#include "platform/fem/State.h"
#include "tests/platform/fem/test_meshes.h"

#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cmath>

namespace {

using namespace veltrim::fem;

// Built on the first call and shared by all runs. That call falls inside the benchmark loop but
// before t0, so the assembly and solve counters leave it out.
const testing::TetMesh& shell() {
    // 23^3 cubes minus the inner 15^3: 52 752 tetrahedra.
    static const testing::TetMesh m = testing::shell_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(23, 23, 23),
                                                          Eigen::Vector3i(23, 23, 23), Eigen::Vector3i(4, 4, 4),
                                                          Eigen::Vector3i(19, 19, 19));
    return m;
}

double peak_rss_mb() {
    // Linux gives ru_maxrss in KiB, hence the division by 1024.
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_maxrss) / 1024.0;
}

void BM_LinearElasticityShell(benchmark::State& bs) {
    const int order = int(bs.range(0)), threads = int(bs.range(1));
    // The limit holds as long as this object lives, so it covers assembly and solve alike.
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, size_t(threads));
    double assembly = 0, solve = 0;
    int unknowns = 0;
    for (auto _ : bs) {
        // A new State each time, so no iteration can reuse a factor from the one before.
        State s;
        s.mesh = std::make_unique<Mesh3D>();
        s.mesh->build_from_matrices(shell().V, shell().T);
        // The boundary test below compares with 0 and 23, so the coordinates must stay as
        // generated.
        s.args["normalize_mesh"] = false;
        s.args["n_refs"] = 0;
        s.load_mesh();
        s.mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
            if (!isBoundary) return 0;
            // The cavity spans 4 to 19 and touches neither limit: (23, 10, 10) gets id 1, (4, 10,
            // 10) gets id 2.
            const bool outer = p.minCoeff() < 1e-9 || p.maxCoeff() > 23 - 1e-9;
            return outer ? 1 : 2;
        });
        s.init({{"tensor_formulation", "LinearElasticity"},
                {"discr_order", order},
                {"params", {{"E", 1.0}, {"nu", 0.45}}},
                {"problem", "PointBasedTensor"}});
        // Ids 1 and 2 are those set above: the outer faces are held at zero, the cavity wall
        // follows the sampled displacements.
        s.problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
        // Random gives values in [-1, 1]; scaled by 7.5 and shifted by 11.5 they fill the cavity's
        // box, 4 to 19.
        Eigen::MatrixXd pts = Eigen::MatrixXd::Random(200, 3) * 7.5;
        pts.rowwise() += Eigen::RowVector3d(11.5, 11.5, 11.5);
        Eigen::MatrixXd vals(200, 3);
        for (int i = 0; i < 200; ++i) vals.row(i) << 0.1 * std::sin(pts(i, 0)), 0.05 * pts(i, 1) / 23, -0.1;
        s.problem->add_function(2, vals, pts, "thin-plate", 10.0, -1, {true, true, true}, false);

        // Mesh and problem setup stay outside; the assembly time includes the mesh statistics and
        // the basis.
        const auto t0 = std::chrono::steady_clock::now();
        s.compute_mesh_stats();
        s.build_basis();
        s.assemble_rhs();
        s.assemble_stiffness_mat();
        const auto t1 = std::chrono::steady_clock::now();
        s.solution_frames.clear();
        s.solve_export_to_file = false;
        s.solve_problem();
        const auto t2 = std::chrono::steady_clock::now();
        // Overwritten in each iteration, so the counters show the last one, not a mean.
        assembly = std::chrono::duration<double>(t1 - t0).count();
        solve = std::chrono::duration<double>(t2 - t1).count();
        // Three displacement components for each basis function.
        unknowns = 3 * s.n_bases();
        benchmark::DoNotOptimize(s.sol.data());
    }
    bs.counters["tets"] = double(shell().T.rows());
    bs.counters["unknowns"] = unknowns;
    bs.counters["assembly_s"] = assembly;
    bs.counters["solve_s"] = solve;
    bs.counters["peak_rss_MB"] = peak_rss_mb();
}

// Wall time is what shows the gain from 8 threads, as the main thread's CPU time leaves out the
// TBB workers.
BENCHMARK(BM_LinearElasticityShell)
    ->ArgNames({"order", "threads"})
    ->Args({1, 1})
    ->Args({1, 8})
    ->Args({2, 1})
    ->Args({2, 8})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(2)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
