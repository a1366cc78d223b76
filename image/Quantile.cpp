/*
 * Finds a brightness quantile as the k-th largest of the scanned voxels. Select checks the slice
 * range and derives k for both entry points. QuantileImage then fixes the value's bits digit by
 * digit with parallel counting, while QuantileImageHeap scans serially with a bounded heap and
 * takes over when a NaN is present. With nothing to scan, both warn and return 0.
 */
#include "image/Quantile.h"

#include "app/Logger.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>
#include <tbb/parallel_reduce.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace veltrim {

namespace {

// A binary min-heap of at most k values: its top is the smallest value held.
class BoundedMinHeap {
public:
    explicit BoundedMinHeap(size_t k) : k_(k) { h_.reserve(k); }

    // Once full, the heap holds the k largest values so far, and its top is the k-th largest. With
    // k = 2 and the values 3, 1, 5, the 5 replaces the 1 and the top becomes 3.
    void offer(double v) {
        if (h_.size() < k_) {
            h_.push_back(v);
            siftUp(h_.size() - 1);
        } else if (v > h_[0]) {  // equal values are not taken
            h_[0] = v;
            siftDown(0);
        }
    }
    bool empty() const { return h_.empty(); }
    double top() const { return h_[0]; }

private:
    void siftUp(size_t i) {
        const double v = h_[i];
        while (i > 0) {
            // The value v is held aside while larger parents move down, and is written once at its
            // final place.
            const size_t p = (i - 1) / 2;
            if (!(v < h_[p])) break;
            h_[i] = h_[p];
            i = p;
        }
        h_[i] = v;
    }
    void siftDown(size_t i) {
        const size_t n = h_.size();
        const double v = h_[i];
        for (;;) {
            size_t c = 2 * i + 1;
            if (c >= n) break;
            // Picks the smaller child, so the one moved up is not larger than its sibling.
            if (c + 1 < n && h_[c + 1] < h_[c]) ++c;
            if (!(h_[c] < v)) break;
            h_[i] = h_[c];
            i = c;
        }
        h_[i] = v;
    }

    size_t k_;
    std::vector<double> h_;
};

}  // namespace

namespace {

struct Selection {
    bool ok = false;
    std::int64_t begin = 0, end = -1;
    std::size_t k = 1;
};

// The scanned slices and k; ok false (after a warning) when there is nothing to scan.
Selection Select(const image_t& img, double q, int layerBegin, int layerEnd) {
    Selection sel;
    const int64_t n = static_cast<int64_t>(img.size());
    if (n == 0) {
        logger().warn("QuantileImage: the volume has no slice; the quantile is taken as 0");
        return sel;
    }
    int64_t begin = 0, end = n - 1;
    // A -1 in either argument selects the whole volume.
    if (layerBegin != -1 && layerEnd != -1) {
        if (layerBegin < 0 || layerEnd >= n || layerBegin > layerEnd) {
            logger().warn("QuantileImage: slices {}..{} are not a range of the volume's {} slices; the quantile is "
                          "taken as 0",
                          layerBegin, layerEnd, n);
            return sel;
        }
        begin = layerBegin;
        end = layerEnd;
    }
    const int64_t sliceVoxels = static_cast<int64_t>(img[0].rows()) * img[0].cols();
    // k is a share of the whole volume, even if fewer slices are scanned. With 10 slices of 100 x
    // 100 and q = 0.75, k is 25000; scanning 5 of the slices still looks for rank 25000 among
    // their 50000 values. A q of 1 gives 0 here, which is raised to 1 and so selects the maximum.
    const double kd = std::floor(static_cast<double>(sliceVoxels) * (static_cast<double>(n) * (1.0 - q)));
    const double all = static_cast<double>(sliceVoxels) * static_cast<double>(n);
    // Beyond the voxel count the result is the same as at the voxel count (every scanned value kept).
    sel.k = !(kd >= 1.0) ? 1 : static_cast<size_t>(std::min(kd, std::max(all, 1.0)));
    sel.begin = begin;
    sel.end = end;
    sel.ok = true;
    return sel;
}

void WarnNoVoxel(const Selection& sel) {
    logger().warn("QuantileImage: slices {}..{} hold no voxel; the quantile is taken as 0", sel.begin, sel.end);
}

// Doubles as unsigned keys of the same order (NaN aside; -0 just below +0).
std::uint64_t Key(double v) {
    std::uint64_t b;
    std::memcpy(&b, &v, sizeof b);
    // Negative numbers have all bits flipped, because a larger magnitude must sort lower; the
    // others get the top bit set and so sort above them. The keys of -2, -1 and 1 start with 3FFF,
    // 400F and BFF0 in hexadecimal.
    return (b >> 63) ? ~b : (b | (std::uint64_t{1} << 63));
}
double FromKey(std::uint64_t k) {
    const std::uint64_t b = (k >> 63) ? (k & ~(std::uint64_t{1} << 63)) : ~k;
    double v;
    std::memcpy(&v, &b, sizeof v);
    return v;
}

// Pieces of the scanned slices, for the parallel passes.
struct Segment {
    // Points into the image, which must stay unchanged while the pieces are in use.
    const double* data;
    std::int64_t size;
};
std::vector<Segment> Segments(const image_t& img, std::int64_t begin, std::int64_t end) {
    // Splitting slices lets threads share a large one: 200000 voxels become three pieces of 65536
    // and one of 3392. An empty slice yields no piece.
    constexpr std::int64_t kPiece = 1 << 16;
    std::vector<Segment> out;
    for (std::int64_t z = begin; z <= end; ++z) {
        const Eigen::MatrixXd& s = img[static_cast<std::size_t>(z)];
        for (std::int64_t i = 0; i < s.size(); i += kPiece) out.push_back({s.data() + i, std::min(kPiece, s.size() - i)});
    }
    return out;
}

}  // namespace

double QuantileImageHeap(const image_t& img, double q, int layerBegin, int layerEnd) {
    const Selection sel = Select(img, q, layerBegin, layerEnd);
    if (!sel.ok) return 0.0;
    // Reserves room for k values up front, so a low q on a large volume costs much memory.
    BoundedMinHeap heap(sel.k);
    for (int64_t z = sel.begin; z <= sel.end; ++z) {
        const Eigen::MatrixXd& s = img[static_cast<size_t>(z)];
        const double* v = s.data();
        const Eigen::Index m = s.size();
        for (Eigen::Index i = 0; i < m; ++i) heap.offer(v[i]);
    }
    if (heap.empty()) {
        WarnNoVoxel(sel);
        return 0.0;
    }
    return heap.top();
}

double QuantileImage(const image_t& img, double q, int layerBegin, int layerEnd) {
    const Selection sel = Select(img, q, layerBegin, layerEnd);
    if (!sel.ok) return 0.0;
    const std::vector<Segment> segs = Segments(img, sel.begin, sel.end);
    std::int64_t count = 0;
    for (const Segment& s : segs) count += s.size;
    if (count == 0) {
        WarnNoVoxel(sel);
        return 0.0;
    }
    // NaN bit patterns would get keys beyond the infinities and take up ranks, so they must be
    // ruled out before the keys are used.
    const bool hasNaN = tbb::parallel_reduce(
        tbb::blocked_range<std::size_t>(0, segs.size()), false,
        [&](const tbb::blocked_range<std::size_t>& r, bool found) {
            for (std::size_t i = r.begin(); i != r.end() && !found; ++i)
                for (std::int64_t j = 0; j < segs[i].size; ++j)
                    if (std::isnan(segs[i].data[j])) {
                        found = true;
                        break;
                    }
            return found;
        },
        [](bool a, bool b) { return a || b; });
    if (hasNaN) return QuantileImageHeap(img, q, layerBegin, layerEnd);

    // The k-th largest key, 16 bits per pass from the top: count the values of each next digit
    // among those that share the digits found so far, then walk the digits down to rank k.
    // Fewer scanned values than k: the smallest of them.
    std::uint64_t rank = std::min<std::uint64_t>(sel.k, static_cast<std::uint64_t>(count));
    std::uint64_t prefix = 0;
    using Histogram = std::vector<std::uint64_t>;
    // Each thread counts into its own 65536 counters, so the hot loop needs no locks; the counts
    // are added up after each pass.
    tbb::enumerable_thread_specific<Histogram> local([] { return Histogram(1 << 16, 0); });
    for (int pass = 0; pass < 4; ++pass) {
        const int shift = 48 - 16 * pass;
        // The thread histograms survive from pass to pass and must be zeroed first.
        for (Histogram& h : local) std::fill(h.begin(), h.end(), 0);
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, segs.size()), [&](const tbb::blocked_range<std::size_t>& r) {
            Histogram& h = local.local();
            for (std::size_t i = r.begin(); i != r.end(); ++i) {
                const double* v = segs[i].data;
                const std::int64_t m = segs[i].size;
                // The first pass has no prefix to compare, and the test below would shift a 64-bit
                // key by 64, which is undefined.
                if (pass == 0) {
                    for (std::int64_t j = 0; j < m; ++j) ++h[Key(v[j]) >> 48];
                } else {
                    for (std::int64_t j = 0; j < m; ++j) {
                        const std::uint64_t key = Key(v[j]);
                        if ((key >> (shift + 16)) == prefix) ++h[(key >> shift) & 0xFFFF];
                    }
                }
            }
        });
        Histogram total(1 << 16, 0);
        for (const Histogram& h : local)
            for (std::size_t b = 0; b < total.size(); ++b) total[b] += h[b];
        std::size_t digit = total.size();
        // Walks from the largest digit down, dropping the values above it from the rank. With rank
        // 5 and counts of 2 and then 4, the rank becomes 3 and the second digit is chosen. The
        // rank stays between 1 and the number of values sharing the prefix, so the loop ends by
        // the break.
        while (digit-- > 0) {
            if (total[digit] >= rank) break;
            rank -= total[digit];
        }
        prefix = (prefix << 16) | digit;
    }
    // Four digits of 16 bits make up the whole key, so the result is the exact value of a scanned
    // voxel, with no interpolation.
    return FromKey(prefix);
}

}  // namespace veltrim
