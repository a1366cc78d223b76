// The factorisation behind the linear solves: one factor serves every frame that changes only the
// prescribed values (the answer identical to a fresh factorisation), a new one is made when the
// material or the prescribed set changes, a factor that would take more than half of the memory
// left is replaced by conjugate gradients, which agree with the direct solve ("direct" refuses a
// factor that does not fit at all, with its size, before it is computed).

#include "platform/fem/State.h"
#include "tests/platform/fem/fem_test_support.h"
#include "tests/platform/fem/random_points.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/StartWorkerThreads.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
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

// The displacement of a P2 solve of the 12^3 box with the given solver, or, with headroom > 0,
// with only that many bytes of address space beyond what the process maps after the assembly.
// status: 0 refused with a message naming the size, 1 solved, 2 another failure, 3 no limit.
Eigen::MatrixXd solve_box12(const std::string& solverType, double headroom, int& status) {
    const TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(12, 12, 12));
    auto s = std::make_unique<State>();
    s->mesh = std::make_unique<Mesh3D>();
    s->mesh->build_from_matrices(tm.V, tm.T);
    s->args["solver_type"] = solverType;
    s->load_mesh();
    s->mesh->compute_boundary_ids(box_ids);
    set_up(*s, 2, {1.0, 0.3, true, false});
    s->compute_mesh_stats();
    s->build_basis();
    s->assemble_rhs();
    s->assemble_stiffness_mat();
    s->solution_frames.clear();
    std::unique_ptr<test::AddressSpaceLimit> limit;
    if (headroom > 0) {
        test::StartWorkerThreads();  // their stacks are address space too
        limit = std::make_unique<test::AddressSpaceLimit>(headroom);
        if (!limit->active()) {
            status = 3;
            return {};
        }
    }
    try {
        s->solve_problem();
    } catch (const std::runtime_error& e) {
        const std::string m = e.what();
        // The factor's size when it was estimated, else (out of memory earlier) the system's.
        const bool sized = (m.find("needs about") != std::string::npos && m.find("GiB is available") != std::string::npos) ||
                           (m.find("out of memory for the system of") != std::string::npos &&
                            m.find("GiB available now") != std::string::npos);
        const bool clear = sized && m.find("raise max_tet_vol") != std::string::npos &&
                           m.find("lower discr_order (now 2)") != std::string::npos;
        if (!clear) std::fprintf(stderr, "%s\n", e.what());
        status = clear ? 0 : 2;
        return {};
    } catch (const std::exception& e) {
        std::fprintf(stderr, "%s\n", e.what());
        status = 2;
        return {};
    }
    status = s->sol.allFinite() ? 1 : 2;
    if (headroom > 0) std::fprintf(stderr, "iterations %d\n", s->solver_info.iterations);
    return s->sol;
}

// Child process: status as above; a solve must also agree with want within 1e-8 (else 4).
int solve_box12_child(const std::string& solverType, double headroom, const Eigen::MatrixXd& want) {
    int status = 2;
    const Eigen::MatrixXd u = solve_box12(solverType, headroom, status);
    if (status != 1) return status;
    const double rel = (u - want).cwiseAbs().maxCoeff() / want.cwiseAbs().maxCoeff();
    if (!(rel < 1e-8)) std::fprintf(stderr, "relative difference %g\n", rel);
    return rel < 1e-8 ? 1 : 4;
}

TEST(LinearSolve, RefusesAFactorThatDoesNotFitIntoTheMemoryLeftOrSolvesIteratively) {
    VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS();
    const TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(12, 12, 12));
    auto s = make_state(tm);
    s->mesh->compute_boundary_ids(box_ids);
    set_up(*s, 2, {1.0, 0.3, true, false});
    solve(*s);
    const double need = s->solver_info.factor_bytes;
    ASSERT_GT(need, 50e6);  // large enough that the headroom below is mostly the factor's
    const Eigen::MatrixXd want = s->sol;
    // In fresh child processes (the test binary run again), so that the limit binds nothing else.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Too little for the factor: refused before the factorisation runs out of memory ...
    EXPECT_EXIT(std::_Exit(solve_box12_child("direct", 0.5 * need, want)), ::testing::ExitedWithCode(0), "");
    // ... or solved by conjugate gradients, whose coarse factor is far smaller.
    EXPECT_EXIT(std::_Exit(solve_box12_child("auto", 0.5 * need, want)), ::testing::ExitedWithCode(1), "iterations");
    // Room for the factor but not twice over: "auto" keeps the headroom and iterates, "direct"
    // still factorises.
    EXPECT_EXIT(std::_Exit(solve_box12_child("auto", 1.6 * need, want)), ::testing::ExitedWithCode(1),
                "iterations [1-9]");
    EXPECT_EXIT(std::_Exit(solve_box12_child("direct", 1.25 * need + 300e6, want)), ::testing::ExitedWithCode(1), "");
    // Twice the factor (with room for threads and vectors): the factorisation is chosen.
    EXPECT_EXIT(std::_Exit(solve_box12_child("auto", 2.5 * need + 300e6, want)), ::testing::ExitedWithCode(1),
                "iterations 0");
    // Too little even for the iterative solve: refused with a clear message, not std::bad_alloc.
    EXPECT_EXIT(std::_Exit(solve_box12_child("auto", 1e6, want)), ::testing::ExitedWithCode(0), "");
}

TEST(LinearSolve, ConjugateGradientsAgreeWithTheDirectSolve) {
    // P1 (block Jacobi alone) and P2 (with the P1 coarse space) on a regular and an irregular box,
    // with a clamped bottom, marker data on top and a side held in x only.
    const struct {
        int order, cubes;
        bool perturbed;
        int maxIterations;  // the two-level cycle keeps P2 to few iterations
    } cases[] = {{1, 6, false, 400}, {1, 5, true, 400}, {2, 5, false, 60}, {2, 6, true, 60}};
    for (const auto& c : cases) {
        TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(c.cubes, c.cubes, c.cubes));
        if (c.perturbed) testing::perturb_interior(tm, 0.3, 5);
        Eigen::MatrixXd direct;
        for (const char* type : {"direct", "pcg"}) {
            auto s = std::make_unique<State>();
            s->mesh = std::make_unique<Mesh3D>();
            s->mesh->build_from_matrices(tm.V, tm.T);
            s->args["solver_type"] = type;
            s->load_mesh();
            s->mesh->compute_boundary_ids(box_ids);
            for (int frameNo = 0; frameNo < 2; ++frameNo) {
                set_up(*s, c.order, {frameNo == 0 ? 1.0 : -2.0, 0.3, true, false});
                solve(*s);
                const std::string what = std::string(type) + " order " + std::to_string(c.order) + " cubes " +
                                         std::to_string(c.cubes) + " frame " + std::to_string(frameNo);
                EXPECT_EQ(s->solver_info.reused_factor, frameNo == 1) << what;
                if (frameNo == 1) continue;
                if (std::string(type) == "direct") {
                    EXPECT_EQ(s->solver_info.iterations, 0) << what;
                    direct = s->sol;
                    continue;
                }
                EXPECT_GT(s->solver_info.iterations, 0) << what;
                EXPECT_LE(s->solver_info.iterations, c.maxIterations) << what;
                EXPECT_LT((s->sol - direct).cwiseAbs().maxCoeff(), 1e-8 * direct.cwiseAbs().maxCoeff()) << what;
            }
        }
    }
}

TEST(LinearSolve, UnknownSolverTypeIsRefused) {
    const TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(2, 2, 2));
    for (const nlohmann::json& type : {nlohmann::json("cholesky"), nlohmann::json(1)}) {
        State s;
        s.mesh = std::make_unique<Mesh3D>();
        s.mesh->build_from_matrices(tm.V, tm.T);
        s.args["solver_type"] = type;
        try {
            s.load_mesh();
            ADD_FAILURE() << "accepted " << type.dump();
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find("\"solver_type\""), std::string::npos) << e.what();
        }
    }
}

}  // namespace
}  // namespace veltrim::fem
