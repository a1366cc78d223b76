#include "image/Quantile.h"

#include "app/Logger.h"

#include <cmath>
#include <cstdint>
#include <functional>
#include <vector>

namespace veltrim {

namespace {

// A binary min-heap of at most k values: its top is the smallest value held.
class BoundedMinHeap {
public:
    explicit BoundedMinHeap(size_t k) : k_(k) { h_.reserve(k); }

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

double QuantileImage(const image_t& img, double q, int layerBegin, int layerEnd) {
    const int64_t n = static_cast<int64_t>(img.size());
    if (n == 0) {
        logger().warn("QuantileImage: the volume has no slice; the quantile is taken as 0");
        return 0.0;
    }
    int64_t begin = 0, end = n - 1;
    if (layerBegin != -1 && layerEnd != -1) {
        if (layerBegin < 0 || layerEnd >= n || layerBegin > layerEnd) {
            logger().warn("QuantileImage: slices {}..{} are not a range of the volume's {} slices; the quantile is "
                          "taken as 0",
                          layerBegin, layerEnd, n);
            return 0.0;
        }
        begin = layerBegin;
        end = layerEnd;
    }
    const int64_t sliceVoxels = static_cast<int64_t>(img[0].rows()) * img[0].cols();
    const double kd = std::floor(static_cast<double>(sliceVoxels) * (static_cast<double>(n) * (1.0 - q)));
    const double all = static_cast<double>(sliceVoxels) * static_cast<double>(n);
    // Beyond the voxel count the result is the same as at the voxel count (every scanned value kept).
    const size_t k = !(kd >= 1.0) ? 1 : static_cast<size_t>(std::min(kd, std::max(all, 1.0)));

    BoundedMinHeap heap(k);
    for (int64_t z = begin; z <= end; ++z) {
        const Eigen::MatrixXd& s = img[static_cast<size_t>(z)];
        const double* v = s.data();
        const Eigen::Index m = s.size();
        for (Eigen::Index i = 0; i < m; ++i) heap.offer(v[i]);
    }
    if (heap.empty()) {
        logger().warn("QuantileImage: slices {}..{} hold no voxel; the quantile is taken as 0", begin, end);
        return 0.0;
    }
    return heap.top();
}

}  // namespace veltrim
