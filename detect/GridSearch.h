#pragma once
// Grid search of the cylinder energy on frame 0: the radius array, the input check, the enumeration
// of valid grid samples, their energies (parallel) and the choice of optimisation starts.
// Positions are image coordinates in voxels: x = row, y = column, z = slice, r = radius.

#include "detect/pointRecord_t.h"
#include "image/Bspline.h"
#include "image/image_t.h"

#include <Eigen/Core>

#include <string>

namespace veltrim {

// Radii searched: count = round((rMax - rMin) / rGap + 1) entries, entry i = i rGap + rMin, the last
// one clamped to rMax. Empty when the count is 0 or less. Call only with inputs GridSearchRefusal accepts.
Eigen::RowVectorXd RadiusArray(double rMin, double rMax, double rGap);

// First-entry grid gap along an axis of n pixels (rows or columns of a slice) with more than 100
// pixels: n / 100 up to 512 pixels, kLargeSliceGridGap beyond, so that every marker of the default
// radii keeps a grid start near its centre. On 1024 x 1024 slices (20 slices, 2 % noise) 4.5 found
// every marker of radius 3, 3.2, 3.6 and 4, 5.12 missed up to 0.5 % of them and rows / 100 = 10.24
// found 1880 of 4599. Axes of 100 pixels or fewer keep the gap they have.
constexpr double kLargeSliceGridGap = 4.5;
double DefaultGridGap(int n);

// Warning for the log when the row or column gap exceeds rMin, the smallest radius searched: markers
// of about that radius can then fall between the grid points. Empty otherwise.
std::string CoarseGridWarning(double gapX, double gapY, double rMin);

// Number of grid positions along an axis of n samples with step gap: the count of i >= 0 with
// floor(n / gap) > i (quotient in double arithmetic). gap must be positive.
int GridPositionCount(int n, double gap);

// Grid points visited above which the search is refused (about 20 s of enumeration).
constexpr double kMaxGridPoints = 1e9;

// Empty when the grid can be searched; otherwise the reason, for the log. Refuses non-finite values,
// a gap or radius step of 0 or below, a radius range without a radius and a grid of more than
// kMaxGridPoints points (nx, ny, nz: sample counts of the model).
std::string GridSearchRefusal(double gapX, double gapY, double gapZ, double rMin, double rMax, double rGap, int nx,
                              int ny, int nz);

// The grid-point test: the cylinder (height cylinder::H) is valid on bsp and, unless
// skipMembraneCheck, lies in the membrane area of img (InMembraneArea).
bool ValidGridSearchPoint(const image_t& img, const bspline& bsp, bool skipMembraneCheck, double membraneThres,
                          double x, double y, double z, double r);

// Valid grid samples, N x 4 rows (x, y, z, r), in the order ix, iy, iz, radius (outermost first),
// with x = gapX ix, y = gapY iy, z = gapZ iz over the model's sample counts.
Eigen::MatrixXd EnumerateGridSamples(const image_t& img, const bspline& bsp, double gapX, double gapY, double gapZ,
                                     const Eigen::RowVectorXd& radii, bool skipMembraneCheck, double membraneThres);

// Energies of the samples (N x 4 -> N x 1), one parallel task per row (grain 1, own task-group
// context); the loop is not started for N = 0.
Eigen::MatrixXd GridSearchEnergies(const bspline& bsp, const Eigen::MatrixXd& samples, bool reverseColor);

// Rebuilds rec from the samples (N x 4) whose energy (N x 1) lies strictly below thres: one candidate
// per such row in row order, cylKeep true, optimInput (x, y, z, r, energy), optimOutput zeros.
// Arrays are reallocated only when their size changes.
void SelectCandidates(const Eigen::MatrixXd& samples, const Eigen::MatrixXd& energies, double thres,
                      pointRecord_t& rec);

}  // namespace veltrim
