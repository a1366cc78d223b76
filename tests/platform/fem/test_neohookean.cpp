/*
 * Solves small elastic blocks with the NeoHookean formulation and compares them with linear
 * elasticity, a closed form, rigid motions and the expected course of the Newton iterations. Each
 * solve follows the same path: compute boundary ids on the mesh, call init, add the conditions
 * that refer to those ids, run prepare, then solve_problem. The displacement is then read from
 * sol, and the course of the solve from solution_frames, whose entries carry load, energy,
 * residual and solution. Most tests switch solve_export_to_file off, so that the frames stay in
 * memory and no step files are written.
 */
#include "platform/fem/State.h"
#include "tests/platform/fem/fem_test_support.h"
#include "tests/platform/fem/random_points.h"

#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <random>

namespace veltrim::fem {
namespace {

using testing::box_mesh;
using testing::frame;
using testing::make_state;
using testing::TetMesh;

using testing::random_points;

// Runs the steps between setting up the problem and solving it, in the order used throughout these
// tests. Call it after the boundary ids, init and the boundary conditions are in place, and before
// solve_problem.
void prepare(State& s) {
    s.compute_mesh_stats();
    s.build_basis();
    s.assemble_rhs();
    s.assemble_stiffness_mat();
}

// A block clamped at the bottom whose top is moved by d (all three components).
Eigen::VectorXd clamped_block(const TetMesh& tm, const char* formulation, int order, const Eigen::RowVector3d& d) {
    // A fresh state for each call, so that nothing carries over from one formulation to the other.
    auto s = make_state(tm);
    s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
        if (isBoundary && std::abs(p(2)) < 1e-9) return 1;
        if (isBoundary && std::abs(p(2) - 1) < 1e-9) return 2;
        return 0;
    });
    s->init(frame(formulation, order, 5.0, 0.3));
    // The three flags choose which displacement components are prescribed; with all of them set
    // the face is fully clamped. Side faces have id 0 and get no condition.
    s->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
    s->problem->add_constant(2, d, {true, true, true}, false);
    prepare(*s);
    s->solve_export_to_file = false;
    s->solve_problem();
    // Two calls with the same mesh and order return vectors that can be compared entry by entry.
    return s->sol.col(0);
}

TEST(NeoHookean, MatchesLinearElasticityAtTinyStrains) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(3, 3, 3));
    // Irregular interior vertices keep the agreement from resting on the symmetry of the grid.
    testing::perturb_interior(tm, 0.25, 2);
    const Eigen::RowVector3d d(1e-6, -0.5e-6, -1e-6);  // strains of about 1e-6
    for (int order : {1, 2}) {
        const Eigen::VectorXd lin = clamped_block(tm, "LinearElasticity", order, d);
        const Eigen::VectorXd nh = clamped_block(tm, "NeoHookean", order, d);
        // The two laws differ by terms of second order in the strain, so at strains near 1e-6 the
        // relative difference is of about that size. The window from 1e-9 to 1e-5 leaves room on
        // both sides.
        EXPECT_LT((nh - lin).cwiseAbs().maxCoeff(), 1e-5 * lin.cwiseAbs().maxCoeff()) << "P" << order;
        // Not the same solve: the difference is of the order of the strain, not zero.
        EXPECT_GT((nh - lin).cwiseAbs().maxCoeff(), 1e-9 * lin.cwiseAbs().maxCoeff()) << "P" << order;
    }
}

// Uniaxial stretch s of a unit cube with symmetry rollers on x = 0, y = 0, z = 0 and free sides:
// F = diag(a, a, s) with mu (a^2 - 1) + lambda ln(a^2 s) = 0 and
// sigma_zz = (mu (s^2 - 1) + lambda ln J) / J, J = a^2 s.
double lateral_stretch(const LameParameters& l, double s) {
    // Newton iteration for the lateral stretch that makes the side stress vanish, started from the
    // undeformed width. The stretch s must be positive for the logarithm.
    double a = 1.0;
    for (int it = 0; it < 50; ++it) {
        // With mu = lambda = 1 and s = 1.2 the first residual is ln 1.2 = 0.182 and the slope is
        // 4, so a moves from 1 to about 0.954: a stretched block gets thinner.
        const double r = l.mu * (a * a - 1) + l.lambda * std::log(a * a * s);
        const double dr = 2 * l.mu * a + 2 * l.lambda / a;
        a -= r / dr;
    }
    return a;
}

TEST(NeoHookean, UniaxialStretchAndCompressionMatchTheClosedForm) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(3, 3, 3));
    testing::perturb_interior(tm, 0.25, 4);
    for (int order : {1, 2})
        for (double stretch : {1.2, 0.8}) {
            auto s = make_state(tm);
            s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
                // The faces on x = 1 and y = 1 fall through to 0 and get no condition, which makes
                // them the free sides.
                if (!isBoundary) return 0;
                if (std::abs(p(0)) < 1e-9) return 3;
                if (std::abs(p(1)) < 1e-9) return 4;
                if (std::abs(p(2)) < 1e-9) return 5;
                if (std::abs(p(2) - 1) < 1e-9) return 6;
                return 0;
            });
            s->init(frame("NeoHookean", order, 2.0, 0.3));
            // A roller fixes only the component normal to its plane. Clamping the other two would
            // hinder the lateral contraction and the closed form would no longer apply.
            s->problem->add_constant(3, Eigen::RowVector3d(0, 0, 0), {true, false, false}, false);
            s->problem->add_constant(4, Eigen::RowVector3d(0, 0, 0), {false, true, false}, false);
            s->problem->add_constant(5, Eigen::RowVector3d(0, 0, 0), {false, false, true}, false);
            // The condition prescribes a displacement, not a stretch: 1.2 becomes +0.2 and 0.8
            // becomes -0.2 on the unit height.
            s->problem->add_constant(6, Eigen::RowVector3d(0, 0, stretch - 1), {false, false, true}, false);
            prepare(*s);
            s->solution_frames.clear();
            s->solve_export_to_file = false;
            s->solve_problem();
            s->solve_export_to_file = true;

            // Taken from the state, so the closed form uses the same material constants as the
            // solve.
            const LameParameters l = s->lame();
            const double a = lateral_stretch(l, stretch), J = a * a * stretch;
            const double szz = (l.mu * (stretch * stretch - 1) + l.lambda * std::log(J)) / J;
            const Eigen::MatrixXd X = random_points(20, {0, 0, 0}, {1, 1, 1}, 8);
            // The exact displacement is linear in the position, (a - 1) x, (a - 1) y, (stretch -
            // 1) z. Elements of order 1 and 2 both contain such fields, so the mesh adds no
            // discretisation error and the tolerance can be tight.
            Eigen::MatrixXd expected = X;
            expected.col(0) *= a - 1;
            expected.col(1) *= a - 1;
            expected.col(2) *= stretch - 1;
            const Eigen::MatrixXd U = s->interpolate_boundary_function_at_vertices(X, Eigen::MatrixXi(0, 3), s->sol);
            EXPECT_LT((U - expected).cwiseAbs().maxCoeff(), 1e-9) << "P" << order << " stretch " << stretch;

            // The Cauchy traction on the deformed top face is sigma_zz.
            Eigen::MatrixXd P(3, 3);
            // A triangle in the top plane, wound so that its normal points along +z; the traction
            // then has sigma_zz as its z component.
            P << 0.2, 0.2, 1, 0.6, 0.3, 1, 0.3, 0.7, 1;
            const Eigen::MatrixXi G = (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished();
            // The corner displacements are handed on to the tensor query, which needs them for the
            // deformed face.
            const Eigen::MatrixXd D = s->interpolate_boundary_function_at_vertices(P, G, s->sol);
            Eigen::MatrixXd T, S, M;
            s->interpolate_boundary_tensor_function(P, G, s->sol, D, true, T, S, M);
            // S holds the nine tensor entries in a row: entry 8 is zz and entry 0 is xx, which
            // must vanish because the sides are free. M is a positive scalar that equals the size
            // of sigma_zz in this uniaxial state, also under compression.
            EXPECT_NEAR(S(0, 8), szz, 1e-8 * std::abs(szz));
            EXPECT_NEAR(S(0, 0), 0.0, 1e-8 * std::abs(szz));
            EXPECT_NEAR(T(0, 2), szz, 1e-8 * std::abs(szz));
            EXPECT_NEAR(M(0, 0), std::abs(szz), 1e-8 * std::abs(szz));

            // Newton: converged, the energy never rises within a load step.
            ASSERT_FALSE(s->solution_frames.empty());
            const SolutionFrame& last = s->solution_frames.back();
            EXPECT_EQ(last.load, 1.0);
            EXPECT_EQ(last.solution, s->sol);
            for (size_t k = 1; k < s->solution_frames.size(); ++k) {
                const SolutionFrame &prev = s->solution_frames[k - 1], &cur = s->solution_frames[k];
                // Frames at different loads belong to different boundary values, so their energies
                // cannot be compared.
                if (cur.load != prev.load) continue;
                EXPECT_LE(cur.energy, prev.energy * (1 + 1e-12)) << "frame " << k;
            }
        }
}

TEST(NeoHookean, NewtonConvergesAtTwentyPercentCompressionWithFallingEnergy) {
    // A finer grid than in the tests above, since this solution is not linear.
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(4, 4, 4));
    testing::perturb_interior(tm, 0.25, 6);
    for (int order : {1, 2}) {
        auto s = make_state(tm);
        s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
            if (isBoundary && std::abs(p(2)) < 1e-9) return 1;
            if (isBoundary && std::abs(p(2) - 1) < 1e-9) return 2;
            return 0;
        });
        s->init(frame("NeoHookean", order, 1.0, 0.4));
        // Clamped top and bottom: the block bulges, the solution is not homogeneous.
        s->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
        // The top moves down by 0.2 on a height of 1, which is the twenty percent.
        s->problem->add_constant(2, Eigen::RowVector3d(0, 0, -0.2), {true, true, true}, false);
        prepare(*s);
        s->solution_frames.clear();
        s->solve_export_to_file = false;
        s->solve_problem();
        const auto& frames = s->solution_frames;
        ASSERT_GE(frames.size(), 3u) << "P" << order;
        EXPECT_EQ(frames.back().load, 1.0);
        // The energy decreases monotonically over the Newton iterations at full load.
        int atFullLoad = 0;
        for (size_t k = 1; k < frames.size(); ++k) {
            // Only pairs with both frames at full load count; the step that reaches full load is
            // left out.
            if (frames[k].load != 1.0 || frames[k - 1].load != 1.0) continue;
            ++atFullLoad;
            EXPECT_LE(frames[k].energy, frames[k - 1].energy * (1 + 1e-12)) << "P" << order << " frame " << k;
        }
        // Two compared pairs mean at least three frames at full load, so the loop above cannot
        // pass without comparing anything.
        EXPECT_GE(atFullLoad, 2);
        // Measured against the first frame, so the bound does not depend on the units of the
        // forces.
        EXPECT_LT(frames.back().residual, 1e-8 * frames.front().residual);
        EXPECT_TRUE(std::filesystem::exists("step_0.vtu") == false) << "export switched off: no files";
        // The bulge: the middle of a side moves outwards.
        Eigen::MatrixXd mid(1, 3);
        mid << 1.0, 0.5, 0.5;
        // The outward normal at this point is +x, so a positive x displacement is a bulge.
        EXPECT_GT(s->interpolate_boundary_function_at_vertices(mid, Eigen::MatrixXi(0, 3), s->sol)(0, 0), 0.01);
    }
}

TEST(NeoHookean, ExportSwitchWritesTheFramesWhenOn) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(2, 2, 2));
    std::filesystem::path dir = std::filesystem::current_path() / "export_frames";
    std::filesystem::create_directories(dir);
    // The step files are looked up by relative names, so the test works inside its own directory.
    // The working directory belongs to the whole process and is put back at the end.
    const std::filesystem::path old = std::filesystem::current_path();
    std::filesystem::current_path(dir);
    // Files left by an earlier run would make the existence checks below pass without any export.
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    auto s = make_state(tm);
    s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
        return isBoundary && std::abs(p(2)) < 1e-9 ? 1 : (isBoundary && std::abs(p(2) - 1) < 1e-9 ? 2 : 0);
    });
    s->init(frame("NeoHookean", 1, 1.0, 0.3));
    s->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
    s->problem->add_constant(2, Eigen::RowVector3d(0.1, 0, -0.1), {true, true, true}, false);
    prepare(*s);
    EXPECT_TRUE(s->solve_export_to_file) << "on by default";
    s->solve_problem();
    // One file is expected per frame, numbered from 0 in the order of the frames.
    const size_t n = s->solution_frames.size();
    ASSERT_GE(n, 2u);
    for (size_t k = 0; k < n; ++k) EXPECT_TRUE(std::filesystem::exists("step_" + std::to_string(k) + ".vtu")) << k;
    // Off: the frames are collected in memory only.
    for (const auto& e : std::filesystem::directory_iterator(dir)) std::filesystem::remove(e.path());
    // Emptied so that the count below covers the second solve alone; it must match the first one,
    // because the switch affects the files and not the solve.
    s->solution_frames.clear();
    s->solve_export_to_file = false;
    s->solve_problem();
    EXPECT_EQ(s->solution_frames.size(), n);
    EXPECT_TRUE(std::filesystem::is_empty(dir));
    std::filesystem::current_path(old);
}

// A turn of 160 degrees of the top of a clamped column: the tangent predictor of the whole turn would
// invert elements, so the solve goes through load steps.
TEST(NeoHookean, LargeTwistNeedsLoadStepsAndConverges) {
    // The cross-section is centred on the z axis, so the turn is about the axis of the column.
    TetMesh tm = box_mesh(Eigen::Vector3d(-0.5, -0.5, 0), Eigen::Vector3d(0.5, 0.5, 2), Eigen::Vector3i(2, 2, 6));
    auto s = make_state(tm);
    s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
        if (isBoundary && std::abs(p(2)) < 1e-9) return 1;
        if (isBoundary && std::abs(p(2) - 2) < 1e-9) return 2;
        return 0;
    });
    s->init(frame("NeoHookean", 1, 1.0, 0.3));
    s->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
    // In radians, about 160 degrees.
    const double angle = 2.8;
    const Eigen::MatrixXd top = random_points(12, {-0.5, -0.5, 2}, {0.5, 0.5, 2}, 3);
    Eigen::MatrixXd d(top.rows(), 3);
    // Displacement of a rotation about z: the turned position minus the original one, with no
    // change in height.
    for (Eigen::Index i = 0; i < top.rows(); ++i)
        d.row(i) << std::cos(angle) * top(i, 0) - std::sin(angle) * top(i, 1) - top(i, 0),
            std::sin(angle) * top(i, 0) + std::cos(angle) * top(i, 1) - top(i, 1), 0;
    // A rotation is affine in the position and the thin-plate interpolant reproduces affine data,
    // so twelve samples fix the motion of the whole top face. The -1 leaves out no coordinate.
    s->problem->add_function(2, d, top, "thin-plate", 10.0, -1, {true, true, true}, false);
    prepare(*s);
    s->solution_frames.clear();
    s->solve_export_to_file = false;
    s->solve_problem();
    const auto& frames = s->solution_frames;
    // Starts at full load, so only a frame with a smaller load can bring it down.
    double minLoad = 1.0;
    for (const auto& fr : frames) minLoad = std::min(minLoad, fr.load);
    EXPECT_LT(minLoad, 1.0) << "expected intermediate load steps";
    EXPECT_EQ(frames.back().load, 1.0);
    // The top corner (0.5, 0.5, 2) turned by the angle.
    Eigen::MatrixXd corner(1, 3);
    corner << 0.5, 0.5, 2;
    const Eigen::MatrixXd u = s->interpolate_boundary_function_at_vertices(corner, Eigen::MatrixXi(0, 3), s->sol);
    // The corner need not be one of the samples, so this checks the interpolated condition as
    // well; the expected value is about -1.139.
    EXPECT_NEAR(u(0, 0), 0.5 * std::cos(angle) - 0.5 * std::sin(angle) - 0.5, 1e-10);
}

// A rigid motion of the whole boundary has a solution free of stress: its forces are rounding noise,
// which no relative residual can fall below, and the solve must still end at once with it.
TEST(NeoHookean, RigidBoundaryMotionsAreSolvedExactly) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(3, 3, 3));
    testing::perturb_interior(tm, 0.25, 4);
    const Eigen::MatrixXd P = random_points(20, {0, 0, 0}, {1, 1, 1}, 9);
    const double a = 0.7;
    Eigen::Matrix3d R;
    R << std::cos(a), -std::sin(a), 0, std::sin(a), std::cos(a), 0, 0, 0, 1;
    const Eigen::RowVector3d shift(0.1, -0.2, 0.05);
    for (bool rotate : {false, true}) {
        auto rigid = [&](const Eigen::MatrixXd& X) -> Eigen::MatrixXd {
            if (!rotate) return shift.replicate(X.rows(), 1);
            // Points are rows, so the transposed matrix gives R x - x for each of them.
            return X * (R - Eigen::Matrix3d::Identity()).transpose();
        };
        auto s = make_state(tm);
        // The whole boundary gets one id, which leaves only the interior vertices to be solved
        // for.
        s->mesh->compute_boundary_ids([](const Eigen::RowVector3d&, bool isBoundary) { return isBoundary ? 2 : 0; });
        s->init(frame("NeoHookean", 1, 1.0, 0.3));
        s->problem->add_function(2, rigid(P), P, "thin-plate", 10.0, -1, {true, true, true}, false);
        prepare(*s);
        s->solve_export_to_file = false;
        ASSERT_NO_THROW(s->solve_problem()) << (rotate ? "rotation" : "translation");
        // No force scale exists to measure progress against, so a solve that kept iterating on
        // rounding noise would show up here as extra frames.
        EXPECT_LE(s->solution_frames.size(), 3u);
        // The solution stores x, y, z node after node. At order 1 the rows line up with the
        // vertices of tm.V, which the comparison below relies on.
        const Eigen::MatrixXd u =
            Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>(s->sol.data(), s->sol.rows() / 3, 3);
        EXPECT_LT((u - rigid(tm.V)).cwiseAbs().maxCoeff(), 1e-12) << (rotate ? "rotation" : "translation");
    }
}

}  // namespace
}  // namespace veltrim::fem
