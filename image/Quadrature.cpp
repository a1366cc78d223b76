/*
 * Expands a compact table of symmetric orbits into the points and weights of a disk rule, and sets
 * a fixed four-point rule for the height. The constructor fills both; LoadDiskParas can replace
 * the disk rule later without touching the height rule.
 */
#include "image/Quadrature.h"

namespace veltrim {

namespace {

// Orbits of the fully symmetric 57-point rule: generator and weight of each point.
struct Orbit {
    // The kind decides how many points one entry yields: 1 for Centre, 4 for Axis and Diagonal, 8
    // for Eight. The table has 1, 3, 3 and 4 of them, giving 1 + 12 + 12 + 32 = 57.
    enum Kind { Centre, Axis, Diagonal, Eight } kind;
    // For Diagonal, p is the coordinate on both axes, not the radius; q is read only for Eight.
    double p, q;
    double weight;
};

constexpr Orbit kType6[] = {
    {Orbit::Centre, 0.0, 0.0, 0.114983341799986},
    {Orbit::Axis, 0.886967663163937, 0.0, 0.042666281539387},
    {Orbit::Axis, 0.424633903743234, 0.0, 0.087938325357146},
    {Orbit::Axis, 0.694469023080834, 0.0, 0.076206570461793},
    {Orbit::Diagonal, 0.687853540826993, 0.0, 0.019156522218856},
    {Orbit::Diagonal, 0.596647677814557, 0.0, 0.062085722273139},
    {Orbit::Diagonal, 0.235622520915308, 0.0, 0.095664962820418},
    {Orbit::Eight, 0.31294754888344, 0.548940255237015, 0.085162533604289},
    {Orbit::Eight, 0.961212285046179, 0.173857450886836, 0.020201237989565},
    {Orbit::Eight, 0.305387322252147, 0.790354875311486, 0.056834571713157},
    {Orbit::Eight, 0.849372904096328, 0.462700565982938, 0.024268628331346},
};

}  // namespace

quadrature::quadrature(int type) {
    LoadDiskParas(type);
    heightLocArray.resize(4);
    heightWeight.resize(4);
    heightLocArray << -0.8611363115940526, -0.3399810435848563, 0.3399810435848563, 0.8611363115940526;
    heightWeight << 0.3478548451374538, 0.6521451548625461, 0.6521451548625461, 0.3478548451374538;
    numHeightPts = 4;
}

void quadrature::LoadDiskParas(int type) {
    // The arrays are emptied together with the count, so a loop over numDiskPts does nothing.
    if (type != 6) {
        xyArray.resize(0, 2);
        weightArray.resize(0);
        numDiskPts = 0;
        return;
    }
    // The size must equal the number of points the table expands to, because put writes row after
    // row without checking k.
    if (xyArray.rows() != 57) xyArray.resize(57, 2);
    if (weightArray.size() != 57) weightArray.resize(57);
    int k = 0;
    auto put = [&](double x, double y, double w) {
        xyArray(k, 0) = x;
        xyArray(k, 1) = y;
        weightArray(k) = w;
        ++k;
    };
    for (const Orbit& o : kType6) {
        const double a = o.p, b = o.q, w = o.weight;
        switch (o.kind) {
            case Orbit::Centre:
                put(0.0, 0.0, w);
                break;
            case Orbit::Axis:
                put(a, 0.0, w);
                put(-a, 0.0, w);
                put(0.0, a, w);
                put(0.0, -a, w);
                break;
            case Orbit::Diagonal:
                put(a, a, w);
                put(-a, a, w);
                put(a, -a, w);
                put(-a, -a, w);
                break;
            // Both sign changes and the swap of a and b are needed; each point carries the full
            // weight w, not a share of it.
            case Orbit::Eight:
                put(a, b, w);
                put(-a, b, w);
                put(a, -b, w);
                put(-a, -b, w);
                put(b, a, w);
                put(-b, a, w);
                put(b, -a, w);
                put(-b, -a, w);
                break;
        }
    }
    numDiskPts = static_cast<int>(xyArray.rows());
}

}  // namespace veltrim
