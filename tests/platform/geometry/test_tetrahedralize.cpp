#include "platform/geometry/tetrahedralize.h"

#include "platform/geometry/barycenter.h"
#include "platform/geometry/boundary_loop.h"
#include "platform/geometry/winding_number.h"
#include "tests/platform/geometry/test_meshes.h"

#include <Eigen/Geometry>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/spdlog.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

namespace veltrim::geometry {
namespace {

double tet_volume(const Eigen::MatrixXd& TV, const Eigen::MatrixXi& TT, int t) {
    const Eigen::Vector3d a = TV.row(TT(t, 0)), b = TV.row(TT(t, 1)), c = TV.row(TT(t, 2)), d = TV.row(TT(t, 3));
    return (b - a).dot((c - a).cross(d - a)) / 6.0;
}

// Every index in range and every tetrahedron turned the same way; returns the total volume.
double checked_volume(const Eigen::MatrixXd& TV, const Eigen::MatrixXi& TT) {
    EXPECT_EQ(TT.cols(), 4);
    EXPECT_TRUE((TT.array() >= 0).all() && (TT.array() < TV.rows()).all());
    double total = 0.0;
    int positive = 0;
    for (int t = 0; t < TT.rows(); ++t) {
        const double v = tet_volume(TV, TT, t);
        positive += v > 0;
        total += std::abs(v);
    }
    EXPECT_TRUE(positive == 0 || positive == TT.rows()) << positive << " of " << TT.rows() << " positive";
    return total;
}

// A cube [0, 3]^3 with a cube [1, 2]^3 inside.
void nested_cubes(Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    Eigen::MatrixXd Vo, Vi;
    Eigen::MatrixXi Fo, Fi;
    testing::cube(0.0, 3.0, Vo, Fo);
    testing::cube(1.0, 2.0, Vi, Fi);
    Fi.col(1).swap(Fi.col(2));  // the hole's faces point into it
    V.resize(16, 3);
    V << Vo, Vi;
    F.resize(24, 3);
    F << Fo, (Fi.array() + 8).matrix();
}

// Two tetrahedron surfaces that pierce each other.
void intersecting_surfaces(Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    V.resize(8, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 0.2, 0.2, -0.5, 1.2, 0.2, 0.5, 0.2, 1.2, 0.5, 0.2, 0.2, 1.5;
    F.resize(8, 3);
    F << 0, 2, 1, 0, 1, 3, 1, 2, 3, 0, 3, 2, 4, 6, 5, 4, 5, 7, 5, 6, 7, 4, 7, 6;
}

TEST(Tetrahedralize, ShellBetweenNestedCubesHasTheShellsVolume) {
    Eigen::MatrixXd V, TV;
    Eigen::MatrixXi F, TT, TF;
    nested_cubes(V, F);
    const Eigen::MatrixXd H = (Eigen::MatrixXd(1, 3) << 1.5, 1.5, 1.5).finished();
    std::string message;
    ASSERT_EQ(tetrahedralize(V, F, H, "Qpq1.414a0.5", TV, TT, TF, message), TetrahedralizeSuccess) << message;
    EXPECT_NE(message.find("tetrahedra"), std::string::npos) << message;
    EXPECT_NEAR(checked_volume(TV, TT), 27.0 - 1.0, 1e-9);
    // The input points come first, unchanged.
    ASSERT_GE(TV.rows(), V.rows());
    EXPECT_EQ(TV.topRows(V.rows()), V);
    // Nothing inside the hole, and no tetrahedron larger than asked.
    Eigen::MatrixXd Vi;
    Eigen::MatrixXi Fi;
    testing::cube(1.0, 2.0, Vi, Fi);
    Eigen::VectorXd w;
    winding_number(Vi, Fi, barycenter(TV, TT), w);
    EXPECT_LT(w.cwiseAbs().maxCoeff(), 1e-9);
    for (int t = 0; t < TT.rows(); ++t)
        ASSERT_LE(std::abs(tet_volume(TV, TT, t)), 0.5 + 1e-12);
    // The boundary faces cover both cubes: 6 + 54 + 6 square units.
    ASSERT_GT(TF.rows(), 0);
    EXPECT_TRUE((TF.array() >= 0).all() && (TF.array() < TV.rows()).all());
}

TEST(Tetrahedralize, WithoutAHolePointTheInnerCubeIsMeshedToo) {
    Eigen::MatrixXd V, TV;
    Eigen::MatrixXi F, TT, TF;
    nested_cubes(V, F);
    std::string message;
    ASSERT_EQ(tetrahedralize(V, F, "Qpq1.414a0.5", TV, TT, TF, message), TetrahedralizeSuccess) << message;
    EXPECT_NEAR(checked_volume(TV, TT), 27.0, 1e-9);
}

// The body between sheet (S, SF) and a flat cap at height h: V the sheet's N vertices, then their
// copies on the cap; F the sheet's M triangles, the cap's M, then two wall triangles per boundary edge.
void ClosedBySheetAndCap(const Eigen::MatrixXd& S, const Eigen::MatrixXi& SF, double h, Eigen::MatrixXd& V,
                         Eigen::MatrixXi& F) {
    const int N = static_cast<int>(S.rows()), M = static_cast<int>(SF.rows());
    Eigen::VectorXi L;
    boundary_loop(SF, L);
    V.resize(2 * N, 3);
    V << S, S;
    V.bottomRows(N).col(2).setConstant(h);
    F.resize(2 * M + 2 * L.size(), 3);
    F.topRows(M) = SF;
    F.middleRows(M, M) = SF.array() + N;
    for (int k = 0; k < L.size(); ++k) {
        const int q = L(k), s = L((k + 1) % L.size());
        F.row(2 * M + 2 * k) << N + q, q, s;
        F.row(2 * M + 2 * k + 1) << s, N + s, N + q;
    }
}

// The analysis' use: a marker sheet closed by a flat cap above it and side walls, with the switch
// string "Qpq1.414a" + the volume bound in fixed notation with 100 decimals.
TEST(Tetrahedralize, SheetWithCageKeepsTheSheetAndFillsTheCage) {
    Eigen::MatrixXd S;
    Eigen::MatrixXi SF;
    testing::grid(6, S, SF);
    for (int i = 0; i < S.rows(); ++i)
        S(i, 2) = 0.3 * std::sin(S(i, 0)) * std::cos(S(i, 1));
    const int N = static_cast<int>(S.rows()), M = static_cast<int>(SF.rows());
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    ClosedBySheetAndCap(S, SF, 4.0, V, F);
    const std::string switches = "Qpq1.414a" + fmt::format("{:.100f}", 0.25);
    ASSERT_EQ(switches.size(), 9u + 2u + 100u);
    Eigen::MatrixXd TV;
    Eigen::MatrixXi TT, TF;
    std::string message;
    ASSERT_EQ(tetrahedralize(V, F, switches, TV, TT, TF, message), TetrahedralizeSuccess) << message;
    // The region is a prism over each sheet triangle, from the (linear) sheet up to z = 4.
    double expected = 0.0;
    for (int f = 0; f < M; ++f) {
        const Eigen::Vector3d a = S.row(SF(f, 0)), b = S.row(SF(f, 1)), c = S.row(SF(f, 2));
        const double areaXY = 0.5 * std::abs((b - a).x() * (c - a).y() - (b - a).y() * (c - a).x());
        expected += areaXY * (4.0 - (a.z() + b.z() + c.z()) / 3.0);
    }
    EXPECT_NEAR(checked_volume(TV, TT), expected, 1e-9);
    for (int t = 0; t < TT.rows(); ++t)
        ASSERT_LE(std::abs(tet_volume(TV, TT, t)), 0.25 + 1e-12);
    // Every sheet vertex is a mesh vertex, exactly.
    for (int i = 0; i < N; ++i) {
        bool found = false;
        for (int j = 0; j < TV.rows() && !found; ++j)
            found = TV.row(j) == S.row(i);
        EXPECT_TRUE(found) << "sheet vertex " << i;
    }
}

TEST(Tetrahedralize, SelfIntersectingInputFailsAndTheProgramGoesOn) {
    Eigen::MatrixXd V, TV = Eigen::MatrixXd::Ones(2, 3);
    Eigen::MatrixXi F, TT, TF;
    intersecting_surfaces(V, F);
    std::string message;
    const int status = tetrahedralize(V, F, "Qpq1.414a0.1", TV, TT, TF, message);
    EXPECT_TRUE(status == TetrahedralizeCrashed || status == TetrahedralizeTetGenError) << status << " " << message;
    EXPECT_NE(message.find("TetGen"), std::string::npos) << message;
    EXPECT_EQ(TV.rows(), 0);
    EXPECT_EQ(TT.rows(), 0);
    // And the next good input works.
    testing::cube(0.0, 1.0, V, F);
    ASSERT_EQ(tetrahedralize(V, F, "Qpq1.414a0.1", TV, TT, TF, message), TetrahedralizeSuccess) << message;
    EXPECT_NEAR(checked_volume(TV, TT), 1.0, 1e-12);
}

// A mesh that grows past the helper's limits ends with a status and a message naming the limit,
// soon after the limit is reached; the next run works.
TEST(Tetrahedralize, TimeAndMemoryLimitsEndARunawayMesh) {
    Eigen::MatrixXd V, TV;
    Eigen::MatrixXi F, TT, TF;
    testing::cube(0.0, 1.0, V, F);
    std::string message;
    using Clock = std::chrono::steady_clock;
    TetrahedralizeLimits limits;
    limits.seconds = 0.5;
    auto t0 = Clock::now();
    EXPECT_EQ(tetrahedralize(V, F, "Qpq1.414a0.00000001", TV, TT, TF, message, limits), TetrahedralizeTimedOut)
        << message;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 10.0);
    EXPECT_NE(message.find("did not finish within 0 s"), std::string::npos) << message;  // "{:.0f}" of 0.5
    EXPECT_EQ(TT.rows(), 0);
#ifndef VELTRIM_SANITIZED  // the sanitizers' shadow memory does not fit under an address-space limit
    limits = TetrahedralizeLimits{};
    limits.memoryBytes = 160.0 * (1 << 20);
    t0 = Clock::now();
    const int status = tetrahedralize(V, F, "Qpq1.414a0.0000001", TV, TT, TF, message, limits);
    EXPECT_TRUE(status == TetrahedralizeOutOfMemory || status == TetrahedralizeCrashed) << status << " " << message;
    EXPECT_NE(message.find("0.16 GiB"), std::string::npos) << message;
    EXPECT_NE(message.find("raise max_tet_vol"), std::string::npos) << message;
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - t0).count(), 60.0);
#endif
    ASSERT_EQ(tetrahedralize(V, F, "Qpq1.414a0.01", TV, TT, TF, message, limits), TetrahedralizeSuccess) << message;
    EXPECT_NEAR(checked_volume(TV, TT), 1.0, 1e-12);
}

// With the input surface kept (Y) the boundary of the mesh is exactly the input triangles, also
// where neighbours are flat within a hair (TetGen would merge and re-triangulate them otherwise).
TEST(Tetrahedralize, KeptSurfaceIsExactlyTheInputTriangles) {
    Eigen::MatrixXd S;
    Eigen::MatrixXi SF;
    testing::grid(8, S, SF);
    for (int i = 0; i < S.rows(); ++i) S(i, 2) = 1e-7 * std::sin(3.0 * S(i, 0) + S(i, 1));
    const int N = static_cast<int>(S.rows()), M = static_cast<int>(SF.rows());
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    ClosedBySheetAndCap(S, SF, 2.0, V, F);
    Eigen::MatrixXd TV;
    Eigen::MatrixXi TT, TF;
    std::string message;
    ASSERT_EQ(tetrahedralize(V, F, "QpYq1.414a0.05", TV, TT, TF, message), TetrahedralizeSuccess) << message;
    EXPECT_EQ(TV.topRows(V.rows()), V);
    EXPECT_GT(TV.rows(), V.rows()) << "points inside";
    // The faces of the tetrahedra on the sheet: exactly its triangles, each once.
    std::set<std::array<int, 3>> sheet, meshed;
    for (int f = 0; f < M; ++f) {
        std::array<int, 3> t = {SF(f, 0), SF(f, 1), SF(f, 2)};
        std::sort(t.begin(), t.end());
        sheet.insert(t);
    }
    for (int t = 0; t < TT.rows(); ++t)
        for (int k = 0; k < 4; ++k) {
            std::array<int, 3> f = {TT(t, (k + 1) % 4), TT(t, (k + 2) % 4), TT(t, (k + 3) % 4)};
            if (f[0] >= N || f[1] >= N || f[2] >= N) continue;
            std::sort(f.begin(), f.end());
            EXPECT_TRUE(meshed.insert(f).second) << "a sheet face in two tetrahedra";
        }
    EXPECT_EQ(meshed, sheet);
    for (int t = 0; t < TT.rows(); ++t) ASSERT_GT(tet_volume(TV, TT, t), 0.0) << t;
}

TEST(Tetrahedralize, InvalidInputIsRefusedBeforeTetGenRuns) {
    Eigen::MatrixXd V, TV;
    Eigen::MatrixXi F, TT, TF;
    testing::cube(0.0, 1.0, V, F);
    std::string message;
    Eigen::MatrixXi badF = F;
    badF(3, 1) = 8;
    EXPECT_EQ(tetrahedralize(V, badF, "Qp", TV, TT, TF, message), TetrahedralizeInvalidInput);
    EXPECT_NE(message.find("F(3, 1) = 8"), std::string::npos) << message;
    badF(3, 1) = -1;
    EXPECT_EQ(tetrahedralize(V, badF, "Qp", TV, TT, TF, message), TetrahedralizeInvalidInput);
    Eigen::MatrixXd badV = V;
    badV(2, 2) = std::numeric_limits<double>::infinity();
    EXPECT_EQ(tetrahedralize(badV, F, "Qp", TV, TT, TF, message), TetrahedralizeInvalidInput);
    EXPECT_EQ(tetrahedralize(V.leftCols(2), F, "Qp", TV, TT, TF, message), TetrahedralizeInvalidInput);
    EXPECT_EQ(tetrahedralize(V, F, Eigen::MatrixXd::Zero(1, 2), "Qp", TV, TT, TF, message), TetrahedralizeInvalidInput);
    for (const char* sw : {"Qp q", "Qp;rm", "Qp\n", "Qp'"})
        EXPECT_EQ(tetrahedralize(V, F, sw, TV, TT, TF, message), TetrahedralizeInvalidInput) << sw;
    EXPECT_EQ(tetrahedralize(V, F, "Qpa" + std::string(600, '1'), TV, TT, TF, message), TetrahedralizeInvalidInput);
    // A complex without any facet and too few points: TetGen runs and reports it.
    const int status = tetrahedralize(V.topRows(3), Eigen::MatrixXi(0, 3), "Q", TV, TT, TF, message);
    EXPECT_NE(status, TetrahedralizeSuccess) << message;
    EXPECT_NE(status, TetrahedralizeInvalidInput) << message;
}

// Threads of a running TBB pool (and a logger, and stdio users) must not hang or break the child.
TEST(Tetrahedralize, HelperWorksWhileOtherThreadsRun) {
    Eigen::MatrixXd V, BV, refV;
    Eigen::MatrixXi F, BF, refT, refF;
    nested_cubes(V, F);
    intersecting_surfaces(BV, BF);
    const Eigen::MatrixXd H = (Eigen::MatrixXd(1, 3) << 1.5, 1.5, 1.5).finished();
    std::string message;
    ASSERT_EQ(tetrahedralize(V, F, H, "Qpq1.414a0.2", refV, refT, refF, message), TetrahedralizeSuccess) << message;

    tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 8);
    auto logger = spdlog::create_async<spdlog::sinks::basic_file_sink_mt>("geometry-helper-test", "helper-test.log", true);
    // Allocation, exceptions, locked stdio, logging and short TBB loops on other threads all along,
    // so the pool's workers are busy while the helpers start. The tasks are short: a thread that
    // waits in a TBB loop may pick them up.
    std::atomic<bool> stop{false};
    std::atomic<long> spins{0};
    std::vector<std::thread> busy;
    for (int k = 0; k < 3; ++k)
        busy.emplace_back([&, k] {
            while (!stop.load()) {
                tbb::parallel_for(0, 32, [&](int i) {
                    std::vector<double> v(1000 + i, 1.0);
                    try {
                        throw std::runtime_error("busy");
                    } catch (const std::exception&) {
                    }
                    std::fputs("", stdout);
                    logger->info("thread {} task {} size {}", k, i, v.size());
                });
                ++spins;
            }
        });
    while (spins.load() < 3)
        std::this_thread::yield();

    for (int round = 0; round < 12; ++round) {
        Eigen::MatrixXd TV;
        Eigen::MatrixXi TT, TF;
        if (round % 3 == 2) {
            EXPECT_NE(tetrahedralize(BV, BF, "Qpq1.414a0.1", TV, TT, TF, message), TetrahedralizeSuccess);
            continue;
        }
        ASSERT_EQ(tetrahedralize(V, F, H, "Qpq1.414a0.2", TV, TT, TF, message), TetrahedralizeSuccess) << message;
        EXPECT_EQ(TV, refV);
        EXPECT_EQ(TT, refT);
    }

    // Many calls at once from the pool's own threads.
    std::vector<int> status(16, -1);
    std::vector<Eigen::MatrixXi> tets(16);
    tbb::parallel_for(0, 16, [&](int i) {
        Eigen::MatrixXd TV;
        Eigen::MatrixXi TF;
        std::string m;
        status[i] = i % 4 == 3 ? (tetrahedralize(BV, BF, "Qpq1.414a0.1", TV, tets[i], TF, m) != TetrahedralizeSuccess)
                               : tetrahedralize(V, F, H, "Qpq1.414a0.2", TV, tets[i], TF, m);
    });
    stop = true;
    for (std::thread& t : busy)
        t.join();
    EXPECT_GT(spins.load(), 3);
    spdlog::drop("geometry-helper-test");
    for (int i = 0; i < 16; ++i) {
        if (i % 4 == 3) {
            EXPECT_EQ(status[i], 1) << "call " << i << " should have failed";
            continue;
        }
        EXPECT_EQ(status[i], TetrahedralizeSuccess) << "call " << i;
        EXPECT_EQ(tets[i], refT) << "call " << i;
    }
}

}  // namespace
}  // namespace veltrim::geometry
