/*
 * Finds which of the 24 axis-aligned orientations lies nearest to a given rotation. The table is
 * built on first use and shared by later calls.
 */
#include "platform/viewer/canonical_view.h"

#include <cmath>

namespace veltrim::viewer {

const std::array<Eigen::Quaternionf, 24>& canonical_view_quaternions() {
    static const std::array<Eigen::Quaternionf, 24> quats = [] {
        std::array<Eigen::Quaternionf, 24> out;
        size_t n = 0;
        const int perms[6][3] = {{0, 1, 2}, {0, 2, 1}, {1, 0, 2}, {1, 2, 0}, {2, 0, 1}, {2, 1, 0}};
        for (const auto& p : perms) {
            // 6 axis orders times 8 sign choices give 48 matrices; the half with determinant -1
            // are mirrorings and are skipped, which leaves exactly the 24 that out holds.
            for (int signs = 0; signs < 8; ++signs) {
                Eigen::Matrix3f m = Eigen::Matrix3f::Zero();
                for (int r = 0; r < 3; ++r) m(r, p[r]) = (signs >> r) & 1 ? -1.f : 1.f;
                if (m.determinant() < 0.f) continue;
                out[n++] = Eigen::Quaternionf(m).normalized();
            }
        }
        return out;
    }();
    return quats;
}

Eigen::Quaternionf snap_to_canonical_view(const Eigen::Quaternionf& q) {
    const Eigen::Quaternionf qn = q.normalized();
    Eigen::Quaternionf best = Eigen::Quaternionf::Identity();
    float best_dot = -1.f;
    for (const Eigen::Quaternionf& c : canonical_view_quaternions()) {
        // The value is the cosine of half the angle between the rotations, so the largest is
        // nearest: 30 degrees about z scores 0.966 against identity and 0.866 against the quarter
        // turn. On a tie the earlier entry stays.
        const float d = std::abs(c.dot(qn));  // q and -q are the same rotation
        if (d > best_dot) {
            best_dot = d;
            best = c;
        }
    }
    return best;
}

}  // namespace veltrim::viewer
