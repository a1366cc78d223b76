/*
 * Turns a regular grid of positions and radii into the starting points of a later fit. RadiusArray
 * supplies the radii, EnumerateGridSamples keeps the grid points that pass ValidGridSearchPoint,
 * GridSearchEnergies scores those rows and SelectCandidates keeps the low ones. Row k of the
 * samples and row k of the energies describe the same cylinder, so neither may be reordered alone.
 * GridSearchRefusal has to accept the inputs first, because the other functions divide by the gaps
 * and cast counts to int unchecked.
 */
#include "detect/GridSearch.h"

#include "detect/Cylinder.h"
#include "detect/MembraneArea.h"

#include <fmt/format.h>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_group.h>

#include <cmath>
#include <vector>

namespace veltrim {

namespace {

double RadiusCount(double rMin, double rMax, double rGap) { return std::round((rMax - rMin) / rGap + 1.0); }

// floor(n / gap) in double arithmetic: the number of positions along one axis.
double PositionCount(int n, double gap) { return std::max(0.0, std::floor(static_cast<double>(n) / gap)); }

}  // namespace

Eigen::RowVectorXd RadiusArray(double rMin, double rMax, double rGap) {
    const double count = RadiusCount(rMin, rMax, rGap);
    // The count is a whole number, so above 0 means at least 1 and r(n - 1) below exists. The
    // negated test also catches NaN.
    if (!(count > 0.0)) return Eigen::RowVectorXd(0);
    const int n = static_cast<int>(count);
    Eigen::RowVectorXd r(n);
    for (int i = 0; i < n; ++i) r(i) = static_cast<double>(i) * rGap + rMin;
    // Rounding the count up can push the last radius past the range: 3 to 4 in steps of 0.4 gives
    // round(3.5) = 4 entries, and the last, 4.2, becomes 4. Rounding down leaves rMax out: steps
    // of 0.45 give 3, 3.45, 3.9.
    if (r(n - 1) > rMax) r(n - 1) = rMax;
    return r;
}

double DefaultGridGap(int n) { return n <= 512 ? static_cast<double>(n) / 100.0 : kLargeSliceGridGap; }

std::string CoarseGridWarning(double gapX, double gapY, double rMin) {
    // One coarse axis is enough for the warning; a gap equal to rMin gives none.
    if (!(gapX > rMin) && !(gapY > rMin)) return {};
    return fmt::format("Grid gaps (row {:.2f}, col {:.2f}) exceed the smallest radius searched ({:.2f}): markers of "
                       "about that radius can fall between the grid points and be missed.",
                       gapX, gapY, rMin);
}

// The cast fits because GridSearchRefusal turns away counts above 1e9, which is below the int
// limit.
int GridPositionCount(int n, double gap) { return static_cast<int>(PositionCount(n, gap)); }

std::string GridSearchRefusal(double gapX, double gapY, double gapZ, double rMin, double rMax, double rGap, int nx,
                              int ny, int nz) {
    const double values[6] = {gapX, gapY, gapZ, rMin, rMax, rGap};
    // Runs first because an infinite gap would pass the sign tests below.
    for (double v : values)
        if (!std::isfinite(v)) return "the gaps and radii must be finite numbers";
    if (!(gapX > 0.0 && gapY > 0.0 && gapZ > 0.0))
        return fmt::format("every gap must be above 0 (gap row {}, gap col {}, gap depth {})", gapX, gapY, gapZ);
    if (!(rGap > 0.0)) return fmt::format("the radius gap must be above 0 (radius gap {})", rGap);
    const double nr = RadiusCount(rMin, rMax, rGap);
    if (!(nr > 0.0))
        return fmt::format("no radius lies in the range (radius min {}, radius max {}, radius gap {})", rMin, rMax,
                           rGap);
    // The counts stay double here, so a tiny gap cannot overflow an int before the limit is
    // checked.
    const double cx = PositionCount(nx, gapX), cy = PositionCount(ny, gapY), cz = PositionCount(nz, gapZ);
    const double counts[4] = {cx, cy, cz, nr};
    double total = 1.0;
    for (double c : counts) {
        // Without this exit, an axis with 0 positions would hide a huge one: 0 times 2e9 is 0, and
        // 0 times infinity is NaN, which also passes the test below. A grid with no positions and
        // no overlong axis is accepted and yields no samples.
        if (c > kMaxGridPoints) { total = c; break; }  // one axis alone is too long
        total *= c;
    }
    if (total > kMaxGridPoints)
        return fmt::format("the grid has {:.3g} points, more than {:.0g}; use larger gaps or fewer radii", total,
                           kMaxGridPoints);
    return {};
}

bool ValidGridSearchPoint(const image_t& img, const bspline& bsp, bool skipMembraneCheck, double membraneThres,
                          double x, double y, double z, double r) {
    if (!cylinder::IsValid(bsp, x, y, z, r, cylinder::H)) return false;
    if (skipMembraneCheck) return true;
    return InMembraneArea(img, membraneThres, x, y, z, r);
}

Eigen::MatrixXd EnumerateGridSamples(const image_t& img, const bspline& bsp, double gapX, double gapY, double gapZ,
                                     const Eigen::RowVectorXd& radii, bool skipMembraneCheck, double membraneThres) {
    // An axis of 100 samples with gap 4.5 gets floor(22.2) = 22 positions, from 0 to 94.5.
    const int cx = GridPositionCount(bsp.Nx, gapX);
    const int cy = GridPositionCount(bsp.Ny, gapY);
    const int cz = GridPositionCount(bsp.Nz, gapZ);
    std::vector<double> rows;
    for (int ix = 0; ix < cx; ++ix) {
        const double x = gapX * ix;
        for (int iy = 0; iy < cy; ++iy) {
            const double y = gapY * iy;
            for (int iz = 0; iz < cz; ++iz) {
                const double z = gapZ * iz;
                for (Eigen::Index k = 0; k < radii.size(); ++k) {
                    const double r = radii(k);
                    if (ValidGridSearchPoint(img, bsp, skipMembraneCheck, membraneThres, x, y, z, r))
                        rows.insert(rows.end(), {x, y, z, r});
                }
            }
        }
    }
    const Eigen::Index n = static_cast<Eigen::Index>(rows.size() / 4);
    // The values lie row after row, hence the RowMajor map. Returning a MatrixXd copies them, so
    // the result does not depend on rows, which dies here.
    return Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 4, Eigen::RowMajor>>(rows.data(), n, 4);
}

Eigen::MatrixXd GridSearchEnergies(const bspline& bsp, const Eigen::MatrixXd& samples, bool reverseColor) {
    const int n = static_cast<int>(samples.rows());
    Eigen::MatrixXd energies(n, 1);
    if (n > 0) {
        tbb::task_group_context context;
        // Tasks share bsp and samples and write only their own rows of energies, so no lock is
        // needed.
        tbb::parallel_for(
            tbb::blocked_range<int>(0, n, 1),
            [&](const tbb::blocked_range<int>& range) {
                for (int i = range.begin(); i != range.end(); ++i) {
                    double e = 0.0;
                    cylinder::EvaluateCylinder(bsp, samples(i, 0), samples(i, 1), samples(i, 2), samples(i, 3),
                                               cylinder::H, e, reverseColor);
                    energies(i, 0) = e;
                }
            },
            tbb::auto_partitioner(), context);
    }
    return energies;
}

void SelectCandidates(const Eigen::MatrixXd& samples, const Eigen::MatrixXd& energies, double thres,
                      pointRecord_t& rec) {
    const Eigen::Index rows = energies.rows();
    int n = 0;
    // This count sizes the arrays that the second pass fills, so both passes must use the same
    // comparison. A NaN energy fails it in both.
    for (Eigen::Index k = 0; k < rows; ++k)
        if (energies(k, 0) < thres) ++n;
    rec.numOptim = n;
    if (rec.cylKeep.size() != static_cast<std::size_t>(n)) rec.cylKeep.resize(static_cast<std::size_t>(n));
    rec.optimInput.resize(n, 5);
    rec.optimOutput.resize(n, 6);
    int j = 0;
    for (Eigen::Index k = 0; k < rows; ++k) {
        const double e = energies(k, 0);
        if (!(e < thres)) continue;
        // Set for each candidate because an array of unchanged size still holds the flags of the
        // previous search.
        rec.cylKeep[static_cast<std::size_t>(j)] = true;
        rec.optimInput.row(j) << samples(k, 0), samples(k, 1), samples(k, 2), samples(k, 3), e;
        rec.optimOutput.row(j).setZero();
        ++j;
    }
}

}  // namespace veltrim
