#include "image/TiffReader.h"

#include "app/Logger.h"
#include "image/AvailableMemory.h"
#include "platform/tiff/Reader.h"
#include "platform/tiff/Writer.h"

#include <Eigen/Core>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <climits>
#include <cmath>
#include <cstdint>
#include <iostream>
#include <limits>
#include <memory>
#include <mutex>
#include <new>
#include <regex>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/task_arena.h>

#include <sys/mman.h>

namespace veltrim {

namespace {

// Pages larger than this (in pixels) are taken for a damaged or hostile file.
constexpr uint64_t kMaxPagePixels = uint64_t(1) << 28;

const char* const kOpenError = "ERROR reading (not existent, not accessible or no TIFF file)";

void Fail(const std::string& msg) {
    logger().error("{}", msg);
    std::cerr << msg << std::endl;
}

// Faults the memory of doubles [begin, end) in by one call instead of one fault per page: faster on
// fresh slice memory for a single thread, slower than plain faults when several threads fault at once.
void Prefault(double* begin, double* end) {
#ifdef MADV_POPULATE_WRITE
    const uintptr_t page = 4096;
    const uintptr_t b = (reinterpret_cast<uintptr_t>(begin) + page - 1) & ~(page - 1);
    const uintptr_t e = reinterpret_cast<uintptr_t>(end) & ~(page - 1);
    if (e > b + 4 * page) madvise(reinterpret_cast<void*>(b), e - b, MADV_POPULATE_WRITE);
#else
    (void)begin;
    (void)end;
#endif
}

// Exact sample / (2^bits - 1).
inline double Scale(uint8_t v) {
    static const std::array<double, 256> table = [] {
        std::array<double, 256> t{};
        for (size_t i = 0; i < t.size(); ++i) t[i] = static_cast<double>(i) / 255.0;
        return t;
    }();
    return table[v];
}
inline double Scale(uint16_t v) { return static_cast<double>(v) / 65535.0; }
inline double Scale(uint32_t v) { return static_cast<double>(v) / 4294967295.0; }
// Floating-point samples keep their value here (ReadPages divides them afterwards); NaN and
// infinite ones read as 0.
inline double Scale(float v) { return std::isfinite(v) ? static_cast<double>(v) : 0.0; }

// A decoded page on its way into its slice: rows r0.. (nr of them) and columns c0.. (nc) of the
// page of width w at src go, integers scaled to [0, 1], into the column-major
// nr x nc matrix memory at dst.
struct Conversion {
    const unsigned char* src = nullptr;
    int bits = 0;
    bool floating = false;  // 32-bit IEEE samples
    uint32_t w = 0;
    int r0 = 0, c0 = 0, nr = 0, nc = 0;
    double* dst = nullptr;
    bool prefault = false;
};

// Columns [cb, ce) of the conversion, in cache-sized tiles (the page is row by row, the slice
// column by column).
template <typename T>
void ConvertColumns(const T* s, const Conversion& job, int cb, int ce) {
    constexpr int kTile = 32;
    const int nr = job.nr;
    double* d = job.dst;
    if (job.prefault) Prefault(d + size_t(cb) * nr, d + size_t(ce) * nr);
    for (int rb = 0; rb < nr; rb += kTile) {
        const int re = std::min(nr, rb + kTile);
        for (int c = cb; c < ce; ++c) {
            const T* src = s + size_t(job.r0 + rb) * job.w + job.c0 + c;
            double* dst = d + size_t(c) * nr;
            for (int r = rb; r < re; ++r, src += job.w) dst[r] = Scale(*src);
        }
    }
}

// A slice is filled by one thread: threads that fault in fresh pages within the same 2 MiB of
// memory wait for each other on its page-table lock. Only slices of several such regions are
// shared out, in parts of 8 MiB.
template <typename T>
void Convert(const T* s, const Conversion& job) {
    constexpr size_t kBytesPerTask = size_t(8) << 20;
    const int colsPerTask = static_cast<int>(std::max<size_t>(32, kBytesPerTask / (sizeof(double) * size_t(job.nr))));
    if (job.nc <= 2 * colsPerTask) {
        ConvertColumns(s, job, 0, job.nc);
        return;
    }
    const int tasks = (job.nc + colsPerTask - 1) / colsPerTask;
    tbb::parallel_for(tbb::blocked_range<int>(0, tasks, 1), [&](const tbb::blocked_range<int>& range) {
        ConvertColumns(s, job, range.begin() * colsPerTask, std::min(job.nc, range.end() * colsPerTask));
    });
}

void ConvertPage(const Conversion& job) {
    switch (job.bits) {
        case 8: Convert(reinterpret_cast<const uint8_t*>(job.src), job); break;
        case 16: Convert(reinterpret_cast<const uint16_t*>(job.src), job); break;
        default:
            if (job.floating)
                Convert(reinterpret_cast<const float*>(job.src), job);
            else
                Convert(reinterpret_cast<const uint32_t*>(job.src), job);
            break;
    }
}

// First match of "(key)[0-9]+" in text: the digits after the key, saturated far above every bound.
// (Searching for "(key)[0-9]" finds the same first match without deep regex recursion on long runs.)
bool FindKey(const std::string& text, const std::regex& re, size_t keyLength, long long& value) {
    std::smatch m;
    if (!std::regex_search(text, m, re)) return false;
    value = 0;
    for (size_t i = static_cast<size_t>(m.position(0)) + keyLength; i < text.size() && text[i] >= '0' && text[i] <= '9';
         ++i)
        value = std::min<long long>(value * 10 + (text[i] - '0'), 1LL << 40);
    return true;
}

// Bytes of the slices (doubles) a read of `frames` frames would hold: every selected page among
// the first min(T, pages in the file) at the size of the first page, cropped when the crop is valid.
double FrameSetBytes(int64_t pagesInFile, const std::vector<bool>& channelMask, int layerPerImg, int frames,
                     uint32_t w, uint32_t h, int r0, int c0, int r1, int c1) {
    const int64_t C = static_cast<int64_t>(channelMask.size());
    const int64_t T = C * layerPerImg * int64_t(frames);
    const int64_t pages = std::min(T, std::max<int64_t>(pagesInFile, 1));
    int64_t selected = 0;
    for (int64_t ch = 0; ch < C; ++ch)
        if (channelMask[static_cast<size_t>(ch)]) selected += pages / C + (ch < pages % C ? 1 : 0);
    double rows = h, cols = w;
    if (r0 >= 0 && c0 >= 0 && r1 >= 0 && c1 >= 0 && r0 < r1 && c0 < c1 && uint32_t(r1) < h && uint32_t(c1) < w) {
        rows = r1 - r0 + 1;
        cols = c1 - c0 + 1;
    }
    return static_cast<double>(selected) * rows * cols * sizeof(double);
}

// The page loop, in two passes. First the directories, in file order on the caller's handle: each
// selected page is checked, given its slice, and its directory offset noted; all bookkeeping and
// logging happens here. Then the selected pages are decoded and converted straight into their
// slices in parallel, each thread on a libtiff handle of its own that jumps to the noted offsets.
// A page that cannot be decoded ends the read there, as a page-by-page read would have.
bool ReadPages(tiff::Reader& reader, int layerPerImg, const std::vector<bool>& channelMask, int frames,
               std::vector<image_t>& out, int r0, int c0, int r1, int c1) {
    const int64_t C = static_cast<int64_t>(channelMask.size());
    const int64_t P = C * layerPerImg;
    const int64_t T = P * frames;
    const int64_t total = reader.pageCount();
    const uint32_t w0 = reader.width(), h0 = reader.height();
    const bool noCrop = r0 < 0 || c0 < 0 || r1 < 0 || c1 < 0;

    // The whole frame set against the memory left, before anything is allocated: a small damaged
    // file may declare pages far beyond what the machine holds.
    const double need = FrameSetBytes(total, channelMask, layerPerImg, frames, w0, h0, r0, c0, r1, c1);
    const double available = AvailableMemoryBytes();
    if (available >= 0 && need > available) {
        Fail(fmt::format("ERROR: {} frame(s) of {} x {} pixels of {} need {:.1f} GiB of memory, {:.1f} GiB are "
                         "available",
                         frames, h0, w0, reader.path(), need / double(1 << 30), available / double(1 << 30)));
        return false;
    }
    const int threads = static_cast<int>(std::max<size_t>(
        1, std::min<size_t>(tbb::this_task_arena::max_concurrency(),
                            tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism))));

    struct Page {
        int64_t index;    // in the file
        uint64_t offset;  // of its directory
        size_t frame, slot;
        Conversion job;   // src and buffer set by the decoding thread
    };
    std::vector<Page> pages;
    std::vector<image_t> read;  // the frames this call fills, in order
    bool failed = false;        // a page was refused: the loop ends inside a frame, even at n = T
    int64_t n = 0;
    image_t slices;
    while (true) {
        ++n;
        if (channelMask[static_cast<size_t>((n - 1) % C)]) {
            const int bits = reader.bitsPerSample();
            const uint32_t w = reader.width(), h = reader.height();
            const uint64_t pixels = uint64_t(w) * h;
            std::string refusal;
            const tiff::Reader::SampleKind kind = reader.sampleKind();
            if (bits != 8 && bits != 16 && bits != 32)
                refusal = "ERROR: TinyTIFFReader_getBitsPerSample wrong format";
            else if (kind == tiff::Reader::SampleKind::Float && bits != 32)
                refusal = fmt::format("ERROR: page {} holds {}-bit floating-point samples; only 32-bit ones are read",
                                      n - 1, bits);
            else if (kind == tiff::Reader::SampleKind::Signed || kind == tiff::Reader::SampleKind::Other)
                refusal = fmt::format("ERROR: page {} holds {} samples; unsigned integer and 32-bit floating-point "
                                      "samples are read (convert the stack, for example in ImageJ)",
                                      n - 1, kind == tiff::Reader::SampleKind::Signed ? "signed integer" : "complex");
            else if (w != w0 || h != h0)
                refusal = fmt::format("ERROR: page {} is {} x {} pixels, the first page is {} x {}", n - 1, w, h, w0, h0);
            else if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX || pixels > kMaxPagePixels)
                refusal = fmt::format("ERROR: page {} of {} x {} pixels is not read (at most {} pixels per page)", n - 1,
                                      w, h, kMaxPagePixels);
            if (!refusal.empty()) {
                Fail(refusal);
                failed = true;
                break;
            }
            Page page{n - 1, reader.offset(), read.size(), slices.size(), Conversion{}};
            Conversion& job = page.job;
            const int rows = static_cast<int>(h), cols = static_cast<int>(w);
            job.bits = bits;
            job.floating = kind == tiff::Reader::SampleKind::Float;
            job.w = w;
            job.prefault = threads == 1;
            job.nr = rows;
            job.nc = cols;
            if (noCrop) {
            } else if (r0 < r1 && c0 < c1 && r1 < rows && c1 < cols) {
                job.r0 = r0;
                job.c0 = c0;
                job.nr = r1 - r0 + 1;
                job.nc = c1 - c0 + 1;
            } else {
                logger().error("Crop error: r0={} c0={} r1={} c1={} imgRows={} imgCols={}", r0, c0, r1, c1, rows,
                               cols);
            }
            slices.emplace_back(job.nr, job.nc);  // filled by the decoding pass
            pages.push_back(page);
        }
        if (n % P == 0) {
            read.push_back(std::move(slices));
            slices.clear();
        }
        if (n % 50 == 0) logger().trace("Processed {} slices / {} slices (total {})", n, T, total);
        if (n >= T || !reader.next()) break;
    }
    const bool complete = n >= T && !failed;
    // The frame the loop ended in, when it holds a slice; without one the read fails.
    const bool partial = !complete && !slices.empty();
    if (partial) read.push_back(std::move(slices));

    // Decoding, each thread with its own handle and page buffer.
    struct Worker {
        std::unique_ptr<tiff::Reader> reader;
        std::vector<unsigned char> buffer;
    };
    tbb::enumerable_thread_specific<Worker> workers([&reader] { return Worker{tiff::Reader::OpenAnother(reader), {}}; });
    std::atomic<int64_t> firstBad{std::numeric_limits<int64_t>::max()};
    const size_t pageBytes = size_t(w0) * h0 * 4;
    auto decode = [&](Page& page) {
        if (page.index > firstBad.load()) return;  // after a page that failed: never used
        Worker& worker = workers.local();
        Conversion job = page.job;
        job.dst = read[page.frame][page.slot].data();
        bool ok = worker.reader && worker.reader->seek(page.index, page.offset);
        if (ok) {
            if (worker.buffer.size() < pageBytes) worker.buffer.resize(pageBytes);
            job.src = worker.buffer.data();
            ok = worker.reader->readSamples(worker.buffer.data(), size_t(w0) * h0 * (job.bits / 8));
        }
        if (!ok) {
            for (int64_t bad = firstBad.load(); page.index < bad && !firstBad.compare_exchange_weak(bad, page.index);) {
            }
            return;
        }
        // The conversion of a wide page runs in parallel itself; isolated, this thread takes no other
        // page while it waits, since that page would reuse the buffer being converted.
        tbb::this_task_arena::isolate([&] { ConvertPage(job); });
    };
    // One page buffer per decoding thread, within a memory budget (one thread for huge pages).
    constexpr uint64_t kBufferBudget = uint64_t(256) << 20;
    const int decoders = static_cast<int>(
        std::clamp<uint64_t>(kBufferBudget / std::max<uint64_t>(pageBytes, 1), 1, static_cast<uint64_t>(threads)));
    if (pages.size() == 1 || decoders == 1) {
        for (Page& page : pages) decode(page);
    } else {
        tbb::task_arena arena(decoders);
        arena.execute([&] {
            tbb::parallel_for(tbb::blocked_range<size_t>(0, pages.size(), 1),
                              [&](const tbb::blocked_range<size_t>& range) {
                                  for (size_t i = range.begin(); i != range.end(); ++i) decode(pages[i]);
                              });
        });
    }

    bool result = !failed && (complete || partial);
    size_t frameCount = read.size();
    if (firstBad.load() != std::numeric_limits<int64_t>::max()) {
        Fail(fmt::format("ERROR: the samples of page {} cannot be read", firstBad.load()));
        const auto bad =
            std::find_if(pages.begin(), pages.end(), [&](const Page& p) { return p.index == firstBad.load(); });
        read[bad->frame].resize(bad->slot);
        frameCount = bad->frame + (bad->slot > 0 ? 1 : 0);
        result = false;
    }
    // Floating-point pages have no full scale: their slices are divided by the largest value among
    // them (when it is positive), so that they lie in [0, 1] as integer pages do.
    std::vector<Eigen::MatrixXd*> floating;
    for (const Page& p : pages)
        if (p.job.floating && p.index < firstBad.load()) floating.push_back(&read[p.frame][p.slot]);
    if (!floating.empty()) {
        double largest = 0.0;
        for (const Eigen::MatrixXd* m : floating) largest = std::max(largest, m->maxCoeff());
        if (largest > 0.0)
            tbb::parallel_for(tbb::blocked_range<size_t>(0, floating.size(), 1), [&](const tbb::blocked_range<size_t>& r) {
                for (size_t i = r.begin(); i != r.end(); ++i) *floating[i] /= largest;
            });
    }
    out.resize(static_cast<size_t>(frames));
    for (size_t f = 0; f < frameCount; ++f) out[f] = std::move(read[f]);
    return result;
}

}  // namespace

void RouteTiffMessagesToLogger() {
    static std::once_flag once;
    std::call_once(once, [] {
        tiff::SetMessageSink([](tiff::MessageLevel level, const std::string& text) {
            switch (level) {
                case tiff::MessageLevel::Trace: logger().trace("{}", text); break;
                case tiff::MessageLevel::Debug: logger().debug("{}", text); break;
                case tiff::MessageLevel::Warn: logger().warn("{}", text); break;
                case tiff::MessageLevel::Error: logger().error("{}", text); break;
            }
        });
    });
}

bool GetDescription(const std::string& path, int& layerPerImg, int& numChannel, int& frames) {
    RouteTiffMessagesToLogger();
    auto reader = tiff::Reader::Open(path);
    logger().info("Trying to parse image description with path {}", path);
    if (!reader) return false;
    const std::string desc = reader->description();

    static const std::regex slicesRe("(slices=)[0-9]", std::regex::ECMAScript);
    static const std::regex framesRe("(frames=)[0-9]", std::regex::ECMAScript);
    static const std::regex channelsRe("(channels=)[0-9]", std::regex::ECMAScript);
    struct Key {
        const std::regex& re;
        size_t length;
        long long max;
        int& out;
    };
    const Key keys[] = {{slicesRe, 7, 999, layerPerImg}, {framesRe, 7, 999, frames}, {channelsRe, 9, 9, numChannel}};
    try {
        for (const Key& k : keys) {
            long long v = 0;
            if (!FindKey(desc, k.re, k.length, v)) {
                k.out = 1;
                continue;
            }
            if (v < 1 || v > k.max) return false;
            k.out = static_cast<int>(v);
        }
    } catch (const std::regex_error& e) {
        logger().error("Cannot search the image description of {}: {}", path, e.what());
        return false;
    }
    logger().info("Image description successfully parsed: layerPerImg={} numChannel={} frames={}", layerPerImg,
                  numChannel, frames);
    return true;
}

bool ReadTif(const std::string& path, int layerPerImg, const std::vector<bool>& channelMask, int frames,
             std::vector<image_t>& out, int r0, int c0, int r1, int c1) {
    RouteTiffMessagesToLogger();
    if (layerPerImg < 1) {
        Fail(fmt::format("ERROR: cannot read {}: slices per frame must be at least 1, not {}", path, layerPerImg));
        return false;
    }
    if (channelMask.empty() || std::find(channelMask.begin(), channelMask.end(), true) == channelMask.end()) {
        Fail(fmt::format("ERROR: cannot read {}: the channel mask ({} channels) selects no channel", path,
                         channelMask.size()));
        return false;
    }
    if (frames < 1) {
        Fail(fmt::format("ERROR: cannot read {}: the number of frames must be at least 1, not {}", path, frames));
        return false;
    }
    auto reader = tiff::Reader::Open(path);
    if (!reader) {
        Fail(kOpenError);
        return false;
    }
    logger().info("{}", path);
    logger().info("{}", reader->description());
    try {
        return ReadPages(*reader, layerPerImg, channelMask, frames, out, r0, c0, r1, c1);
    } catch (const std::bad_alloc&) {
        Fail(fmt::format("ERROR: out of memory while reading {}", path));
        return false;
    }
}

bool ReadTifFirstFrame(const std::string& path, int layerPerImg, int numChannel, image_t& out, int r0, int c0,
                       int r1, int c1, int channel) {
    bool ok = false;
    if (numChannel < 1 || channel < 0 || channel >= numChannel) {
        Fail(fmt::format("ERROR: cannot read {}: channel {} is not one of the {} channels", path, channel,
                         numChannel));
    } else {
        std::vector<bool> mask(static_cast<size_t>(numChannel), false);
        mask[static_cast<size_t>(channel)] = true;
        std::vector<image_t> frames;
        ok = ReadTif(path, layerPerImg, mask, 1, frames, r0, c0, r1, c1);
        if (ok) out = std::move(frames[0]);
    }
    logger().info(" exiting ReadTifFirstFrame() with status {}", ok);
    return ok;
}

long long CountTifPages(const std::string& path) {
    RouteTiffMessagesToLogger();
    auto reader = tiff::Reader::Open(path);
    return reader ? static_cast<long long>(reader->pageCount()) : -1;
}

bool WriteTif(const std::string& path, const image_t& img, int start, int end) {
    RouteTiffMessagesToLogger();
    const int count = end >= start ? end - start + 1 : 0;
    if (count > 0 && (start < 0 || static_cast<size_t>(end) >= img.size())) {
        Fail(fmt::format("ERROR writing TIFF {}: slices {}..{} are outside the volume of {} slices", path, start, end,
                         img.size()));
        return false;
    }
    const Eigen::Index rows = img.empty() ? 0 : img[0].rows(), cols = img.empty() ? 0 : img[0].cols();
    if (count > 0) {
        if (rows == 0 || cols == 0 || rows > INT_MAX || cols > INT_MAX) {
            Fail(fmt::format("ERROR writing TIFF {}: slice 0 is {} x {}", path, rows, cols));
            return false;
        }
        for (int k = start; k <= end; ++k) {
            if (img[k].rows() != rows || img[k].cols() != cols) {
                Fail(fmt::format("ERROR writing TIFF {}: slice {} is {} x {}, slice 0 is {} x {}", path, k,
                                 img[k].rows(), img[k].cols(), rows, cols));
                return false;
            }
        }
    }
    const uint64_t bytes = uint64_t(rows) * uint64_t(cols) * uint64_t(count);
    const std::string description =
        count > 0 ? fmt::format("ImageJ=1.53t\nimages={}\nslices={}\nloop=false\n", count, count) : std::string();
    std::string why;
    auto writer = tiff::Writer::Open(path, static_cast<uint32_t>(cols), static_cast<uint32_t>(rows), count, 8,
                                     bytes > (uint64_t(15) << 28), description, &why);
    if (!writer) {
        Fail("ERROR writing TIFF " + path + (why.empty() ? "" : ": " + why));
        return false;
    }
    std::vector<uint8_t> page(static_cast<size_t>(rows * cols));
    for (int k = start; k <= end; ++k) {
        const Eigen::MatrixXd& s = img[k];
        for (Eigen::Index r = 0; r < rows; ++r) {
            uint8_t* dst = page.data() + r * cols;
            for (Eigen::Index c = 0; c < cols; ++c) {
                const double v = 255.0 * s(r, c);
                dst[c] = std::isnan(v) ? 0 : static_cast<uint8_t>(std::clamp(v, 0.0, 255.0));
            }
        }
        if (!writer->writePage(page.data())) {
            writer->close();  // removes what was written: no cut stack under the name
            Fail(fmt::format("ERROR writing TIFF {}: page {} could not be written ({})", path, k - start,
                             writer->error()));
            return false;
        }
    }
    if (!writer->close()) {
        Fail(fmt::format("ERROR writing TIFF {}: the file could not be completed ({})", path, writer->error()));
        return false;
    }
    return true;
}

}  // namespace veltrim
