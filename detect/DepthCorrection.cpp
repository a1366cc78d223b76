/*
 * Corrects marker depths by refitting each marker at a row of trial depths and choosing the one
 * with the lowest energy. DepthCorrectionPass has FitDepthTrials fill one matrix row per marker
 * and one column per offset, then ChooseDepths smooths the energies, picks a column, and records a
 * status and a valid flag. RepairDepthFromNeighbours can afterwards replace the depth of markers
 * flagged invalid by the mean of their mesh neighbours. The trial fits run in parallel, while
 * selection and repair are sequential.
 */
#include "detect/DepthCorrection.h"

#include "app/Logger.h"
#include "detect/CylinderFit.h"
#include "detect/SmoothCurve.h"

#include <fmt/printf.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <iostream>
#include <mutex>
#include <set>

namespace veltrim {

namespace {

void Note(int status, const DepthPassSettings& s, int i, const Eigen::MatrixXd& loc) {
    const char* format = status == kDepthNoValidEnergy
                             ? "> [warning] No valid energy. Too close to the boundary or other failures: Frame %d, "
                               "Marker index %d at [%.2f, %.2f, %.2f]."
                         : status == kDepthRangeExceeded
                             ? "> [warning] Exceed search range limit: Frame %d, Marker index %d at [%.2f, %.2f, %.2f]."
                             : "> [note] Abnormal second derivative: Frame %d, Marker index %d at [%.2f, %.2f, %.2f].";
    const std::string text = fmt::sprintf(format, s.frame, i, loc(i, 0), loc(i, 1), loc(i, 2));
    // An abnormal curve is logged at debug level only, the other two as warnings; stderr receives
    // the text in each case.
    if (status == kDepthAbnormalCurve)
        logger().debug("{}", text);
    else
        logger().warn("{}", text);
    std::cerr << text << "\n";
}

}  // namespace

Eigen::VectorXd DepthOffsets(int trialNum, double gap) {
    // An odd count puts the unshifted depth in column trialNum. With trialNum = 2 and gap = 0.5
    // the offsets are -1, -0.5, 0, 0.5 and 1.
    const int t = 2 * trialNum + 1;
    Eigen::VectorXd o(t);
    for (int j = 0; j < t; ++j) o(j) = static_cast<double>(j - trialNum) * gap;
    return o;
}

DepthTrials FitDepthTrials(const bspline& bsp, const Eigen::MatrixXd& loc, const Eigen::VectorXd& offsets,
                           double epsilon, double maxIter, bool reverseColor) {
    const int n = static_cast<int>(loc.rows());
    const Eigen::Index t = offsets.size();
    DepthTrials tr;
    tr.x.resize(n, t);
    tr.y.resize(n, t);
    tr.r.resize(n, t);
    tr.z.resize(n, t);
    tr.energy.resize(n, t);
    if (n == 0) return tr;

    const lbfgs::LBFGSParam param = CylinderFitParam(epsilon, maxIter);
    std::atomic<int> failed{0};
    std::mutex errorMutex;
    tbb::task_group_context context;
    tbb::parallel_for(
        tbb::blocked_range<int>(0, n, 1),
        [&](const tbb::blocked_range<int>& range) {
            CylinderFitter fitter(param, bsp, reverseColor);
            for (int i = range.begin(); i != range.end(); ++i) {
                for (Eigen::Index j = 0; j < t; ++j) {
                    const double z = loc(i, 2) + offsets(j);
                    // Every trial starts from the marker's input x, y and r, not from the previous
                    // trial's result, so the columns do not depend on their order.
                    const CylinderFitResult res = fitter.Fit(loc(i, 0), loc(i, 1), z, loc(i, 3));
                    tr.x(i, j) = res.x;
                    tr.y(i, j) = res.y;
                    tr.r(i, j) = res.r;
                    tr.z(i, j) = z;
                    tr.energy(i, j) = res.energy;
                    if (res.failed && failed.fetch_add(1) == 0) {
                        std::lock_guard<std::mutex> lock(errorMutex);
                        tr.firstError = fitter.lastError();
                    }
                }
            }
        },
        tbb::auto_partitioner(), context);
    tr.failures = failed.load();
    return tr;
}

DepthPassResult DepthCorrectionPass(const bspline& bsp, const Eigen::MatrixXd& loc, const Eigen::VectorXd& energy,
                                    const DepthPassSettings& s) {
    // The empty trial matrices are never read, since ChooseDepths returns early when there are no
    // rows.
    if (loc.rows() == 0) {
        DepthTrials none;
        return ChooseDepths(none, loc, energy, s);
    }
    DepthTrials tr = FitDepthTrials(bsp, loc, DepthOffsets(s.trialNum, s.gap), s.epsilon, s.maxIter, s.reverseColor);
    if (tr.failures > 0)
        logger().warn("Depth correction: {} of {} trial fits failed in the minimiser and count as energy 1.0 ({})",
                      tr.failures, tr.energy.size(), tr.firstError);
    if (s.logEnergy) {
        std::cout << " >>>>>>> depth correction energy_cache >>>>>>>\n"
                  << "Frame = " << s.frame << "\n\n"
                  << tr.energy << "\n\n";
        std::cout.flush();
    }
    return ChooseDepths(tr, loc, energy, s);
}

DepthPassResult ChooseDepths(DepthTrials& tr, const Eigen::MatrixXd& loc, const Eigen::VectorXd& energy,
                             const DepthPassSettings& s) {
    const int n = static_cast<int>(loc.rows());
    const int K = s.trialNum;
    const int last = 2 * K;
    DepthPassResult out;
    out.loc = loc;
    out.energy = energy;
    out.status.assign(static_cast<std::size_t>(n), kDepthFine);
    out.valid.assign(static_cast<std::size_t>(n), true);
    if (n == 0) return out;
    Eigen::MatrixXd& E = tr.energy;

    Eigen::MatrixXd S;
    // Smoothing comes before the loop below writes 1.2 into E, so those marks cannot spread into
    // neighbouring columns of S. The second call passes the same matrix as input and output.
    SmoothCurve(E, S);
    SmoothCurve(S, S);

    Eigen::MatrixXd D = Eigen::MatrixXd::Zero(n, last + 1);
    // Negated second difference of the smoothed curve; the end columns lack a neighbour and stay
    // 0. Values -0.1, -0.3, -0.1 give -0.6 + 0.1 + 0.1 = -0.4, so a sharp dip or peak yields a
    // large magnitude.
    for (int i = 0; i < n; ++i)
        for (int l = 1; l <= last - 1; ++l) D(i, l) = 2.0 * S(i, l) - S(i, l - 1) - S(i, l + 1);

    for (int i = 0; i < n; ++i) {
        int best = -1;
        double bestValue = 1.0;
        for (int j = 0; j <= last; ++j) {
            const double dx = tr.x(i, j) - loc(i, 0), dy = tr.y(i, j) - loc(i, 1);
            if (std::sqrt(dx * dx + dy * dy) > s.maxXYDisplacement) {
                // A trial that drifted too far sideways gets an energy above the 1.0 limit. It is
                // skipped here, and the later walk over E cannot choose it either. The change is
                // made in the caller's tr.
                E(i, j) = 1.2;
                continue;
            }
            // Only values strictly below 1.0 qualify, and on a tie the smaller offset index wins.
            if (S(i, j) < bestValue) {
                best = j;
                bestValue = S(i, j);
            }
        }
        int& status = out.status[static_cast<std::size_t>(i)];
        // No usable trial: the marker keeps its input position and energy.
        if (best < 0) {
            status = kDepthNoValidEnergy;
            out.ok = false;
            Note(status, s, i, loc);
            continue;
        }
        if (K > 0) {
            // A minimum in the first or last column may continue beyond the searched range. The
            // marker still receives that trial's position, but ok turns false for the whole pass.
            if (best == 0 || best == last) {
                status = kDepthRangeExceeded;
                out.ok = false;
                Note(status, s, i, loc);
                std::cerr << "energy_cache.row(" << i << ") = " << E.row(i) << "\n";
            }
            int abnormal = 0;
            // The window covers up to nine trials and is clipped at the ends: with best = 1 and
            // last = 10 it spans 0 to 5. One outlier is tolerated; two mark the marker invalid and
            // replace a range status set above, while ok keeps its value.
            for (int l = std::max(best - 4, 0); l <= std::min(best + 4, last); ++l)
                if (std::abs(D(i, l)) > 0.005) ++abnormal;
            if (abnormal >= 2) {
                status = kDepthAbnormalCurve;
                out.valid[static_cast<std::size_t>(i)] = false;
                Note(status, s, i, loc);
                std::cerr << "energy_cache.row(" << i << ") = " << E.row(i) << "\n";
            }
        }
        // Walk the raw energies from best - 2 while a lower one keeps turning up within two trials.
        double cur = bestValue;
        for (int j = std::max(best - 2, 0);; ++j) {
            // Moving best also moves the stop, which is checked again on each step. With best = 5
            // and last = 10 the walk starts at 3; if the only lower energy is at 6, it continues
            // to 8 and ends with best = 6. The first comparison is against the smoothed minimum,
            // so best stays if no raw energy lies below it.
            if (E(i, j) < cur) best = j;
            cur = std::min(cur, E(i, j));
            if (j >= std::min(best + 2, last)) break;
        }
        // x, y and r come from the fit at the chosen trial, z from the trial depth itself.
        out.loc.row(i) << tr.x(i, best), tr.y(i, best), tr.z(i, best), tr.r(i, best);
        out.energy(i) = E(i, best);
    }
    std::cerr.flush();
    return out;
}

void RepairDepthFromNeighbours(Eigen::MatrixXd& loc, const Eigen::MatrixXi& F, const std::vector<bool>& valid) {
    const int n = static_cast<int>(loc.rows());
    // Two markers are neighbours when they share a triangle. The set counts a neighbour once even
    // if the common edge belongs to two triangles, so the mean is not skewed.
    std::vector<std::set<int>> neighbours(static_cast<std::size_t>(n));
    if (F.cols() == 3) {
        for (Eigen::Index t = 0; t < F.rows(); ++t) {
            const int a = F(t, 0), b = F(t, 1), c = F(t, 2);
            // A triangle with an index outside loc is ignored as a whole.
            if (a < 0 || b < 0 || c < 0 || a >= n || b >= n || c >= n) continue;
            for (int u : {a, b, c})
                for (int v : {a, b, c})
                    if (u != v) neighbours[static_cast<std::size_t>(u)].insert(v);
        }
    }
    // Depths are replaced in place in ascending order, so a marker's mean already includes
    // repaired depths of neighbours with lower indices. Rows beyond the end of valid stay
    // unchanged.
    for (int k = 0; k < n && k < static_cast<int>(valid.size()); ++k) {
        if (valid[static_cast<std::size_t>(k)]) continue;
        const std::set<int>& nb = neighbours[static_cast<std::size_t>(k)];
        double sum = 0.0;
        for (int v : nb) sum += loc(v, 2);
        double m = 0.0;
        // Neighbours at depths 10, 12 and 14 give 12. A sum of exactly 0 is handled like having no
        // neighbours.
        if (!nb.empty() && sum != 0.0) {
            m = sum / static_cast<double>(nb.size());
        } else {
            logger().warn("No adjacent marker found for a bad marker. Marker index {}", k);
            std::cerr << "No adjacent marker found for a bad marker. Marker index " << k << std::endl;
        }
        // Only a positive mean replaces the depth; otherwise the marker keeps the one it had.
        if (m > 0.0) loc(k, 2) = m;
    }
}

}  // namespace veltrim
