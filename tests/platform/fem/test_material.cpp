/*
 * Checks the elastic material laws at a single point, then the sums assembled from them over a
 * mesh. Both levels use the same argument: stress or gradient must match central differences of
 * the energy, and tangent or Hessian those of the stress or gradient. Closed forms, the
 * small-strain limit and a rigid translation add checks that do not depend on differencing. The
 * random displacements and mesh perturbation use fixed seeds, so a failure repeats.
 */
#include "platform/fem/ElasticAssembler.h"
#include "platform/fem/ElasticMaterial.h"
#include "tests/platform/fem/test_meshes.h"

#include <Eigen/LU>
#include <gtest/gtest.h>
#include <tbb/global_control.h>

#include <cmath>
#include <random>

namespace veltrim::fem {
namespace {

const LameParameters kLame = lame_from_young_poisson(2.0, 0.3);

// Every entry is nonzero and the matrix is unsymmetric, so swapped indices show up. At scale 1,
// det(I + H) is about 1.08, positive as the neo-Hookean logarithm requires.
Eigen::Matrix3d sample_gradient(double scale) {
    Eigen::Matrix3d H;
    H << 0.3, -0.1, 0.2, 0.05, -0.25, 0.1, -0.15, 0.2, 0.1;
    return scale * H;
}

TEST(ElasticMaterial, StressAndTangentAreDerivativesOfTheEnergy) {
    for (Formulation f : {Formulation::LinearElasticity, Formulation::NeoHookean}) {
        const Eigen::Matrix3d H = sample_gradient(1.0);
        const Eigen::Matrix3d P = first_piola_stress(f, kLame, H);
        const Matrix9d A = stress_tangent(f, kLame, H);
        // Central differences err by about h^2 = 1e-12 in truncation and 1e-16 / h = 1e-10 in
        // rounding, both well below the tolerances.
        const double h = 1e-6;
        for (int k = 0; k < 3; ++k)
            for (int L = 0; L < 3; ++L) {
                Eigen::Matrix3d Hp = H, Hm = H;
                Hp(k, L) += h;
                Hm(k, L) -= h;
                const double dW = (energy_density(f, kLame, Hp) - energy_density(f, kLame, Hm)) / (2 * h);
                EXPECT_NEAR(P(k, L), dW, 1e-7) << formulation_name(f);
                const Eigen::Matrix3d dP = (first_piola_stress(f, kLame, Hp) - first_piola_stress(f, kLame, Hm)) / (2 * h);
                // The tangent flattens index pairs row by row: dP(1,2)/dH(0,1) sits at row 3*1+2 =
                // 5, column 3*0+1 = 1.
                for (int i = 0; i < 3; ++i)
                    for (int J = 0; J < 3; ++J) EXPECT_NEAR(A(3 * i + J, 3 * k + L), dP(i, J), 1e-6) << formulation_name(f);
            }
    }
}

// The inverted case has H = -2 I, hence F = -I with determinant -1, where log J does not exist.
TEST(ElasticMaterial, NeoHookeanMatchesItsClosedFormsAndLinearisation) {
    // Closed form of W, P and the Cauchy stress for a general F.
    const Eigen::Matrix3d H = sample_gradient(1.0), F = Eigen::Matrix3d::Identity() + H;
    const double J = F.determinant(), lnJ = std::log(J);
    const double W = 0.5 * kLame.mu * ((F.transpose() * F).trace() - 3) - kLame.mu * lnJ + 0.5 * kLame.lambda * lnJ * lnJ;
    const Eigen::Matrix3d FinvT = F.inverse().transpose();
    const Eigen::Matrix3d P = kLame.mu * (F - FinvT) + kLame.lambda * lnJ * FinvT;
    EXPECT_NEAR(energy_density(Formulation::NeoHookean, kLame, H), W, 1e-13);
    EXPECT_LT((first_piola_stress(Formulation::NeoHookean, kLame, H) - P).norm(), 1e-13);
    EXPECT_LT((cauchy_stress(Formulation::NeoHookean, kLame, H) - P * F.transpose() / J).norm(), 1e-13);
    // Inverted: infinite energy.
    EXPECT_TRUE(std::isinf(energy_density(Formulation::NeoHookean, kLame, -2.0 * Eigen::Matrix3d::Identity())));

    // Tiny strains: the neo-Hookean quantities agree with linear elasticity to relative O(strain),
    // with full precision (no cancellation in F - I).
    for (double s : {1e-4, 1e-6, 1e-9}) {
        const Eigen::Matrix3d h = sample_gradient(s);
        const double Wl = energy_density(Formulation::LinearElasticity, kLame, h);
        const double Wn = energy_density(Formulation::NeoHookean, kLame, h);
        EXPECT_NEAR(Wn / Wl, 1.0, 10 * s) << s;
        const Eigen::Matrix3d Sl = cauchy_stress(Formulation::LinearElasticity, kLame, h);
        const Eigen::Matrix3d Sn = cauchy_stress(Formulation::NeoHookean, kLame, h);
        EXPECT_LT((Sn - Sl).norm(), 10 * s * Sl.norm()) << s;
    }
    EXPECT_NEAR(von_mises(Eigen::Vector3d(1, 0, 0).asDiagonal()), 1.0, 1e-15);
    // Pure shear needs both symmetric entries; unit shear stress gives sqrt(3).
    Eigen::Matrix3d shear = Eigen::Matrix3d::Zero();
    shear(0, 1) = shear(1, 0) = 1;
    EXPECT_NEAR(von_mises(shear), std::sqrt(3.0), 1e-15);
}

TEST(ElasticMaterial, RejectsBadParameters) {
    // NaN is listed separately because it makes a test such as E <= 0 false and could slip
    // through.
    for (double E : {0.0, -1.0, std::nan(""), double(INFINITY)}) EXPECT_THROW(lame_from_young_poisson(E, 0.3), std::invalid_argument);
    // The limits themselves are excluded: lambda divides by (1 + nu)(1 - 2 nu), which vanishes at
    // -1 and 0.5.
    for (double nu : {0.5, -1.0, 0.6, -1.5, std::nan("")}) EXPECT_THROW(lame_from_young_poisson(1.0, nu), std::invalid_argument);
    EXPECT_THROW(formulation_from_name("linear"), std::invalid_argument);
}

// The assembled gradient is the derivative of the assembled energy and the Hessian that of the
// gradient, for P1 and P2 on an irregular mesh, independent of the thread count.
TEST(ElasticAssembler, GradientAndHessianAreConsistentWithTheEnergy) {
    testing::TetMesh tm = testing::box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 2, 1), Eigen::Vector3i(2, 3, 2));
    testing::perturb_interior(tm, 0.3, 3);
    Mesh3D mesh;
    mesh.build_from_matrices(tm.V, tm.T);
    for (int order : {1, 2}) {
        const LagrangeNodes nodes = build_lagrange_nodes(mesh, order);
        ElasticAssembler as;
        as.init(mesh, nodes);
        std::mt19937 rng(5);
        // Small against the cell edges of about 0.5, since a larger range could invert elements
        // and make the neo-Hookean energy infinite.
        std::uniform_real_distribution<double> d(-0.05, 0.05);
        Eigen::VectorXd u(as.n_dofs());
        for (Eigen::Index i = 0; i < u.size(); ++i) u(i) = d(rng);
        for (Formulation f : {Formulation::LinearElasticity, Formulation::NeoHookean}) {
            Eigen::VectorXd g, g2;
            as.assemble_gradient(f, kLame, u, g);
            // The matrix starts as a copy of the sparsity pattern, which assembly fills with
            // values.
            Eigen::SparseMatrix<double> K = as.pattern();
            as.assemble_hessian(f, kLame, u, K);
            EXPECT_LT((Eigen::MatrixXd(K) - Eigen::MatrixXd(K).transpose()).cwiseAbs().maxCoeff(), 1e-12);
            Eigen::VectorXd dir(as.n_dofs());
            for (Eigen::Index i = 0; i < dir.size(); ++i) dir(i) = d(rng);
            const double h = 1e-5;
            const double dE = (as.energy(f, kLame, u + h * dir) - as.energy(f, kLame, u - h * dir)) / (2 * h);
            // One random direction tests all gradient entries together; the 1 + |dE| factor keeps
            // the tolerance meaningful when dE is near zero.
            EXPECT_NEAR(dE, g.dot(dir), 1e-7 * (1 + std::abs(dE))) << "P" << order << " " << formulation_name(f);
            Eigen::VectorXd gp, gm;
            as.assemble_gradient(f, kLame, u + h * dir, gp);
            as.assemble_gradient(f, kLame, u - h * dir, gm);
            EXPECT_LT(((gp - gm) / (2 * h) - K * dir).norm(), 1e-6 * (K * dir).norm()) << "P" << order;
            // The same sums on one thread.
            {
                // The limit lasts as long as this object, so the enclosing braces restore parallel
                // assembly afterwards.
                tbb::global_control one(tbb::global_control::max_allowed_parallelism, 1);
                Eigen::SparseMatrix<double> K1 = as.pattern();
                as.assemble_hessian(f, kLame, u, K1);
                Eigen::VectorXd g1;
                as.assemble_gradient(f, kLame, u, g1);
                // Equality is exact on purpose: floating-point sums depend on their order, so
                // contributions must be added in an order independent of the threads. Comparing
                // raw values works because both matrices share one pattern.
                EXPECT_EQ(Eigen::Map<const Eigen::VectorXd>(K1.valuePtr(), K1.nonZeros()),
                          Eigen::Map<const Eigen::VectorXd>(K.valuePtr(), K.nonZeros()));
                EXPECT_EQ(g1, g);
            }
            // Rigid translation: no force, no energy.
            Eigen::VectorXd t = Eigen::VectorXd::Zero(as.n_dofs());
            // Unknowns are interleaved by node, so a step of 3 moves every node along x only.
            for (Eigen::Index i = 0; i < t.size(); i += 3) t(i) = 0.3;
            as.assemble_gradient(f, kLame, t, g2);
            EXPECT_LT(g2.norm(), 1e-13);
            EXPECT_LT(std::abs(as.energy(f, kLame, t)), 1e-15);
        }
    }
}

}  // namespace
}  // namespace veltrim::fem
