/*
 * Scales an image in place so that the threshold t maps to 1 and larger values are cut to 1.
 */
#include "app/GUI.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>

namespace veltrim {

void GUI::NormalizeImage(image_t& img, double t) {
    // Each voxel on its own: pieces of the slices in parallel.
    constexpr Eigen::Index kPiece = 1 << 16;
    // Pieces never cross a slice and never overlap, so threads need no locks.
    std::vector<std::pair<double*, Eigen::Index>> pieces;
    for (Eigen::MatrixXd& slice : img)
        for (Eigen::Index i = 0; i < slice.size(); i += kPiece)
            pieces.emplace_back(slice.data() + i, std::min(kPiece, slice.size() - i));
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, pieces.size()), [&](const tbb::blocked_range<std::size_t>& r) {
        for (std::size_t p = r.begin(); p != r.end(); ++p) {
            double* v = pieces[p].first;
            const Eigen::Index n = pieces[p].second;
            // With t = 0.5, a value of 0.25 becomes 0.5 and 0.8 becomes 1.
            for (Eigen::Index i = 0; i < n; ++i) v[i] = v[i] >= t ? 1.0 : v[i] / t;
        }
    });
}

}  // namespace veltrim
