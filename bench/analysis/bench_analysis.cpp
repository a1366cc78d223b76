// compute_analysis on the default sample's markers (build/sample/sample_markers.csv, 52 markers on
// a triangular lattice, 3 frames) with a below cage, P1 and P2, at the stage-8 default max_tet_vol
// (three regular tetrahedra of the mean edge / 2^upsample, upsample 2) and at 1/8 of it. Counters:
// tetrahedra, unknowns, meshing (once: TetGen, contact surface, boundary ids), and per frame the
// assembly, solve and output seconds; the peak resident memory of the run (VmHWM, reset before it).
// In the same run FEniCS (python3-dolfin, MUMPS) solves frame 1 on the same tetrahedra with the same
// prescribed values (tests/analysis/dolfin_reference.py): its assembly and solve seconds and the
// largest difference of the two solutions at the mesh vertices relative to the largest displacement.
//
// BM_ComputeAnalysisGeneratedSheet does the same on generated stacks' markers (256, 512, 1024
// pixels square), P1 and P2, with TetGen's own seconds; VELTRIM_BENCH_NO_FENICS=1 skips FEniCS.
//
// Run: build/bench/analysis/bench_analysis (result files go to a temporary folder, removed afterwards;
// FEniCS keeps its compiled forms in build/bench/analysis/dijitso-cache).

#include "bench/ProcMemory.h"
#include "analysis/Cage.h"
#include "analysis/strell_analysis.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdlib>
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

double peak_rss_mb() { return std::max(0.0, bench::StatusKiB("VmHWM:") / 1024.0); }

void reset_peak_rss() { bench::ResetPeakResident(); }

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
                            std::to_string(nu) + " '" + dir + "/markers.txt' 2>'" + dir + "/dolfin.err'";
    FILE* p = popen(cmd.c_str(), "r");
    std::string text;
    char buf[4096];
    size_t n;
    while (p && (n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    if (!p || pclose(p) != 0 || text.find('{') == std::string::npos) {
        std::ifstream err(dir + "/dolfin.err");
        std::stringstream ss;
        ss << err.rdbuf();
        const std::string e = ss.str();
        std::fprintf(stderr, "FEniCS failed: %s\n", e.substr(e.size() > 2000 ? e.size() - 2000 : 0).c_str());
        return nullptr;
    }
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

// A generated stack's true marker positions (veltrim-make-sample, 2 frames, spacing 16) with the
// depth scatter of a tracked sheet (steps of 0.1 slice), the lattice triangles and a below cage:
// size 256, 512, 1024 give about 240, 1070 and 4460 markers.
struct Sheet {
    std::vector<Eigen::MatrixXd> positions;
    Eigen::MatrixXi faces;
    int N = 0, M = 0;
};

const Sheet& generated_sheet(int size) {
    static std::map<int, Sheet> cache;
    auto it = cache.find(size);
    if (it != cache.end()) return it->second;
    const fs::path dir = fs::temp_directory_path() / ("veltrim-bench-sheet-" + std::to_string(::getpid()));
    fs::create_directories(dir);
    const std::string stack = (dir / ("s" + std::to_string(size) + ".tif")).string();
    const std::string cmd = std::string(VELTRIM_MAKE_SAMPLE) + " --size " + std::to_string(size) +
                            " --slices 12 --frames 2 --spacing 16 --radius 4 --noise 0 --seed 11 --drift-x 0.8 "
                            "--drift-y 0.5 --rotate 0.3 --dz 0.2 -o '" + stack + "' > /dev/null 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("veltrim-make-sample failed: " + cmd);
    std::ifstream in((dir / ("s" + std::to_string(size) + "_markers.csv")).string());
    std::string line;
    std::getline(in, line);
    std::map<int, std::vector<std::array<double, 3>>> byFrame;
    while (std::getline(in, line)) {
        std::stringstream ss(line);
        double f, m, r, c, z;
        char comma;
        ss >> f >> comma >> m >> comma >> r >> comma >> c >> comma >> z;
        const double dz = 0.1 * std::round(1.5 * std::sin(12.9898 * m + 78.233));
        byFrame[int(f)].push_back({c + 0.5, size - 0.5 - r, z + dz});  // display coordinates
    }
    fs::remove_all(dir);
    Sheet s;
    for (auto& [f, markers] : byFrame) {
        Eigen::MatrixXd V(Eigen::Index(markers.size()), 3);
        for (size_t i = 0; i < markers.size(); ++i) V.row(Eigen::Index(i)) << markers[i][0], markers[i][1], markers[i][2];
        s.positions.push_back(V);
    }
    const Eigen::MatrixXd& V0 = s.positions[0];
    s.N = int(V0.rows());
    std::vector<std::vector<int>> near(size_t(s.N));
    for (int i = 0; i < s.N; ++i)
        for (int j = i + 1; j < s.N; ++j)
            if (std::hypot(V0(i, 0) - V0(j, 0), V0(i, 1) - V0(j, 1)) < 1.3 * 16) near[size_t(i)].push_back(j);
    std::vector<Eigen::RowVector3i> tris;
    for (int i = 0; i < s.N; ++i)
        for (int j : near[size_t(i)])
            for (int k : near[size_t(i)])
                if (k > j && std::find(near[size_t(j)].begin(), near[size_t(j)].end(), k) != near[size_t(j)].end()) {
                    const Eigen::RowVector3d a = V0.row(j) - V0.row(i), b = V0.row(k) - V0.row(i);
                    tris.push_back(a.x() * b.y() - a.y() * b.x() > 0 ? Eigen::RowVector3i(i, j, k)
                                                                     : Eigen::RowVector3i(i, k, j));
                }
    s.faces.resize(Eigen::Index(tris.size()), 3);
    for (size_t t = 0; t < tris.size(); ++t) s.faces.row(Eigen::Index(t)) = tris[t];
    s.M = int(s.faces.rows());
    Eigen::MatrixXd CV;
    Eigen::MatrixXi CF;
    const Eigen::MatrixXd first = s.positions[0];
    cage::ComputeCage(first, s.faces.topRows(s.M), CV, CF, false);
    cage::AddCageForAll(CV, CF, s.positions, s.faces, s.N);
    return cache[size] = s;
}

// compute_analysis on generated sheets of growing size at the stage-8 default max_tet_vol, P1 and
// P2; the TetGen seconds apart from the rest of the meshing; FEniCS on the same mesh (frame 1).
void BM_ComputeAnalysisGeneratedSheet(benchmark::State& bs) {
    const int size = int(bs.range(0)), order = int(bs.range(1));
    const Sheet& s = generated_sheet(size);
    const Eigen::MatrixXd V0 = s.positions[0].topRows(s.N);
    const double maxVol = default_max_tet_vol(V0, s.faces.topRows(s.M), 2);
    const double E = 566.7, nu = 0.45;
    const fs::path dir = fs::temp_directory_path() / ("veltrim-bench-analysis-" + std::to_string(::getpid()));
    AnalysisReport report;
    double peak = 0;
    for (auto _ : bs) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        reset_peak_rss();
        std::fflush(stdout);
        const bool ok = compute_analysis(s.positions, s.faces, s.N, s.M, (dir / "b").string(), E, nu, maxVol, order,
                                         true, 0, 1e-5, 2, {}, size, size, 12, 0.325, 0.325, 0.4, false, false, true,
                                         -1, -1, &report);
        peak = peak_rss_mb();
        if (!ok) {
            bs.SkipWithError("compute_analysis failed");
            return;
        }
    }
    Eigen::MatrixXd Vu = s.positions[0];
    Vu.col(0) *= 0.325;
    Vu.col(1) *= 0.325;
    Vu.col(2) *= 0.4;
    const strell::SizeEstimate e = strell::estimate_size(strell::enclosed_volume(Vu, s.faces.topRows(s.M), s.N),
                                                         s.faces.rows(), maxVol, order, 0);
    bs.counters["estimated_tets"] = e.tetrahedra;
    bs.counters["estimated_MB"] = std::max(e.solveBytes, e.tetgenBytes) / double(1 << 20);
    bs.counters["markers"] = s.N;
    bs.counters["max_tet_vol"] = maxVol;
    bs.counters["tets"] = report.tetrahedra;
    bs.counters["unknowns"] = report.unknowns;
    bs.counters["contact_faces"] = report.contactFaces;
    bs.counters["tetgen_s"] = report.tetgen;
    bs.counters["meshing_s"] = report.meshing;
    bs.counters["assembly_s"] = mean(report.assembly);
    bs.counters["solve_s"] = mean(report.solve);
    bs.counters["outputs_s"] = mean(report.outputs);
    bs.counters["peak_MB"] = peak;
    const bool withFenics = std::getenv("VELTRIM_BENCH_NO_FENICS") == nullptr;
    const nlohmann::json f = withFenics ? fenics(dir.string(), order, E / 1e6, nu, V0, s.positions[1].topRows(s.N))
                                        : nlohmann::json();
    if (!f.is_null()) {
        bs.counters["fenics_assembly_s"] = f["assemble_s"].get<double>();
        bs.counters["fenics_solve_s"] = f["solve_s"].get<double>();
        bs.counters["fenics_rel_diff"] = f["max_diff"].get<double>() / f["max_abs"].get<double>();
    } else {
        bs.counters["fenics_rel_diff"] = -1;  // dolfin missing, failed or skipped
    }
    fs::remove_all(dir);
}

}  // namespace

BENCHMARK(BM_ComputeAnalysisGeneratedSheet)
    ->ArgsProduct({{256, 512, 1024}, {1, 2}})
    ->ArgNames({"size", "order"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK(BM_ComputeAnalysis)
    ->ArgsProduct({{1, 2}, {1, 8}})
    ->ArgNames({"order", "vol_div"})
    ->Iterations(1)
    ->Unit(benchmark::kSecond);

BENCHMARK_MAIN();
