// Reading one channel of a 16-bit stack (ReadTif) against tifffile reading the same pages into
// numpy, and QuantileImage over 1e7 voxels. Run by hand: build/bench/tiff/bench_tiff.

#include "app/Logger.h"
#include "image/Quantile.h"
#include "image/TiffReader.h"
#include "platform/tiff/Writer.h"

#include <benchmark/benchmark.h>

#include <cstdio>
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

double TifffileSeconds(const std::string& path, int start, int step) {
    const std::string cmd = std::string("/usr/bin/python3 ") + VELTRIM_SOURCE_DIR + "/bench/tiff/tifffile_read.py " +
                            path + " " + std::to_string(start) + " " + std::to_string(step);
    double s = -1;
    if (FILE* p = popen(cmd.c_str(), "r")) {
        if (std::fscanf(p, "%lf", &s) != 1) s = -1;
        pclose(p);
    }
    return s;
}

void ReadOneChannel(benchmark::State& st, int channels) {
    const std::string path = Stack(channels);
    std::vector<bool> mask(channels, false);
    mask[0] = true;
    for (auto _ : st) {
        std::vector<image_t> out;
        if (!ReadTif(path, kPages / channels, mask, 1, out, -1, -1, -1, -1)) st.SkipWithError("read failed");
        benchmark::DoNotOptimize(out.data());
    }
    st.counters["pages"] = kPages / channels;
    st.counters["tifffile_ms"] = 1e3 * TifffileSeconds(path, 0, channels);
}

void BM_ReadTif_200PagesOneChannel(benchmark::State& st) { ReadOneChannel(st, 1); }
void BM_ReadTif_Channel0Of2_100Pages(benchmark::State& st) { ReadOneChannel(st, 2); }
BENCHMARK(BM_ReadTif_200PagesOneChannel)->Unit(benchmark::kMillisecond)->MinTime(2);
BENCHMARK(BM_ReadTif_Channel0Of2_100Pages)->Unit(benchmark::kMillisecond)->MinTime(2);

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
