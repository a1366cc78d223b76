// The road of a generated stack through the GUI methods, headless, with the B-spline fits by the
// conjugate gradients on the design matrix (as before) or by the separable solve:
//   build/bench/spline/bench_road [--benchmark_filter=...]
// Stack: veltrim-make-sample --size 512 --slices 40 --frames 10 (written once into the build tree).
// Road: stage 1, stage 2's fit of frame 0, stages 3 to 5 (grid search, fits, clustering) and the
// finalisation on entering stage 6, then stage 7: "Prepare all frames" (load, normalise and fit the
// nine later frames), the optical flow and the tracking fits. Stage 6's ICP and stage 8's analysis
// are left out (they do not use the fits). Threads: 8.
#include "bench/ProcMemory.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "tests/app/HeadlessImGui.h"

#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>
#include <tbb/global_control.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

using namespace veltrim;

namespace {

const std::string kStack = std::string(VELTRIM_BINARY_DIR) + "/bench/spline/road_512x512x40x10.tif";

bool EnsureStack() {
    if (std::ifstream(kStack).good()) return true;
    const std::string cmd = std::string(VELTRIM_BINARY_DIR) +
                            "/veltrim-make-sample --size 512 --slices 40 --frames 10 -o " + kStack + " > /dev/null";
    return std::system(cmd.c_str()) == 0;
}

double PeakGiB() { return bench::StatusKiB("VmHWM:") / 1048576.0; }

void BM_Road(benchmark::State& state) {
    const bool separable = state.range(0) == 1;
    if (!EnsureStack()) {
        state.SkipWithError("could not write the stack");
        for (auto _ : state) {
        }
        return;
    }
    tbb::global_control limit(tbb::global_control::max_allowed_parallelism, 8);
    const bspline::Method method = separable ? bspline::Method::Separable : bspline::Method::DesignMatrixCG;
    using Clock = std::chrono::steady_clock;
    auto seconds = [](Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); };
    double fit0 = 0, stages35 = 0, load = 0, fits = 0, flow = 0, tracking = 0, total = 0;
    int markers = 0;
    bool ok = true;
    for (auto _ : state) {
        bench::ResetPeakResident();
        test::HeadlessImGui imgui;
        GUI g;
        auto drawStage = [&] { imgui.frame([&] { g.DrawVeltrimPanel(); }); };
        const auto t0 = Clock::now();
        g.imagePath = kStack;
        ok = ok && g.LoadPreviewImage(g.imagePath) && g.ApplyStage1() && g.NextStage();
        const auto t1 = Clock::now();
        if (g.bsplv.empty()) g.bsplv.resize(1);
        g.bsplv[0].method = method;
        ok = ok && g.ComputeFirstFrameBspline(0.7, 0.7, 0.7);
        const auto t2 = Clock::now();
        g.stage2Done = true;
        ok = ok && g.NextStage();
        drawStage();
        ok = ok && g.GridSearch();
        g.UpdateSampleNewton(g.sampleInput, g.sampleOutput);
        g.UpdatePromisingPointLoc();
        g.UpdateGridEnergyHist();
        g.stage3Done = true;
        ok = ok && g.NextStage();
        drawStage();
        g.Optimization();
        g.UpdateOptimPointLoc();
        g.UpdateOptimEnergyHist();
        g.stage4Done = true;
        ok = ok && g.NextStage();
        drawStage();
        g.Cluster();
        g.UpdateClusterPointLoc();
        g.UpdateClusterSizeHist();
        g.ClusterFilter();
        g.UpdateClusterPointLoc();
        drawStage();
        ok = ok && g.NextStage();
        drawStage();  // stage 6: finalise, correct the depth
        const auto t3 = Clock::now();
        markers = g.markerRecord.empty() ? 0 : g.markerRecord[0].num;
        // Stage 7's "Prepare all frames", with the fits' method chosen between loading and fitting.
        g.desiredFrames = 10;
        ok = ok && g.LoadSubsequentFrames();
        g.InitializeMarkerRelated();
        const auto t4 = Clock::now();
        for (bspline& b : g.bsplv) b.method = method;
        ok = ok && g.ComputeBsplineForAllFrames();
        const auto t5 = Clock::now();
        ok = ok && g.RunOpticalFlow();
        const auto t6 = Clock::now();
        ok = ok && g.OptimizeAllFrames(false);
        const auto t7 = Clock::now();
        fit0 = seconds(t1, t2);
        stages35 = seconds(t0, t1) + seconds(t2, t3);
        load = seconds(t3, t4);
        fits = seconds(t4, t5);
        flow = seconds(t5, t6);
        tracking = seconds(t6, t7);
        total = seconds(t0, t7);
    }
    if (!ok) state.SkipWithError("a step of the road failed");
    state.counters["road_s"] = total;
    state.counters["fit_frame0_s"] = fit0;
    state.counters["fits_later_s"] = fits;
    state.counters["stages_1_3to6_s"] = stages35;
    state.counters["load_later_s"] = load;
    state.counters["flow_s"] = flow;
    state.counters["tracking_s"] = tracking;
    state.counters["markers"] = markers;
    state.counters["peak_GiB"] = PeakGiB();
}

}  // namespace

BENCHMARK(BM_Road)->ArgNames({"separable"})->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

int main(int argc, char** argv) {
    logger().set_level(spdlog::level::warn);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
