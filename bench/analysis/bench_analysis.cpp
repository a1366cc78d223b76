// compute_analysis on the default sample's markers (build/sample/sample_markers.csv, 52 markers on
// a triangular lattice, 3 frames) with a below cage, P1 and P2, at the stage-8 default max_tet_vol
// (three regular tetrahedra of the mean edge / 2^upsample, upsample 2) and at 1/8 of it. Counters:
// tetrahedra, unknowns, meshing (once: TetGen, contact surface, boundary ids), and per frame the
// assembly, solve and output seconds; the peak resident memory of the run (VmHWM, reset before it).
// In the same run FEniCS (python3-dolfin, MUMPS) solves frame 1 on the same tetrahedra with the same
// prescribed values (tests/analysis/dolfin_reference.py): its assembly and solve seconds and the
// largest difference of the two solutions at the mesh vertices relative to the largest displacement.
//
// Run: build/bench/analysis/bench_analysis (result files go to a temporary folder, removed afterwards;
// FEniCS keeps its compiled forms in build/bench/analysis/dijitso-cache).

#include "analysis/Cage.h"
#include "analysis/strell_analysis.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace veltrim;

struct Sample {
    std::vector<Eigen::MatrixXd> frames;  // markers, display coordinates
    Eigen::MatrixXi F;                    // triangles, counter-clockwise seen from +z
};

// Rows of a triangular lattice joined by a zipper between neighbouring rows.
const Sample& sample() {
    static const Sample s = [] {
        std::ifstream in(VELTRIM_BINARY_DIR "/sample/sample_markers.csv");
        if (!in) throw std::runtime_error("build the veltrim_sample target first");
        std::string line;
        std::getline(in, line);
        std::map<int, std::vector<std::array<double, 4>>> byFrame;  // marker, row, column, slice
        while (std::getline(in, line)) {
            std::stringstream ss(line);
            std::array<double, 5> v{};
            char comma;
            ss >> v[0] >> comma >> v[1] >> comma >> v[2] >> comma >> v[3] >> comma >> v[4];
            byFrame[int(v[0])].push_back({v[1], v[2], v[3], v[4]});
        }
        const int rows = 128;
        Sample out;
        for (auto& [f, markers] : byFrame) {
            Eigen::MatrixXd V(Eigen::Index(markers.size()), 3);
            for (const auto& m : markers) V.row(Eigen::Index(m[0])) << m[2] + 0.5, rows - 0.5 - m[1], m[3];
            out.frames.push_back(V);
        }
        const Eigen::MatrixXd& V0 = out.frames[0];
        std::map<long, std::vector<int>> lattice;  // by row
        for (Eigen::Index i = 0; i < V0.rows(); ++i) lattice[std::lround(V0(i, 1))].push_back(int(i));
        std::vector<std::vector<int>> chains;
        for (auto& [y, c] : lattice) {
            std::sort(c.begin(), c.end(), [&](int a, int b) { return V0(a, 0) < V0(b, 0); });
            chains.push_back(c);
        }
        std::vector<Eigen::RowVector3i> tris;
        for (size_t r = 0; r + 1 < chains.size(); ++r) {
            const auto &A = chains[r], &B = chains[r + 1];
            size_t i = 0, j = 0;
            while (i + 1 < A.size() || j + 1 < B.size()) {
                const bool advanceA =
                    j + 1 >= B.size() || (i + 1 < A.size() && V0(A[i + 1], 0) < V0(B[j + 1], 0));
                Eigen::RowVector3i t = advanceA ? Eigen::RowVector3i(A[i], A[i + 1], B[j])
                                                : Eigen::RowVector3i(A[i], B[j + 1], B[j]);
                advanceA ? ++i : ++j;
                const Eigen::RowVector3d p = V0.row(t(0)), q = V0.row(t(1)), w = V0.row(t(2));
                if ((q - p).x() * (w - p).y() - (q - p).y() * (w - p).x() < 0) std::swap(t(1), t(2));
                tris.push_back(t);
            }
        }
        out.F.resize(Eigen::Index(tris.size()), 3);
        for (size_t k = 0; k < tris.size(); ++k) out.F.row(Eigen::Index(k)) = tris[k];
        return out;
    }();
    return s;
}

// The stage-8 default: 3 regular tetrahedra of edge (mean edge length / 2^upsample).
double default_max_tet_vol(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F, int upsample) {
    double sum = 0;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        sum += (V.row(F(f, 1)) - V.row(F(f, 2))).norm() + (V.row(F(f, 0)) - V.row(F(f, 2))).norm() +
               (V.row(F(f, 0)) - V.row(F(f, 1))).norm();
    const double L = sum / (3.0 * double(F.rows())) / std::pow(2.0, upsample);
    return 3.0 * L * L * L / (6.0 * std::sqrt(2.0));
}

double peak_rss_mb() {
    std::ifstream in("/proc/self/status");
    std::string key;
    while (in >> key) {
        if (key == "VmHWM:") {
            double kb = 0;
            in >> kb;
            return kb / 1024.0;
        }
        in.ignore(1 << 20, '\n');
    }
    return 0;
}

void reset_peak_rss() { std::ofstream("/proc/self/clear_refs") << "5"; }

double mean(const std::vector<double>& v) {
    double s = 0;
    for (double x : v) s += x;
    return v.empty() ? 0 : s / double(v.size());
}

// FEniCS on the body file of frame 1; the markers (frame-0 positions and frame-1 displacements in
// micrometres) give the sheet's P2 boundary data between the vertices.
nlohmann::json fenics(const std::string& dir, int order, double E, double nu, const Eigen::MatrixXd& V0,
                      const Eigen::MatrixXd& V1) {
    {
        std::ofstream out(dir + "/markers.txt");
        out.precision(17);
        const Eigen::RowVector3d res(0.325, 0.325, 0.4);  // resolutionY, resolutionX, resolutionZ
        for (Eigen::Index i = 0; i < V0.rows(); ++i)
            out << V0.row(i).cwiseProduct(res) << " " << (V1.row(i) - V0.row(i)).cwiseProduct(res) << "\n";
    }
    const std::string cmd = "DIJITSO_CACHE_DIR='" VELTRIM_BINARY_DIR "/bench/analysis/dijitso-cache' " VELTRIM_SYSTEM_PYTHON " '" VELTRIM_SOURCE_DIR
                            "/tests/analysis/dolfin_reference.py' '" + dir + "/b-frame1.all.vtu' '" + dir +
                            "/b-frame1.withBoundary.vtu' " + std::to_string(order) + " " + std::to_string(E) + " " +
                            std::to_string(nu) + " '" + dir + "/markers.txt' 2>/dev/null";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (!p || pclose(p) != 0 || text.find('{') == std::string::npos) return nullptr;
    return nlohmann::json::parse(text.substr(text.rfind('{')));
}

void BM_ComputeAnalysis(benchmark::State& bs) {
    const int order = int(bs.range(0)), divisor = int(bs.range(1));
    const Sample& s = sample();
    const int N = int(s.frames[0].rows()), M = int(s.F.rows());
    // The below cage on frame 0, appended to every frame.
    std::vector<Eigen::MatrixXd> positions = s.frames;
    Eigen::MatrixXi faces = s.F;
    Eigen::MatrixXd CV;
    Eigen::MatrixXi CF;
    cage::ComputeCage(s.frames[0], s.F, CV, CF, false);
    cage::AddCageForAll(CV, CF, positions, faces, N);

    const double maxVol = default_max_tet_vol(s.frames[0], s.F, 2) / divisor;
    const double E = 566.7, nu = 0.45;
    const fs::path dir = fs::temp_directory_path() / ("veltrim-bench-analysis-" + std::to_string(::getpid()));
    AnalysisReport report;
    double peak = 0;
    for (auto _ : bs) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        reset_peak_rss();
        std::fflush(stdout);
        const bool ok = compute_analysis(positions, faces, N, M, (dir / "b").string(), E, nu, maxVol, order, true, 0,
                                         1e-5, 2, {}, 128, 128, 24, 0.325, 0.325, 0.4, false, false, true, -1, -1,
                                         &report);
        peak = peak_rss_mb();
        if (!ok) {
            bs.SkipWithError("compute_analysis failed");
            return;
        }
    }
    bs.counters["max_tet_vol"] = maxVol;
    bs.counters["tets"] = report.tetrahedra;
    bs.counters["unknowns"] = report.unknowns;
    bs.counters["meshing_s"] = report.meshing;
    bs.counters["assembly_s"] = mean(report.assembly);
    bs.counters["solve_s"] = mean(report.solve);
    bs.counters["first_solve_s"] = report.solve.empty() ? 0 : report.solve.front();
    bs.counters["outputs_s"] = mean(report.outputs);
    bs.counters["peak_MB"] = peak;
    const nlohmann::json f = fenics(dir.string(), order, E / 1e6, nu, s.frames[0], s.frames[1]);
    if (!f.is_null()) {
        bs.counters["fenics_assembly_s"] = f["assemble_s"].get<double>();
        bs.counters["fenics_solve_s"] = f["solve_s"].get<double>();
        bs.counters["fenics_rel_diff"] = f["max_diff"].get<double>() / f["max_abs"].get<double>();
    } else {
        bs.counters["fenics_rel_diff"] = -1;  // dolfin missing or failed
    }
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ComputeAnalysis)
    ->ArgsProduct({{1, 2}, {1, 8}})
    ->ArgNames({"order", "vol_div"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
