// Reading one channel of a 16-bit stack (ReadTif) at 1, 4 and 8 threads against tifffile reading the
// same pages into numpy, replacing and freeing a read frame, and QuantileImage over 1e7 voxels. Run by hand:
// build/bench/tiff/bench_tiff.

#include "app/Logger.h"
#include "image/Quantile.h"
#include "image/ReleaseLater.h"
#include "image/TiffReader.h"
#include "platform/tiff/Writer.h"

#include <benchmark/benchmark.h>

#include <tbb/global_control.h>
#include <tbb/task_arena.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <random>
#include <string>
#include <vector>

namespace veltrim {
namespace {

constexpr uint32_t kSize = 512;
constexpr int kPages = 200;

// A 512 x 512 x 200-page 16-bit stack of `channels` channels, written once per run.
std::string Stack(int channels) {
    const std::string path = std::string(VELTRIM_BINARY_DIR) + "/bench/tiff/bench_stack_c" + std::to_string(channels) + ".tif";
    static bool written[3] = {false, false, false};
    if (written[channels]) return path;
    const std::string desc = "ImageJ=1.53t\nimages=200\nchannels=" + std::to_string(channels) +
                             "\nslices=" + std::to_string(kPages / channels) + "\nhyperstack=true\n";
    auto w = tiff::Writer::Open(path, kSize, kSize, kPages, 16, false, desc);
    std::mt19937 rng(1);
    std::vector<uint16_t> page(kSize * kSize);
    for (int p = 0; p < kPages; ++p) {
        for (auto& v : page) v = static_cast<uint16_t>(rng() & 0xFFFF);
        w->writePage(page.data());
    }
    w->close();
    written[channels] = true;
    return path;
}

double TifffileSeconds(const std::string& path, int start, int step, bool memmap = false) {
    const std::string cmd = std::string("/usr/bin/python3 ") + VELTRIM_SOURCE_DIR + "/bench/tiff/tifffile_read.py " +
                            path + " " + std::to_string(start) + " " + std::to_string(step) + (memmap ? " memmap" : "");
    double s = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &s) != 1) s = -1;
        pclose(p);
    }
    return s;
}

// One read of channel 0 into out on `threads` threads (the caller counted); its seconds.
double TimedRead(const std::string& path, int channels, int threads, std::vector<image_t>& out) {
    std::vector<bool> mask(channels, false);
    mask[0] = true;
    const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
    tbb::task_arena arena(threads);
    const auto t0 = std::chrono::steady_clock::now();
    const bool ok = arena.execute([&] { return ReadTif(path, kPages / channels, mask, 1, out, -1, -1, -1, -1); });
    const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    return ok ? s : -1;
}

// Reading (args: channels, threads), the frame freed outside the timing; counters: tifffile page by
// page (tifffile_ms) and mapped + copied (tifffile_memmap_ms, 16-bit pages), and our read time over
// the latter (memmap_ratio).
void BM_ReadTif(benchmark::State& st) {
    const int channels = static_cast<int>(st.range(0)), threads = static_cast<int>(st.range(1));
    const std::string path = Stack(channels);
    double total = 0;
    for (auto _ : st) {
        std::vector<image_t> out;
        const double s = TimedRead(path, channels, threads, out);
        if (s < 0) st.SkipWithError("read failed");
        total += s;
        st.SetIterationTime(s);
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["pages"] = kPages / channels;
    const double memmap = TifffileSeconds(path, 0, channels, true);
    st.counters["tifffile_ms"] = 1e3 * TifffileSeconds(path, 0, channels);
    st.counters["tifffile_memmap_ms"] = 1e3 * memmap;
    if (st.iterations() > 0 && memmap > 0) st.counters["memmap_ratio"] = total / st.iterations() / memmap;
}
BENCHMARK(BM_ReadTif)->ArgsProduct({{1, 2}, {1, 4, 8}})->ArgNames({"channels", "threads"})->UseManualTime()
    ->Unit(benchmark::kMillisecond)->MinTime(2);

// Replacing a frame that was just read (200 slices of 512 x 512 doubles), as loading again does:
// the caller hands it to the release thread (timed); counters: that time over the read time of the
// same run (release_ratio), and the time the release thread then takes to free it (freed_ms).
void BM_ReleaseFrame(benchmark::State& st) {
    const std::string path = Stack(1);
    double read = 0, released = 0, freed = 0;
    for (auto _ : st) {
        std::vector<image_t> out;
        read += TimedRead(path, 1, 8, out);
        const auto t0 = std::chrono::steady_clock::now();
        ReleaseLater(std::move(out));
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        WaitForReleases();
        freed += std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count() - s;
        released += s;
        st.SetIterationTime(s);
    }
    if (read > 0) st.counters["release_ratio"] = released / read;
    if (st.iterations() > 0) st.counters["freed_ms"] = 1e3 * freed / st.iterations();
}
// A fixed count: the hand-over takes microseconds, so a minimum time would mean thousands of reads.
BENCHMARK(BM_ReleaseFrame)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// Freeing the same frame on the calling thread, for comparison (free_ratio: over the read time).
void BM_FreeFrameHere(benchmark::State& st) {
    const std::string path = Stack(1);
    double read = 0, freed = 0;
    for (auto _ : st) {
        auto out = std::make_unique<std::vector<image_t>>();
        read += TimedRead(path, 1, 8, *out);
        const auto t0 = std::chrono::steady_clock::now();
        out.reset();
        const double s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
        freed += s;
        st.SetIterationTime(s);
    }
    if (read > 0) st.counters["free_ratio"] = freed / read;
}
BENCHMARK(BM_FreeFrameHere)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(20);

// 40 slices of 500 x 500 = 1e7 voxels.
image_t Volume(int kind) {
    image_t img(40, Eigen::MatrixXd(500, 500));
    std::mt19937_64 rng(2);
    std::uniform_real_distribution<double> u(0, 1);
    double x = 0;
    for (auto& s : img)
        for (Eigen::Index i = 0; i < s.size(); ++i) {
            x += 1e-7;
            s.data()[i] = kind == 0 ? u(rng) : kind == 1 ? 0.3 + 0.1 * std::sin(i * 1e-3) + 0.05 * u(rng) : x;
        }
    return img;
}

void BM_Quantile(benchmark::State& st) {
    static const image_t volumes[3] = {Volume(0), Volume(1), Volume(2)};
    const image_t& img = volumes[st.range(0)];
    const double q = st.range(1) / 1000.0;
    for (auto _ : st) benchmark::DoNotOptimize(QuantileImage(img, q, -1, -1));
    st.SetLabel(std::string(st.range(0) == 0 ? "uniform" : st.range(0) == 1 ? "image-like" : "ascending") +
                " q=" + std::to_string(q));
}
BENCHMARK(BM_Quantile)->ArgsProduct({{0, 1, 2}, {995, 850}})->Unit(benchmark::kMillisecond);

struct QuietLogger {
    QuietLogger() {
        std::vector<spdlog::sink_ptr> none;
        Logger::init(none);
    }
} quiet;

}  // namespace
}  // namespace veltrim

BENCHMARK_MAIN();
