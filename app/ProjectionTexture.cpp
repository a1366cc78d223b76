/*
 * Flattens a range of slices into an 8-bit grey texture by maximum or mean. The range check is a
 * separate step that must come first, because the projections index the slices without tests of
 * their own. Both end in ToTexture, which transposes, scales and clamps.
 */
#include "app/ProjectionTexture.h"

namespace veltrim {

std::string CheckProjectionRange(const image_t& frame, int layerBegin, int layerEnd) {
    const int num = static_cast<int>(frame.size());
    if (!(num > 0)) return "ERROR: assert(num > 0)";
    if (!(layerBegin >= 0 && layerBegin < num)) return "ERROR: assert(layerBegin >= 0 && layerBegin < num)";
    if (!(layerEnd >= 0 && layerEnd < num)) return "ERROR: assert(layerEnd >=0 && layerEnd < num)";
    // A layerBegin above layerEnd skips this loop and passes; the projections then give zeros.
    for (int z = layerBegin; z <= layerEnd; ++z)
        if (frame[z].rows() != frame[0].rows() || frame[z].cols() != frame[0].cols())
            return "ERROR: slice " + std::to_string(z) + " differs in size from slice 0";
    return "";
}

unsigned char ToGrey(double v) {
    // The negated test catches NaN too. Clamping precedes the cast, which is undefined for values
    // out of range.
    if (!(v > 0.0)) return 0;
    if (v >= 255.0) return 255;
    return static_cast<unsigned char>(v);
}

namespace {

// Element (c, r) = P(r, c) * mul / div.
Texture8 ToTexture(const Eigen::MatrixXd& P, double mul, double div) {
    Texture8 T(P.cols(), P.rows());
    for (Eigen::Index r = 0; r < P.rows(); ++r)
        for (Eigen::Index c = 0; c < P.cols(); ++c) T(c, r) = ToGrey(P(r, c) * mul / div);
    return T;
}

double Darken(double darken) { return darken >= 1.0 ? darken : 1.0; }

}  // namespace

Texture8 MaxProjectionTexture(const image_t& frame, int layerBegin, int layerEnd, double darken) {
    Eigen::MatrixXd M = Eigen::MatrixXd::Zero(frame[0].rows(), frame[0].cols());
    for (int z = layerBegin; z <= layerEnd; ++z) M = M.cwiseMax(frame[z]);
    return ToTexture(M, 255.0, Darken(darken));
}

Texture8 MeanProjectionTexture(const image_t& frame, int layerBegin, int layerEnd, double darken) {
    Eigen::MatrixXd S = Eigen::MatrixXd::Zero(frame[0].rows(), frame[0].cols());
    const int count = layerEnd - layerBegin + 1;
    // With layerEnd = layerBegin - 1 the count is 0, and the division below would fail.
    if (count <= 0) return ToTexture(S, 0.0, 1.0);
    for (int z = layerBegin; z <= layerEnd; ++z) S += frame[z];
    // Values 0.5 and 0.25 over two slices sum to 0.75; times 127.5 that is 95.625, stored as 95.
    return ToTexture(S, 255.0 / static_cast<double>(count) / Darken(darken), 1.0);
}

}  // namespace veltrim
