// Speed and memory of the optical flow on a 256 x 256 x 40 pair with 30 iterations at 1 and 8
// threads, against the same iteration in plain numpy, and the tracking time per frame on the
// default sample (128 x 128 x 24, 3 frames). Run by hand: build/bench/flow/bench_flow.

#include "bench/ProcMemory.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "image/Quantile.h"
#include "tests/tools/SampleTruth.h"
#include "track/OpticalFlow.h"

#include <benchmark/benchmark.h>
#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <malloc.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <vector>

namespace veltrim {
namespace {

constexpr int kRows = 256, kCols = 256, kSlices = 40, kIterations = 30;
constexpr double kVolumeBytes = double(kRows) * kCols * kSlices * sizeof(double);

// Smooth blobs and a gentle ramp, moved by (0.4, -0.3, 0.2) voxels in the second frame.
image_t Frame(double dx, double dy, double dz) {
    image_t v(kSlices, Eigen::MatrixXd(kRows, kCols));
    for (int z = 0; z < kSlices; ++z)
        for (int y = 0; y < kCols; ++y)
            for (int x = 0; x < kRows; ++x) {
                const double X = x - dx, Y = y - dy, Z = z - dz;
                v[z](x, y) = 0.3 + 0.2 * std::sin(X * 0.11) * std::cos(Y * 0.07) + 0.1 * std::sin(Z * 0.3 + X * 0.02);
            }
    return v;
}

const image_t& First() {
    static const image_t v = Frame(0, 0, 0);
    return v;
}
const image_t& Second() {
    static const image_t v = Frame(0.4, -0.3, 0.2);
    return v;
}

double NumpySecondsPerIteration() {
    static double s = -2;
    if (s > -2) return s;
    const std::string cmd = std::string("/usr/bin/python3 ") + VELTRIM_SOURCE_DIR + "/bench/flow/flow_numpy.py " +
                            std::to_string(kSlices) + " " + std::to_string(kRows) + " " + std::to_string(kCols) + " " +
                            std::to_string(kIterations);
    s = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &s) != 1) s = -1;
        pclose(p);
    }
    return s;
}

void BM_OpticalFlow256x256x40(benchmark::State& st) {
    const int threads = static_cast<int>(st.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const image_t &a = First(), &b = Second();
    double derivSeconds = 0;
    for (auto _ : st) {
        // The derivative step alone, for the share of the run it takes.
        st.PauseTiming();
        auto t0 = std::chrono::steady_clock::now();
        {
            image_t ex, ey, ez, et;
            OpticalFlow::ComputePartialDerivative(a, b, ex, ey, ez, et);
            benchmark::DoNotOptimize(ex.data());
        }
        derivSeconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        st.ResumeTiming();
        image_t vx, vy, vz;
        OpticalFlow::RunOpticalFlow(a, b, 0.1, kIterations, vx, vy, vz);
        benchmark::DoNotOptimize(vx.data());
    }
    st.counters["deriv_ms"] = 1e3 * derivSeconds;
    st.counters["iterations"] = kIterations;
    st.SetLabel(std::to_string(threads) + " threads, whole run");
}
BENCHMARK(BM_OpticalFlow256x256x40)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(3);

// What the machine gives at this moment: a loop of pure arithmetic (no memory traffic) over the
// same slices at 1 and 8 threads, for reading the scaling of the flow against.
void BM_ComputeOnlyCalibration(benchmark::State& st) {
    const int threads = static_cast<int>(st.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    std::vector<double> out(kSlices);
    for (auto _ : st) {
        tbb::parallel_for(tbb::blocked_range<int>(0, kSlices, 1), [&](const tbb::blocked_range<int>& r) {
            for (int z = r.begin(); z != r.end(); ++z) {
                double x = z;
                for (int i = 0; i < 2000000; ++i) x = x * 0.999999 + 1e-6;
                out[static_cast<std::size_t>(z)] = x;
            }
        });
        benchmark::DoNotOptimize(out.data());
    }
    st.SetLabel(std::to_string(threads) + " threads");
}
BENCHMARK(BM_ComputeOnlyCalibration)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->Iterations(5);

// The Jacobi step alone: the run with 31 iterations minus the run with 1.
void BM_FlowIteration256x256x40(benchmark::State& st) {
    const int threads = static_cast<int>(st.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    const image_t &a = First(), &b = Second();
    double perIteration = 0, sum = 0;
    int runs = 0;
    for (auto _ : st) {
        image_t vx, vy, vz;
        auto t0 = std::chrono::steady_clock::now();
        OpticalFlow::RunOpticalFlow(a, b, 0.1, 1, vx, vy, vz);
        auto t1 = std::chrono::steady_clock::now();
        OpticalFlow::RunOpticalFlow(a, b, 0.1, 1 + kIterations, vx, vy, vz);
        auto t2 = std::chrono::steady_clock::now();
        perIteration = (std::chrono::duration<double>(t2 - t1).count() - std::chrono::duration<double>(t1 - t0).count()) /
                       kIterations;
        st.SetIterationTime(perIteration);
        sum += perIteration;
        ++runs;
    }
    const double numpy = NumpySecondsPerIteration();
    st.counters["numpy_iter_ms"] = 1e3 * numpy;
    st.counters["x_numpy"] = numpy > 0 && sum > 0 ? numpy / (sum / runs) : 0;
    st.SetLabel(std::to_string(threads) + " threads, time per iteration");
}
BENCHMARK(BM_FlowIteration256x256x40)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(5);

// The default sample, its frame-0 markers taken from the truth (radius 4), frames loaded and fitted once.
GUI& DefaultSample() {
    static GUI* g = nullptr;
    if (g) return *g;
    const std::string dir = std::string(VELTRIM_BINARY_DIR) + "/bench/flow";
    const std::string stack = dir + "/bench_sample.tif";
    const std::string cmd = std::string(VELTRIM_BINARY_DIR) + "/veltrim-make-sample -o " + stack + " > /dev/null";
    if (std::system(cmd.c_str()) != 0) std::cerr << "veltrim-make-sample failed" << std::endl;
    g = new GUI();
    g->imagePath = stack;
    if (!g->LoadPreviewImage(stack) || !g->ApplyStage1()) std::cerr << "cannot read " << stack << std::endl;
    const double t = QuantileImage(g->imgData[0], g->normalizeQuantile, g->layerBegin, g->layerEnd);
    g->NormalizeImage(g->imgData[0], t);
    g->bsplv[0].SetResolution(g->resolutionX, g->resolutionY, g->resolutionZ);
    g->bsplv[0].CalcControlPts(g->imgData[0], 0.7, 0.7, 0.7, 2);
    std::vector<test::Truth> truth;
    for (const test::Truth& m : test::ReadTruthCsv(dir + "/bench_sample_markers.csv"))
        if (m.frame == 0) truth.push_back(m);
    markerRecord_t rec;
    rec.num = static_cast<int>(truth.size());
    rec.loc.resize(rec.num, 4);
    for (int i = 0; i < rec.num; ++i) rec.loc.row(i) << truth[i].row, truth[i].col, truth[i].slice, 4.0;
    rec.energy = Eigen::VectorXd::Constant(rec.num, -0.3);
    rec.size = Eigen::VectorXi::Constant(rec.num, 10);
    g->markerRecord = {rec};
    g->desiredFrames = g->frameNum;
    g->LoadSubsequentFrames();
    g->InitializeMarkerRelated();
    g->ComputeBsplineForAllFrames();
    return *g;
}

void BM_TrackingPerFrameDefaultSample(benchmark::State& st) {
    const int threads = static_cast<int>(st.range(0));
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, threads);
    GUI& g = DefaultSample();
    const markerRecord_t start = g.markerRecord[0];
    for (auto _ : st) {
        g.markerRecord.assign(static_cast<std::size_t>(g.framesLoaded), start);
        const auto t0 = std::chrono::steady_clock::now();
        g.OptimizeAllFrames(false);
        st.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() /
                            std::max(1, g.framesLoaded - 1));
    }
    st.counters["markers"] = start.num;
    st.counters["frames"] = g.framesLoaded;
    st.SetLabel(std::to_string(threads) + " threads, time per frame");
}
BENCHMARK(BM_TrackingPerFrameDefaultSample)->Arg(1)->Arg(8)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

// Last, as it changes the allocator's settings. Peak resident memory above the two input frames while the flow runs, in volumes of doubles. Free
// heap pages are returned first and slices are then always mapped, so the resident size follows
// what is alive.
void BM_FlowPeakMemory256x256x40(benchmark::State& st) {
    const image_t &a = First(), &b = Second();
    double peak = 0;
    for (auto _ : st) {
        malloc_trim(0);
        mallopt(M_MMAP_THRESHOLD, 128 * 1024);
        const bool reset = bench::ResetPeakResident();
        const double before = bench::StatusKiB("VmRSS:");
        image_t vx, vy, vz;
        OpticalFlow::RunOpticalFlow(a, b, 0.1, 2, vx, vy, vz);
        benchmark::DoNotOptimize(vx.data());
        if (reset) peak = (bench::StatusKiB("VmHWM:") - before) * 1024.0 / kVolumeBytes;
    }
    st.counters["peak_volumes"] = peak;
    st.counters["with_inputs"] = peak + 2;
}
BENCHMARK(BM_FlowPeakMemory256x256x40)->Unit(benchmark::kMillisecond)->Iterations(1);

struct QuietLogger {
    QuietLogger() {
        std::vector<spdlog::sink_ptr> none;
        Logger::init(none);
    }
} quiet;

}  // namespace
}  // namespace veltrim

BENCHMARK_MAIN();
