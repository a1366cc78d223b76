// Speed of the ICP: 10 000 markers (a jittered, slightly turned 100 x 100 patch of the lattice)
// against a 110 x 110 triangular lattice. The greedy matching through the grid next to the plain scan
// over all unused pattern points, and whole registrations with each; every run checks that both give
// the same matches.
#include "tests/track/GreedyMatchReference.h"
#include "track/ICP.h"

#include <Eigen/Geometry>
#include <benchmark/benchmark.h>

#include <cmath>
#include <cstdio>
#include <fcntl.h>
#include <random>
#include <unistd.h>

using namespace veltrim;

namespace {

constexpr double kSpacing = 12.0;

const Eigen::MatrixXd& Lattice() {
    static const Eigen::MatrixXd L = test::TriangularLattice(110, 110, kSpacing);
    return L;
}

// The markers: lattice rows and columns 5..104, turned by 0.003 radians about the patch centre, shifted by
// (2.0, -1.5) and jittered by 0.5 pixels, at slices around 10.
const Eigen::MatrixXd& Markers() {
    static const Eigen::MatrixXd M = [] {
        std::mt19937 rng(21);
        std::normal_distribution<double> jitter(0.0, 0.5);
        const Eigen::Matrix3d R = Eigen::AngleAxisd(0.003, Eigen::Vector3d::UnitZ()).toRotationMatrix();
        const Eigen::Vector3d c(55 * kSpacing, 55 * kSpacing * 0.866, 1.0);
        Eigen::MatrixXd P(3, 10000);
        for (int i = 0; i < 100; ++i)
            for (int k = 0; k < 100; ++k) {
                Eigen::Vector3d p = R * (Lattice().col((i + 5) * 110 + k + 5) - c) + c;
                p += Eigen::Vector3d(2.0 + jitter(rng), -1.5 + jitter(rng), 9.0 + jitter(rng));
                P.col(i * 100 + k) = p;
            }
        return P;
    }();
    return M;
}

// The registration loop with the plain scan as its matching.
double RunICPPlain(const Eigen::MatrixXd& source, const Eigen::MatrixXd& target, Eigen::VectorXi& idx) {
    ICP icp;
    const Eigen::Index n = source.cols();
    Eigen::Matrix3d R = Eigen::Matrix3d::Identity();
    Eigen::Vector3d T = Eigen::Vector3d::Zero();
    Eigen::MatrixXd work = source, matched(3, n);
    Eigen::VectorXd d2;
    double previous = -1.0, error = 0.0;
    for (int iter = 0; iter < 50; ++iter) {
        test::GreedyMatchReference(work, target, idx, d2);
        for (Eigen::Index j = 0; j < n; ++j) matched.col(j) = target.col(idx(j));
        Eigen::Matrix3d Rs;
        Eigen::Vector3d Ts;
        icp.CalcTransMat(work, matched, Rs, Ts);
        R = Rs * R;
        T = Rs * T + Ts;
        work = (R * source).colwise() + T;
        error = std::sqrt(d2.sum() / static_cast<double>(n));
        if (std::abs(previous - error) < 1e-6) break;
        previous = error;
    }
    return error;
}

// Standard output to /dev/null while alive (RunICP prints its iterations).
class Quiet {
public:
    Quiet() : saved_(dup(STDOUT_FILENO)) {
        std::fflush(stdout);
        const int null = open("/dev/null", O_WRONLY);
        dup2(null, STDOUT_FILENO);
        close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        dup2(saved_, STDOUT_FILENO);
        close(saved_);
    }

private:
    int saved_;
};

void BM_MatchGrid(benchmark::State& state) {
    ICP icp;
    Eigen::VectorXi idx, ref;
    Eigen::VectorXd d2, refD2;
    for (auto _ : state) {
        icp.MatchPoints(Markers(), Lattice(), idx, d2);
        benchmark::DoNotOptimize(idx.data());
    }
    test::GreedyMatchReference(Markers(), Lattice(), ref, refD2);
    if (idx != ref || d2 != refD2) state.SkipWithError("the grid matching differs from the plain scan");
}
BENCHMARK(BM_MatchGrid)->Unit(benchmark::kMillisecond);

void BM_MatchPlainScan(benchmark::State& state) {
    Eigen::VectorXi idx;
    Eigen::VectorXd d2;
    for (auto _ : state) {
        test::GreedyMatchReference(Markers(), Lattice(), idx, d2);
        benchmark::DoNotOptimize(idx.data());
    }
}
BENCHMARK(BM_MatchPlainScan)->Unit(benchmark::kMillisecond);

void BM_RunICP(benchmark::State& state) {
    ICP icp;
    Eigen::Matrix3d R;
    Eigen::Vector3d T;
    Eigen::VectorXi idx, ref;
    double error = 0.0;
    {
        Quiet quiet;
        for (auto _ : state) {
            error = icp.RunICP(Markers(), Lattice(), R, T, idx);
            benchmark::DoNotOptimize(error);
        }
    }
    const double refError = RunICPPlain(Markers(), Lattice(), ref);
    if (idx != ref || error != refError) state.SkipWithError("the registration differs from the plain-scan one");
    state.counters["rmse"] = error;
}
BENCHMARK(BM_RunICP)->Unit(benchmark::kMillisecond);

void BM_RunICPPlainScan(benchmark::State& state) {
    Eigen::VectorXi idx;
    for (auto _ : state) benchmark::DoNotOptimize(RunICPPlain(Markers(), Lattice(), idx));
}
BENCHMARK(BM_RunICPPlainScan)->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
