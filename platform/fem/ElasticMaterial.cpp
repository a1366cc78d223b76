/*
 * Evaluates energy, stress and tangent of the two elastic laws from the displacement gradient H,
 * branching on the formulation. The neo-Hookean branches take the volume change from det_minus_one
 * and its logarithm with log1p, so a tiny H is not rounded against 1 before the logarithm. Stress
 * is the derivative of the energy and the tangent that of the stress, so a change to one must be
 * carried through the others. The functions keep no state.
 */
#include "platform/fem/ElasticMaterial.h"

#include <Eigen/LU>

#include <cmath>
#include <limits>
#include <stdexcept>

namespace veltrim::fem {

namespace {

// j - log(1 + j), accurate for small j.
double x_minus_log1p(double j) {
    // Near zero the two terms agree in their leading digits and the subtraction would lose them:
    // at j = 1e-8 the result is about 5e-17. The series j^2/2 - j^3/3 + ... is used instead; even
    // at 1e-3 the first dropped term, j^8/8, is below double precision relative to j^2/2.
    if (std::abs(j) < 1e-3) {
        double s = 0, p = j;
        for (int k = 2; k <= 7; ++k) {
            p *= j;
            s += ((k % 2 == 0) ? 1.0 : -1.0) * p / k;
        }
        return s;
    }
    return j - std::log1p(j);
}

// Sum of the principal 2 x 2 minors, the quadratic part of det(I + H).
double second_invariant(const Eigen::Matrix3d& H) {
    const double tr = H.trace();
    return 0.5 * (tr * tr - (H * H).trace());
}

}  // namespace

Formulation formulation_from_name(const std::string& name) {
    if (name == "LinearElasticity") return Formulation::LinearElasticity;
    if (name == "NeoHookean") return Formulation::NeoHookean;
    throw std::invalid_argument("unknown tensor_formulation \"" + name + "\" (LinearElasticity or NeoHookean)");
}

const char* formulation_name(Formulation f) {
    return f == Formulation::LinearElasticity ? "LinearElasticity" : "NeoHookean";
}

LameParameters lame_from_young_poisson(double E, double nu) {
    if (!std::isfinite(E) || !(E > 0))
        throw std::invalid_argument("Young's modulus E must be positive and finite, got " + std::to_string(E));
    if (!std::isfinite(nu) || !(nu > -1.0 && nu < 0.5))
        throw std::invalid_argument("Poisson's ratio nu must lie in (-1, 0.5), got " + std::to_string(nu));
    LameParameters p;
    // The checks above keep both denominators positive. For E = 1 and nu = 0.25 both parameters
    // come out as 0.4; lambda grows without bound as nu nears 0.5.
    p.lambda = E * nu / ((1.0 + nu) * (1.0 - 2.0 * nu));
    p.mu = E / (2.0 * (1.0 + nu));
    return p;
}

double det_minus_one(const Eigen::Matrix3d& H) { return H.trace() + second_invariant(H) + H.determinant(); }

double energy_density(Formulation f, const LameParameters& p, const Eigen::Matrix3d& H) {
    if (f == Formulation::LinearElasticity) {
        const Eigen::Matrix3d eps = 0.5 * (H + H.transpose());
        const double tr = eps.trace();
        return p.mu * eps.squaredNorm() + 0.5 * p.lambda * tr * tr;
    }
    const double j = det_minus_one(H);
    // The negated test also turns a NaN j into infinity.
    if (!(j > -1.0)) return std::numeric_limits<double>::infinity();
    const double lnJ = std::log1p(j);
    // This is tr H - ln J, with tr H written as j minus the higher terms of the determinant. Since
    // I1 - 3 = 2 tr H + |H|^2, the first-order parts cancel on paper instead of in rounding.
    const double trMinusLnJ = -(second_invariant(H) + H.determinant()) + x_minus_log1p(j);
    return 0.5 * p.mu * H.squaredNorm() + p.mu * trMinusLnJ + 0.5 * p.lambda * lnJ * lnJ;
}

Eigen::Matrix3d first_piola_stress(Formulation f, const LameParameters& p, const Eigen::Matrix3d& H) {
    if (f == Formulation::LinearElasticity) {
        const Eigen::Matrix3d eps = 0.5 * (H + H.transpose());
        return p.lambda * eps.trace() * Eigen::Matrix3d::Identity() + 2.0 * p.mu * eps;
    }
    const Eigen::Matrix3d F = Eigen::Matrix3d::Identity() + H;
    const double lnJ = std::log1p(det_minus_one(H));
    // P = mu (F - F^-T) + lambda ln J F^-T = F^-T (mu (C - I) + lambda ln J I)
    const Eigen::Matrix3d CminusI = H + H.transpose() + H.transpose() * H;
    // The bracket is itself of the order of H, whereas F - F^-T would subtract two matrices close
    // to the identity.
    return F.inverse().transpose() * (p.mu * CminusI + p.lambda * lnJ * Eigen::Matrix3d::Identity());
}

Matrix9d stress_tangent(Formulation f, const LameParameters& p, const Eigen::Matrix3d& H) {
    Matrix9d A = Matrix9d::Zero();
    if (f == Formulation::LinearElasticity) {
        for (int i = 0; i < 3; ++i)
            for (int J = 0; J < 3; ++J)
                for (int k = 0; k < 3; ++k)
                    for (int L = 0; L < 3; ++L)
                        A(3 * i + J, 3 * k + L) = p.lambda * (i == J) * (k == L) +
                                                  p.mu * ((i == k) * (J == L) + (i == L) * (J == k));
        return A;
    }
    const Eigen::Matrix3d G = (Eigen::Matrix3d::Identity() + H).inverse();
    const double lnJ = std::log1p(det_minus_one(H));
    const double c = p.mu - p.lambda * lnJ;
    for (int i = 0; i < 3; ++i)
        for (int J = 0; J < 3; ++J)
            for (int k = 0; k < 3; ++k)
                for (int L = 0; L < 3; ++L)
                    A(3 * i + J, 3 * k + L) =
                        p.mu * (i == k) * (J == L) + c * G(J, k) * G(L, i) + p.lambda * G(J, i) * G(L, k);
    return A;
}

Eigen::Matrix3d cauchy_stress(Formulation f, const LameParameters& p, const Eigen::Matrix3d& H) {
    if (f == Formulation::LinearElasticity) return first_piola_stress(f, p, H);
    const double j = det_minus_one(H);
    const double lnJ = std::log1p(j);
    const Eigen::Matrix3d BminusI = H + H.transpose() + H * H.transpose();
    return (p.mu * BminusI + p.lambda * lnJ * Eigen::Matrix3d::Identity()) / (1.0 + j);
}

// Reads only the upper shear entries, hence the need for symmetry. Uniaxial diag(s, 0, 0) gives
// |s|.
double von_mises(const Eigen::Matrix3d& s) {
    const double a = s(0, 0) - s(1, 1), b = s(1, 1) - s(2, 2), c = s(2, 2) - s(0, 0);
    const double shear = s(0, 1) * s(0, 1) + s(1, 2) * s(1, 2) + s(0, 2) * s(0, 2);
    return std::sqrt(0.5 * (a * a + b * b + c * c) + 3.0 * shear);
}

}  // namespace veltrim::fem
