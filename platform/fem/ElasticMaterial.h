#pragma once
// Isotropic elastic materials as functions of the displacement gradient H = grad u (3 x 3,
// H(i, j) = d u_i / d X_j; F = I + H).
// LinearElasticity: W = mu eps:eps + lambda/2 (tr eps)^2, eps = sym(H); stress sigma = dW/dH.
// NeoHookean (compressible): W = mu/2 (I1 - 3) - mu ln J + lambda/2 (ln J)^2, I1 = tr(F^T F), J = det F.
// Everything is evaluated from H without forming F - I, so tiny strains keep full precision.
// Units: stresses and energy densities in the unit of E.

#include <Eigen/Core>

#include <string>

namespace veltrim::fem {

enum class Formulation { LinearElasticity, NeoHookean };

// Parses "LinearElasticity" or "NeoHookean"; throws std::invalid_argument otherwise.
Formulation formulation_from_name(const std::string& name);
const char* formulation_name(Formulation f);

struct LameParameters {
    double lambda = 0, mu = 0;
};
// Throws std::invalid_argument unless E > 0 and -1 < nu < 0.5 (both finite).
LameParameters lame_from_young_poisson(double E, double nu);

using Matrix9d = Eigen::Matrix<double, 9, 9>;

// Energy density; +infinity for the neo-Hookean material when J <= 0.
double energy_density(Formulation f, const LameParameters& p, const Eigen::Matrix3d& H);
// First Piola-Kirchhoff stress dW/dF (the small-strain stress for LinearElasticity). J must be > 0.
Eigen::Matrix3d first_piola_stress(Formulation f, const LameParameters& p, const Eigen::Matrix3d& H);
// Tangent A(3i+J, 3k+L) = d P_iJ / d F_kL.
Matrix9d stress_tangent(Formulation f, const LameParameters& p, const Eigen::Matrix3d& H);
// Cauchy stress (the small-strain stress for LinearElasticity).
Eigen::Matrix3d cauchy_stress(Formulation f, const LameParameters& p, const Eigen::Matrix3d& H);
// Von Mises stress of a (symmetric) stress tensor: sqrt(3/2 s:s), s its deviator.
double von_mises(const Eigen::Matrix3d& sigma);

// J - 1 for F = I + H, without cancellation.
double det_minus_one(const Eigen::Matrix3d& H);

}  // namespace veltrim::fem
