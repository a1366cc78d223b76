// Linear elasticity (P1 and P2) on structured unit boxes of n^3 cubes (6 n^3 tetrahedra) side by
// side with FEniCS (python3-dolfin, run as a child process on the same mesh and boundary values):
// the bottom z = 0 clamped, the top z = 1 moved by a constant displacement, the sides free.
// Counters: tetrahedra, unknowns, Veltrim's assembly and solve seconds (two frames on one State:
// the second reuses the factor), the factor's size, this process's peak resident memory during the
// Veltrim run (the peak is reset before it), FEniCS's assembly and solve seconds and its peak
// memory (its own process), and the largest nodal difference relative to the largest displacement.
//
// The default run covers P1 up to n = 32 (196 608 tetrahedra) and P2 up to n = 32; the P2 run at
// n = 44 (511 104 tetrahedra, 2.1 M unknowns) is added with --large, without FEniCS (its CG + AMG
// would need about 25 GB). --veltrim-only runs Veltrim's P2 cases without FEniCS.
// FEniCS solves with MUMPS ("direct", compare to 1e-12; symmetric, METIS ordering) or, where MUMPS
// would need too much memory, with CG + algebraic multigrid (relative tolerance 1e-12, compare to
// 1e-8). Veltrim solves directly unless the factor does not fit into the memory left (then by
// conjugate gradients, counter cg_iterations).

#include "bench/ProcMemory.h"
#include "platform/fem/State.h"
#include "tests/platform/fem/test_meshes.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace veltrim::fem;

const double kE = 1.0, kNu = 0.3;
const Eigen::RowVector3d kTop(0.05, 0.02, -0.03);

// Peak resident memory since the last reset (VmHWM), MB.
double peak_mb() { return veltrim::bench::StatusKiB("VmHWM:") / 1024.0; }
void reset_peak() { veltrim::bench::ResetPeakResident(); }

struct Solved {
    double assembly_s = 0, solve_s = 0, second_solve_s = 0, peak_MB = 0, factor_MB = 0;
    int unknowns = 0, iterations = 0;
    Eigen::MatrixXd nodes, u;  // #nodes x 3
};

Solved run_veltrim(const testing::TetMesh& m, int order) {
    Solved out;
    reset_peak();
    State s;
    s.mesh = std::make_unique<Mesh3D>();
    s.mesh->build_from_matrices(m.V, m.T);
    s.args["normalize_mesh"] = false;
    s.args["n_refs"] = 0;
    s.load_mesh();
    s.mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
        if (!isBoundary) return 0;
        return p(2) < 1e-9 ? 1 : p(2) > 1 - 1e-9 ? 2 : 0;
    });
    for (int frame = 0; frame < 2; ++frame) {
        s.init({{"tensor_formulation", "LinearElasticity"},
                {"discr_order", order},
                {"params", {{"E", kE}, {"nu", kNu}}},
                {"problem", "PointBasedTensor"}});
        s.problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
        s.problem->add_constant(2, kTop * (frame == 0 ? 0.5 : 1.0), {true, true, true}, false);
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
        if (frame == 0) {
            out.assembly_s = std::chrono::duration<double>(t1 - t0).count();
            out.solve_s = std::chrono::duration<double>(t2 - t1).count();
        } else {
            out.second_solve_s = std::chrono::duration<double>(t2 - t0).count();
        }
    }
    out.peak_MB = peak_mb();
    out.factor_MB = s.solver_info.factor_bytes / (1024.0 * 1024.0);
    out.unknowns = 3 * s.n_bases();
    out.iterations = s.solver_info.iterations;
    out.nodes = s.node_positions();
    out.u = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>(s.sol.data(), s.n_bases(), 3);
    return out;
}

struct Reference {
    bool ok = false;
    double assembly_s = 0, solve_s = 0, peak_MB = 0;
    Eigen::MatrixXd xyzu;  // #nodes x 6
};

Reference run_fenics(const testing::TetMesh& m, int order, const std::string& solver) {
    Reference r;
    const std::filesystem::path dir = std::filesystem::path(VELTRIM_BINARY_DIR) / "bench" / "fem" / "fenics_box.work";
    std::filesystem::create_directories(dir);
    {
        std::ofstream v(dir / "V.bin", std::ios::binary);
        const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> V = m.V;
        v.write(reinterpret_cast<const char*>(V.data()), std::streamsize(sizeof(double) * size_t(V.size())));
        std::ofstream t(dir / "T.bin", std::ios::binary);
        const Eigen::Matrix<int, Eigen::Dynamic, 4, Eigen::RowMajor> T = m.T;
        t.write(reinterpret_cast<const char*>(T.data()), std::streamsize(sizeof(int) * size_t(T.size())));
        std::ofstream p(dir / "params.txt");
        p.precision(17);
        p << kE << ' ' << kNu << ' ' << kTop(0) << ' ' << kTop(1) << ' ' << kTop(2) << '\n';
    }
    const std::string cmd = "/usr/bin/python3 " + std::string(VELTRIM_SOURCE_DIR) + "/bench/fem/fenics_box.py " +
                            dir.string() + " " + std::to_string(order) + " " + solver + " > /dev/null";
    std::filesystem::remove(dir / "fenics.txt");
    if (std::system(cmd.c_str()) != 0) return r;
    std::ifstream o(dir / "fenics.txt");
    int dim = 0;
    if (!(o >> r.assembly_s >> r.solve_s >> r.peak_MB >> dim)) return r;
    std::ifstream b(dir / "fenics.bin", std::ios::binary);
    Eigen::Matrix<double, Eigen::Dynamic, 6, Eigen::RowMajor> x(dim / 3, 6);
    b.read(reinterpret_cast<char*>(x.data()), std::streamsize(sizeof(double) * size_t(x.size())));
    if (!b) return r;
    r.xyzu = x;
    r.ok = true;
    return r;
}

// Largest nodal difference over the largest displacement; nodes matched on the grid of half cells.
double relative_difference(const Solved& a, const Reference& b, int n) {
    if (b.xyzu.rows() != a.nodes.rows()) return INFINITY;
    const long long g = 2LL * n + 1;
    auto key = [&](double x, double y, double z) {
        return std::llround(x * 2 * n) + g * (std::llround(y * 2 * n) + g * std::llround(z * 2 * n));
    };
    std::vector<int> at(size_t(g * g * g), -1);
    for (Eigen::Index i = 0; i < a.nodes.rows(); ++i) at[size_t(key(a.nodes(i, 0), a.nodes(i, 1), a.nodes(i, 2)))] = int(i);
    double diff = 0, scale = 0;
    for (Eigen::Index k = 0; k < b.xyzu.rows(); ++k) {
        const long long kk = key(b.xyzu(k, 0), b.xyzu(k, 1), b.xyzu(k, 2));
        if (kk < 0 || kk >= g * g * g || at[size_t(kk)] < 0) return INFINITY;
        diff = std::max(diff, (a.u.row(at[size_t(kk)]) - b.xyzu.block<1, 3>(k, 3)).cwiseAbs().maxCoeff());
        scale = std::max(scale, b.xyzu.block<1, 3>(k, 3).cwiseAbs().maxCoeff());
    }
    return diff / scale;
}

std::string fmt_g(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.3g", v);
    return text;
}

void BM_BoxAgainstFEniCS(benchmark::State& bs) {
    const int order = int(bs.range(0)), n = int(bs.range(1));
    const bool withFenics = bs.range(2) >= 0;  // -1: Veltrim alone (for profiling)
    const std::string solver = bs.range(2) == 1 ? "cg" : "direct";
    const testing::TetMesh m = testing::box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(n, n, n));
    Solved v;
    Reference f;
    for (auto _ : bs) {
        v = run_veltrim(m, order);
        if (withFenics) f = run_fenics(m, order, solver);
    }
    bs.counters["tets"] = double(m.T.rows());
    bs.counters["unknowns"] = v.unknowns;
    bs.counters["assembly_s"] = v.assembly_s;
    bs.counters["solve_s"] = v.solve_s;
    bs.counters["frame2_s"] = v.second_solve_s;
    bs.counters["factor_MB"] = v.factor_MB;
    bs.counters["cg_iterations"] = v.iterations;
    bs.counters["peak_MB"] = v.peak_MB;
    bs.counters["fenics_assembly_s"] = f.ok ? f.assembly_s : NAN;
    bs.counters["fenics_solve_s"] = f.ok ? f.solve_s : NAN;
    bs.counters["fenics_peak_MB"] = f.ok ? f.peak_MB : NAN;
    const double rel = f.ok ? relative_difference(v, f, n) : NAN;
    bs.counters["rel_diff"] = rel;
    const double tolerance = solver == "direct" ? 1e-12 : 1e-8;
    if (!withFenics) return;
    if (!f.ok)
        bs.SetLabel("the FEniCS run failed");  // Veltrim's counters still count
    else if (!(rel <= tolerance))
        bs.SkipWithError(("answers differ by " + fmt_g(rel) + " (relative)").c_str());
}

// alone: Veltrim's P2 runs without FEniCS (for profiling).
void register_cases(bool large, bool alone) {
    auto* b = benchmark::RegisterBenchmark("BM_BoxAgainstFEniCS", BM_BoxAgainstFEniCS);
    b->ArgNames({"order", "n", "cg"})->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();
    if (alone) {
        for (int n : {16, 24, 32}) b->Args({2, n, -1});
        if (large) b->Args({2, 44, -1});
        return;
    }
    for (int n : {16, 24, 32}) b->Args({1, n, 0});
    b->Args({2, 12, 0})->Args({2, 24, 1})->Args({2, 32, 1});
    if (large) b->Args({2, 44, -1});  // FEniCS's CG + AMG would need about 25 GB here
}

}  // namespace

int main(int argc, char** argv) {
    bool large = false, alone = false;
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i) {
        if (std::strcmp(argv[i], "--large") == 0)
            large = true;
        else if (std::strcmp(argv[i], "--veltrim-only") == 0)
            alone = true;
        else
            rest.push_back(argv[i]);
    }
    int n = int(rest.size());
    register_cases(large, alone);
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
