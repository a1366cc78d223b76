/*
 * Turns an image size into spaced values per axis, then into dot and label positions. AxisValues
 * also reports its count, which sizes the matrices, so it runs before the loops.
 */
#include "app/AxisDots.h"

#include <cmath>
#include <iomanip>
#include <sstream>

namespace veltrim {

namespace {

// Values 0, g, 2g, ... with the last one exactly N.
Eigen::VectorXd AxisValues(int N, double gap, int& n) {
    // One more than the number of steps, for the value at 0: N = 12 with gap 5 gives ceil(2.4) + 1
    // = 4 values, 0, 5, 10 and 12, the last step being shorter.
    n = static_cast<int>(std::ceil(N / gap) + 1);
    Eigen::VectorXd a(n);
    for (int k = 0; k < n - 1; ++k) a(k) = k * gap;
    a(n - 1) = N;
    return a;
}

}  // namespace

AxisDots ComputeAxisDots(int imgRows, int imgCols, int layerPerImg) {
    AxisDots d;
    // The branches meet near 200 / 5 = 40 steps, so larger images widen the gap and keep about 41
    // dots.
    d.gapr = imgRows < 201 ? 5.0 : imgRows / 40.0;
    d.gapc = imgCols < 201 ? 5.0 : imgCols / 40.0;
    d.gapz = layerPerImg < 61 ? 3.0 : layerPerImg / 20.0;
    d.r = AxisValues(imgRows, d.gapr, d.nr);
    d.c = AxisValues(imgCols, d.gapc, d.nc);
    d.s = AxisValues(layerPerImg, d.gapz, d.nz);

    d.loc_r.resize(d.nr, 3);
    d.label_loc_r.resize(d.nr, 3);
    for (int k = 0; k < d.nr; ++k) {
        // Display y grows upwards, so value 0 lies at the bottom edge.
        d.loc_r.row(k) << 0.0, d.r(k), 0.0;
        d.label_loc_r.row(k) << -2.0, d.r(k) + 0.5, 0.0;
    }
    d.loc_c.resize(d.nc, 3);
    d.label_loc_c.resize(d.nc, 3);
    for (int k = 0; k < d.nc; ++k) {
        d.loc_c.row(k) << d.c(k), imgRows, 0.0;
        d.label_loc_c.row(k) << d.c(k) - 0.5, imgRows + 2.0, 0.0;
    }
    d.loc_z.resize(d.nz, 3);
    d.label_loc_z.resize(d.nz, 3);
    for (int k = 0; k < d.nz; ++k) {
        d.loc_z.row(k) << imgCols, imgRows, d.s(k);
        d.label_loc_z.row(k) << imgCols + 1.0, imgRows, d.s(k) + 1.2;
    }
    return d;
}

std::string AxisLabel(double value) {
    std::ostringstream os;
    os << std::fixed << std::setprecision(0) << value;
    return os.str();
}

}  // namespace veltrim
