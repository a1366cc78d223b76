// The factorisation behind the linear solves: one factor serves every frame that changes only the
// prescribed values (the answer identical to a fresh factorisation), a new one is made when the
// material or the prescribed set changes, and a factor that would not fit into the memory left is
// refused with its size before it is computed.

#include "platform/fem/State.h"
#include "tests/platform/fem/fem_test_support.h"
#include "tests/platform/fem/random_points.h"
#include "tests/support/AddressSpaceLimit.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

namespace veltrim::fem {
namespace {

using testing::box_mesh;
using testing::frame;
using testing::make_state;
using testing::solve;
using testing::TetMesh;

// Bottom z = 0 clamped (id 1), top z = 1 (id 2) and, with sides, the face x = 0 (id 3) prescribed.
int box_ids(const Eigen::RowVector3d& p, bool isBoundary) {
    if (!isBoundary) return 0;
    if (p(2) < 1e-9) return 1;
    if (p(2) > 1 - 1e-9) return 2;
    return p(0) < 1e-9 ? 3 : 0;
}

// One frame of the analysis road: marker-like data on the top face, a clamped bottom, and
// optionally a prescribed side (another set of prescribed unknowns).
struct Frame {
    double scale, nu;
    bool side;
    bool reused;  // whether the previous frame's factor must serve
};

void set_up(State& s, int order, const Frame& f) {
    s.init(frame("LinearElasticity", order, 1000.0, f.nu));
    s.problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
    const Eigen::MatrixXd pts = testing::random_points(25, {0, 0, 1}, {1, 1, 1}, 21);
    Eigen::MatrixXd vals(pts.rows(), 3);
    for (Eigen::Index i = 0; i < pts.rows(); ++i)
        vals.row(i) << 0.02 * std::sin(3 * pts(i, 0)), 0.01 * pts(i, 1) * pts(i, 0), -0.03 + 0.01 * pts(i, 1);
    s.problem->add_function(2, f.scale * vals, pts, "thin-plate", 10.0, -1, {true, true, true}, false);
    if (f.side) s.problem->add_constant(3, Eigen::RowVector3d(0.001, 0, 0), {true, false, false}, false);
}

TEST(LinearSolve, ReusedFactorGivesExactlyTheAnswerOfAFreshFactorisation) {
    // P1 on few nodes (default ordering) and P2 on more than 2000 nodes (ordering of the node graph).
    const struct {
        int order, cubes;
    } meshes[] = {{1, 4}, {2, 7}};
    const Frame frames[] = {
        {1.0, 0.3, false, false},  // first solve: a new factor
        {2.5, 0.3, false, true},   // new values only
        {-0.7, 0.3, false, true},
        {1.0, 0.45, false, false},  // another material
        {1.0, 0.45, true, false},   // another prescribed set
        {3.0, 0.45, true, true},
        {3.0, 0.3, false, false},  // back to the first material and set
    };
    for (const auto& mc : meshes) {
        const TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(mc.cubes, mc.cubes, mc.cubes));
        auto s = make_state(tm);
        s->mesh->compute_boundary_ids(box_ids);
        for (size_t k = 0; k < std::size(frames); ++k) {
            const Frame& f = frames[k];
            set_up(*s, mc.order, f);
            solve(*s);
            EXPECT_EQ(s->solver_info.reused_factor, f.reused) << "order " << mc.order << " frame " << k;
            EXPECT_GT(s->solver_info.factor_nnz, 0);
            auto fresh = make_state(tm);
            fresh->mesh->compute_boundary_ids(box_ids);
            set_up(*fresh, mc.order, f);
            solve(*fresh);
            EXPECT_FALSE(fresh->solver_info.reused_factor);
            ASSERT_EQ(s->sol.rows(), fresh->sol.rows());
            EXPECT_EQ((s->sol - fresh->sol).cwiseAbs().maxCoeff(), 0.0) << "order " << mc.order << " frame " << k;
            EXPECT_GT(s->sol.cwiseAbs().maxCoeff(), 1e-3);
        }
    }
}

TEST(LinearSolve, StiffnessChangedByTheCallerIsFactorisedAnew) {
    const TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(3, 3, 3));
    auto s = make_state(tm);
    s->mesh->compute_boundary_ids(box_ids);
    const Frame f{1.0, 0.3, false, false};
    set_up(*s, 1, f);
    solve(*s);
    const Eigen::MatrixXd first = s->sol;
    set_up(*s, 1, f);
    s->compute_mesh_stats();
    s->build_basis();
    s->assemble_rhs();
    s->assemble_stiffness_mat();
    s->stiffness *= 2.0;  // a stiffer body: the same prescribed values, the same displacement
    s->solve_problem();
    EXPECT_FALSE(s->solver_info.reused_factor);
    EXPECT_LT((s->sol - first).cwiseAbs().maxCoeff(), 1e-13);
    // The next frame assembles the stiffness again instead of keeping the caller's values.
    set_up(*s, 1, f);
    solve(*s);
    EXPECT_FALSE(s->solver_info.reused_factor);
    EXPECT_LT((s->sol - first).cwiseAbs().maxCoeff(), 1e-13);
}

// Exit status of a P2 solve with only `headroom` bytes of address space beyond what the process
// maps after the assembly: 0 refused with the size message, 1 solved, 2 another failure, 3 no limit.
int solve_with_headroom(double headroom) {
    const TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(12, 12, 12));
    auto s = make_state(tm);
    s->mesh->compute_boundary_ids(box_ids);
    set_up(*s, 2, {1.0, 0.3, false, false});
    s->compute_mesh_stats();
    s->build_basis();
    s->assemble_rhs();
    s->assemble_stiffness_mat();
    s->solution_frames.clear();
    test::AddressSpaceLimit limit(headroom);
    if (!limit.active()) return 3;
    try {
        s->solve_problem();
    } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        const bool clear = m.find("needs about") != std::string::npos && m.find("GiB is available") != std::string::npos &&
                           m.find("raise max_tet_vol") != std::string::npos &&
                           m.find("lower discr_order (now 2)") != std::string::npos;
        if (!clear) std::fprintf(stderr, "%s\n", e.what());
        return clear ? 0 : 2;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 2;
    }
    return s->sol.allFinite() ? 1 : 2;
}

TEST(LinearSolve, RefusesAFactorThatDoesNotFitIntoTheMemoryLeft) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "an address-space limit keeps the address sanitizer from mapping its shadow memory";
#else
    const TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(12, 12, 12));
    auto s = make_state(tm);
    s->mesh->compute_boundary_ids(box_ids);
    set_up(*s, 2, {1.0, 0.3, false, false});
    solve(*s);
    const double need = s->solver_info.factor_bytes;
    ASSERT_GT(need, 50e6);  // large enough that the headroom below is mostly the factor's
    // In fresh child processes (the test binary run again), so that the limit binds nothing else.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Too little: refused before the factorisation runs out of memory.
    EXPECT_EXIT(std::_Exit(solve_with_headroom(0.5 * need)), ::testing::ExitedWithCode(0), "");
    // Enough by the estimate (with room for threads and vectors): the factorisation fits.
    EXPECT_EXIT(std::_Exit(solve_with_headroom(1.25 * need + 300e6)), ::testing::ExitedWithCode(1), "");
#endif
}

}  // namespace
}  // namespace veltrim::fem
