// The stage-8 exports: the streaming base64 encoder (target: at least 300 MB/s of input) and the
// VTU export with all four point fields of 100 frames x 10 000 markers. Run by hand:
// build/bench/exports/bench_exports.

#include "analysis/base64Layer.h"
#include "app/GUI.h"
#include "app/Logger.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <streambuf>
#include <string>
#include <vector>

namespace veltrim {
namespace {

// A stream buffer that keeps nothing: the encoder's own speed.
class NullBuffer : public std::streambuf {
protected:
    // Handing back the character reports it as taken; EOF here would set badbit on the stream.
    int overflow(int c) override { return c; }
    // Claims all n characters as written, since a smaller count would make ostream::write fail.
    std::streamsize xsputn(const char*, std::streamsize n) override { return n; }
};

void BM_Base64ToNull(benchmark::State& state) {
    std::vector<char> data(static_cast<size_t>(state.range(0)));
    std::mt19937 rng(1);
    for (char& c : data) c = static_cast<char>(rng());
    NullBuffer buf;
    std::ostream os(&buf);
    for (auto _ : state) {
        // A new encoder for each iteration, as close() ends the encoded stream.
        base64Layer enc(os);
        enc.write(data.data(), static_cast<std::int64_t>(data.size()));
        enc.close();
    }
    // Counts input bytes, not the text produced: base64 turns 3 bytes into 4 characters, so the
    // output rate is about a third higher.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}
BENCHMARK(BM_Base64ToNull)->Arg(1 << 10)->Arg(1 << 20)->Arg(64 << 20)->Unit(benchmark::kMillisecond);

// Into a file stream, as the writer uses it.
void BM_Base64ToFile(benchmark::State& state) {
    std::vector<char> data(static_cast<size_t>(64) << 20);
    std::mt19937 rng(2);
    for (char& c : data) c = static_cast<char>(rng());
    const std::string path = std::string(VELTRIM_BINARY_DIR) + "/bench/exports/base64.txt";
    for (auto _ : state) {
        // Truncating keeps the file at one run's output however many iterations follow. The stream
        // is destroyed at the end of the loop body, after the encoder, so the final flush and
        // close are timed too.
        std::ofstream os(path, std::ios::binary | std::ios::trunc);
        base64Layer enc(os);
        enc.write(data.data(), static_cast<std::int64_t>(data.size()));
        enc.close();
    }
    std::filesystem::remove(path);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(data.size()));
}
BENCHMARK(BM_Base64ToFile)->Unit(benchmark::kMillisecond);

// 100 x 100 markers (10 000) on a lattice with 19 602 triangles, moved a little in every frame.
void TrackedLattice(GUI& g, int frames) {
    const int n = 100;
    // Markers lie at 50 to 50 + 10 * 99 = 1040 in both directions, so a border is left inside
    // 1100.
    g.imgRows = g.imgCols = 1100;
    g.markerMeshF.resize(2 * (n - 1) * (n - 1), 3);
    int t = 0;
    for (int i = 0; i + 1 < n; ++i)
        for (int j = 0; j + 1 < n; ++j) {
            // Markers are numbered row by row, as rec.loc is filled below. For i = 1, j = 2, a is
            // 102 and the cell gives the triangles (102, 103, 203) and (102, 203, 202).
            const int a = i * n + j;
            g.markerMeshF.row(t++) << a, a + 1, a + n + 1;
            g.markerMeshF.row(t++) << a, a + n + 1, a + n;
        }
    // One generator runs through all frames, so each frame gets its own jitter; 0.3 is small
    // against the spacing of 10, which keeps neighbours apart.
    std::mt19937 rng(3);
    std::normal_distribution<double> jitter(0.0, 0.3);
    g.markerRecord.assign(static_cast<size_t>(frames), markerRecord_t{});
    for (int f = 0; f < frames; ++f) {
        markerRecord_t& rec = g.markerRecord[static_cast<size_t>(f)];
        rec.num = n * n;
        rec.loc.resize(n * n, 4);
        // Without jitter, marker 203 sits at row 70, column 80; the slice rises from 8 to 8.99
        // over 100 frames.
        for (int i = 0; i < n * n; ++i) rec.loc.row(i) << 50 + 10 * (i / n) + jitter(rng), 50 + 10 * (i % n) + jitter(rng),
                                            8 + 0.01 * f, 4;
        rec.energy = Eigen::VectorXd::Zero(n * n);
        rec.size = Eigen::VectorXi::Ones(n * n);
    }
    g.framesLoaded = frames;
    g.UpdateMarkerPointLocArray();
}

void BM_PointExport100Frames(benchmark::State& state) {
    std::vector<spdlog::sink_ptr> none;
    Logger::init(none);
    const std::string dir = std::string(VELTRIM_BINARY_DIR) + "/bench/exports/point_export";
    std::filesystem::create_directories(dir);
    GUI g;
    TrackedLattice(g, 100);
    g.imagePath = dir + "/lattice.tif";
    for (auto _ : state) {
        if (!g.SaveMeshToVTU_point(false, true, true, true, true)) state.SkipWithError("export failed");
    }
    std::uintmax_t bytes = 0;
    // Summed once after the last iteration, so a file that a later iteration writes over counts
    // once.
    for (const auto& e : std::filesystem::directory_iterator(dir)) bytes += e.file_size();
    state.counters["MB written"] = static_cast<double>(bytes) / 1e6;
    std::filesystem::remove_all(dir);
}
BENCHMARK(BM_PointExport100Frames)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
}  // namespace veltrim

BENCHMARK_MAIN();
