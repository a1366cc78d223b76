// The geometry and finite-element layers driven the way the traction analysis drives them: a marker
// sheet closed by flat cages, tetrahedralised by TetGen, the contact surface picked from the
// tetrahedra by distance and winding number, boundary ids from its face centres and the cap
// planes, then one State solving frames and writing the output files.
//
// With nu = 0 a displacement u = g (z - zCap) e_z is an exact solution of the region between the
// sheet and a clamped cap whose side walls are free (uniaxial stress, the side walls carry no
// traction); its sheet values are affine in the marker positions, so the thin-plate interpolant
// reproduces them. Every order and refinement must then give it to rounding.

#include "platform/fem/State.h"
#include "platform/fem/VTUWriter.h"
#include "platform/geometry/barycenter.h"
#include "platform/geometry/boundary_loop.h"
#include "platform/geometry/doublearea.h"
#include "platform/geometry/point_mesh_squared_distance.h"
#include "platform/geometry/remove_unreferenced.h"
#include "platform/geometry/tetrahedralize.h"
#include "platform/geometry/winding_number.h"
#include "tests/platform/fem/fem_test_support.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace veltrim::fem {
namespace {

// n x n markers spaced h apart (vertex i + n j at (h i, h j, z)), two triangles per cell turning
// counter-clockwise seen from +z. The curved sheet bends by degrees between neighbouring triangles:
// TetGen merges nearly coplanar facets and then places its points off the sheet.
void marker_sheet(int n, double h, bool wavy, Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    V.resize(n * n, 3);
    for (int j = 0; j < n; ++j)
        for (int i = 0; i < n; ++i)
            V.row(i + n * j) << h * i, h * j, 0.0;
    if (wavy) {
        const Eigen::ArrayXd x = V.col(0).array() - 0.5 * h * (n - 1), y = V.col(1).array() - 0.4 * h * (n - 1);
        V.col(2) = (0.05 * x.square() + 0.03 * y.square() + 0.02 * x * y).matrix();
    }
    F.resize(2 * (n - 1) * (n - 1), 3);
    int f = 0;
    for (int j = 0; j + 1 < n; ++j)
        for (int i = 0; i + 1 < n; ++i) {
            const int a = i + n * j, b = a + 1, c = a + n, d = c + 1;
            F.row(f++) << a, b, d;
            F.row(f++) << a, d, c;
        }
}

// Appends a cage (flat copy at height zCap, cap faces, side walls along the longest boundary loop).
void add_cage(const Eigen::MatrixXd& S, const Eigen::MatrixXi& SF, double zCap, Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    const int N = int(S.rows()), R = int(V.rows());
    Eigen::VectorXi L;
    geometry::boundary_loop(SF, L);
    Eigen::MatrixXd cap = S;
    cap.col(2).setConstant(zCap);
    V.conservativeResize(R + N, 3);
    V.bottomRows(N) = cap;
    const Eigen::Index f0 = F.rows();
    F.conservativeResize(f0 + SF.rows() + 2 * L.size(), 3);
    F.middleRows(f0, SF.rows()) = SF.array() + R;
    for (Eigen::Index k = 0; k < L.size(); ++k) {
        const int q = L(k), s = L((k + 1) % L.size());
        F.row(f0 + SF.rows() + 2 * k) << R + q, q, s;
        F.row(f0 + SF.rows() + 2 * k + 1) << s, R + s, R + q;
    }
}

struct Contact {
    Eigen::MatrixXd TV, CV, CB;
    Eigen::MatrixXi TT, CF;
    int inverted = 0;
    double zLow = 0, zHigh = 0, sheetArea = 0, contactArea = 0;
};

Contact contact_surface(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F, int Nverts, int nF, double maxVol,
                        bool above, bool below) {
    Contact c;
    const Eigen::MatrixXd V0 = V.topRows(Nverts);
    const Eigen::MatrixXi F0 = F.topRows(nF);
    Eigen::MatrixXi TF;
    std::string message;
    const std::string switches = "Qpq1.414a" + fmt::format("{:.100f}", maxVol);
    EXPECT_EQ(geometry::tetrahedralize(V, F, switches, c.TV, c.TT, TF, message), geometry::TetrahedralizeSuccess)
        << message;
    const Eigen::MatrixXd BC = geometry::barycenter(c.TV, c.TT);
    Eigen::VectorXd d2;
    Eigen::VectorXi I;
    Eigen::MatrixXd C;
    const geometry::AABB tree(V0, F0);
    geometry::point_mesh_squared_distance(tree, c.TV, d2, I, C);
    std::vector<int> kept;
    for (Eigen::Index t = 0; t < c.TT.rows(); ++t)
        for (int k = 0; k < 4; ++k) {
            int a = c.TT(t, (k + 1) % 4), b = c.TT(t, (k + 2) % 4);
            const int cc = c.TT(t, (k + 3) % 4);
            if (!(d2(a) < 1e-14 && d2(b) < 1e-14 && d2(cc) < 1e-14)) continue;
            Eigen::MatrixXd centre = (c.TV.row(a) + c.TV.row(b) + c.TV.row(cc)) / 3.0;
            Eigen::VectorXd dc;
            geometry::point_mesh_squared_distance(tree, centre, dc, I, C);
            if (!(dc(0) <= 1e-14)) continue;
            const double w = geometry::winding_number(V0, F0, BC.row(t));
            if (!(above ? w < 0 : w > 0)) {
                ++c.inverted;
                continue;
            }
            const Eigen::RowVector3d ab = c.TV.row(b) - c.TV.row(a), ac = c.TV.row(cc) - c.TV.row(a);
            if (!(ab.x() * ac.y() - ab.y() * ac.x() > 0)) std::swap(a, b);
            kept.insert(kept.end(), {a, b, cc});
        }
    const Eigen::MatrixXi faces =
        Eigen::Map<const Eigen::Matrix<int, Eigen::Dynamic, 3, Eigen::RowMajor>>(kept.data(), Eigen::Index(kept.size() / 3), 3);
    Eigen::VectorXi J;
    geometry::remove_unreferenced(c.TV, faces, c.CV, c.CF, I, J);
    c.sheetArea = geometry::doublearea(V0, F0).sum();
    c.contactArea = geometry::doublearea(c.CV, c.CF).sum();
    c.CB = geometry::barycenter(c.CV, c.CF);
    c.zLow = V.col(2).minCoeff();
    c.zHigh = V.col(2).maxCoeff();
    (void)below;
    return c;
}

std::unique_ptr<State> analysis_state(const Contact& c, int nRefs) {
    auto s = std::make_unique<State>();
    s->mesh = std::make_unique<Mesh3D>();
    s->mesh->build_from_matrices(c.TV, c.TT);
    s->args["normalize_mesh"] = false;
    s->args["n_refs"] = nRefs;
    s->args["vismesh_rel_area"] = 1e-5;
    s->load_mesh();
    s->mesh->compute_boundary_ids([&c](const Eigen::RowVector3d& p, bool isBoundary) {
        double d = std::numeric_limits<double>::max();
        for (Eigen::Index i = 0; i < c.CB.rows(); ++i) d = std::min(d, (c.CB.row(i) - p).squaredNorm());
        if (d < 0.01) return 2;
        if (isBoundary && (std::abs(p.z() - c.zLow) < 0.01 || std::abs(p.z() - c.zHigh) < 0.01)) return 1;
        return 0;
    });
    return s;
}

void solve_frame(State& s, const Eigen::MatrixXd& U, const Eigen::MatrixXd& V0, bool linear, int order, double E) {
    s.init({{"tensor_formulation", linear ? "LinearElasticity" : "NeoHookean"},
            {"discr_order", order},
            {"params", {{"E", E}, {"nu", 0.0}}},
            {"problem", "PointBasedTensor"}});
    auto problem = std::static_pointer_cast<PointBasedTensorProblem>(s.problem);
    problem->add_constant(1, Eigen::RowVector3d::Zero(), {true, true, true}, false);
    problem->add_function(2, U, V0, "thin-plate", 10.0, -1, {true, true, true}, false);
    testing::solve(s);
}

Eigen::MatrixXi reversed(const Eigen::MatrixXi& G) {
    Eigen::MatrixXi R = G;
    R.col(0) = G.col(1);
    R.col(1) = G.col(0);
    return R;
}

// One cage over a curved sheet: above (cap at zHigh) or below (cap at zLow).
TEST(AnalysisChain, OneCageGivesTheExactUniaxialFieldForEveryOrderAndRefinement) {
    Eigen::MatrixXd S;
    Eigen::MatrixXi SF;
    marker_sheet(6, 2.0, true, S, SF);
    const int N = int(S.rows()), M = int(SF.rows());
    const double E = 0.02, g = -0.01;  // E already in the kit's unit; strain g
    for (bool above : {true, false}) {
        Eigen::MatrixXd V = S;
        Eigen::MatrixXi F = SF;
        const double zCap = above ? 7.0 : -7.0;
        add_cage(S, SF, zCap, V, F);
        const Contact c = contact_surface(V, F, N, M, 4.0, above, !above);
        ASSERT_GT(c.CF.rows(), 0);
        EXPECT_LE(std::abs(c.sheetArea - c.contactArea), 1e-10) << c.sheetArea << " " << c.contactArea;
        EXPECT_EQ(c.inverted, 0);
        const Eigen::MatrixXd V0 = S;
        auto exact = [&](const Eigen::MatrixXd& X) {
            Eigen::MatrixXd u = Eigen::MatrixXd::Zero(X.rows(), 3);
            u.col(2) = g * (X.col(2).array() - zCap);
            return u;
        };
        for (int nRefs : {0, 1})
            for (int order : {1, 2}) {
                SCOPED_TRACE(fmt::format("above {} refs {} order {}", above, nRefs, order));
                auto s = analysis_state(c, nRefs);
                solve_frame(*s, exact(V0), V0, true, order, E);
                const Eigen::MatrixXd D = s->interpolate_boundary_function_at_vertices(c.CV, c.CF, s->sol);
                EXPECT_LT((D - exact(c.CV)).cwiseAbs().maxCoeff(), 1e-12);
                // Inside the body too.
                const Eigen::MatrixXd all = s->interpolate_boundary_function_at_vertices(c.TV, c.CF, s->sol);
                EXPECT_LT((all - exact(c.TV)).cwiseAbs().maxCoeff(), 1e-12);
                Eigen::MatrixXd T, St, Mv;
                const Eigen::MatrixXi G = above ? reversed(c.CF) : c.CF;  // normal into the cage side
                s->interpolate_boundary_tensor_function(c.CV, G, s->sol, D, true, T, St, Mv);
                ASSERT_EQ(St.cols(), 9);
                const double sigma = E * g;  // sigma_zz, the only non-zero entry
                for (Eigen::Index f = 0; f < G.rows(); ++f) {
                    for (int k = 0; k < 9; ++k) EXPECT_NEAR(St(f, k), k == 8 ? sigma : 0.0, 1e-14) << "face " << f << " entry " << k;
                    const Eigen::RowVector3d a = c.CV.row(G(f, 0)), b = c.CV.row(G(f, 1)), cc = c.CV.row(G(f, 2));
                    const Eigen::RowVector3d n = (b - a).cross(cc - a).normalized();
                    EXPECT_LT((T.row(f) - Eigen::RowVector3d(0, 0, sigma * n.z())).norm(), 1e-14) << "face " << f;
                    EXPECT_NEAR(Mv(f, 0), std::abs(sigma), 1e-14);
                    // The cage side's normal points away from the cage: downwards above, upwards below.
                    EXPECT_LT(above ? n.z() : -n.z(), 0.0);
                }
            }
    }
}

// Both cages around a flat sheet moved by w along z: each side strains uniformly towards its cap.
TEST(AnalysisChain, BothCagesGiveEachSideItsOwnStressAndCountEveryContactFaceOnceAsInverted) {
    Eigen::MatrixXd S;
    Eigen::MatrixXi SF;
    marker_sheet(5, 2.5, false, S, SF);
    const int N = int(S.rows()), M = int(SF.rows());
    const double zHigh = 6.0, zLow = -4.0, w = 0.05, E = 3.0;
    Eigen::MatrixXd V = S;
    Eigen::MatrixXi F = SF;
    add_cage(S, SF, zHigh, V, F);
    add_cage(S, SF, zLow, V, F);
    const Contact c = contact_surface(V, F, N, M, 3.0, true, true);
    ASSERT_GT(c.CF.rows(), 0);
    EXPECT_EQ(c.inverted, c.CF.rows());
    EXPECT_LE(std::abs(c.sheetArea - c.contactArea), 1e-10);
    EXPECT_DOUBLE_EQ(c.zLow, zLow);
    EXPECT_DOUBLE_EQ(c.zHigh, zHigh);
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(N, 3);
    U.col(2).setConstant(w);
    for (int nRefs : {0, 1}) {
        SCOPED_TRACE(fmt::format("refs {}", nRefs));
        auto s = analysis_state(c, nRefs);
        solve_frame(*s, U, S, true, 1, E);
        const Eigen::MatrixXd D = s->interpolate_boundary_function_at_vertices(c.CV, c.CF, s->sol);
        EXPECT_LT((D.col(2).array() - w).abs().maxCoeff(), 1e-12);
        EXPECT_LT(D.leftCols(2).cwiseAbs().maxCoeff(), 1e-12);
        Eigen::MatrixXd Tb, Sb, Mb, Ta, Sa, Ma;
        s->interpolate_boundary_tensor_function(c.CV, c.CF, s->sol, D, true, Tb, Sb, Mb);
        s->interpolate_boundary_tensor_function(c.CV, reversed(c.CF), s->sol, D, true, Ta, Sa, Ma);
        const double sigmaBelow = E * w / (0.0 - zLow), sigmaAbove = -E * w / zHigh;
        for (Eigen::Index f = 0; f < c.CF.rows(); ++f) {
            EXPECT_NEAR(Sb(f, 8), sigmaBelow, 1e-12);
            EXPECT_NEAR(Sa(f, 8), sigmaAbove, 1e-12);
            EXPECT_LT((Tb.row(f) - Eigen::RowVector3d(0, 0, sigmaBelow)).norm(), 1e-12);  // normal +z
            EXPECT_LT((Ta.row(f) - Eigen::RowVector3d(0, 0, -sigmaAbove)).norm(), 1e-12);  // normal -z
            EXPECT_NEAR(Ma(f, 0), std::abs(sigmaAbove), 1e-12);
        }
    }
}

// The output files of one frame: the writer's fields in order (NaN where no triangle is left), the
// kit's volume and surface files; all read back by VTK. A neo-Hookean frame runs the same road.
TEST(AnalysisChain, FrameFilesReadBackThroughVTK) {
    Eigen::MatrixXd S;
    Eigen::MatrixXi SF;
    marker_sheet(5, 2.0, true, S, SF);
    const int N = int(S.rows()), M = int(SF.rows());
    Eigen::MatrixXd V = S;
    Eigen::MatrixXi F = SF;
    add_cage(S, SF, -6.0, V, F);
    const Contact c = contact_surface(V, F, N, M, 4.0, false, true);
    ASSERT_GT(c.CF.rows(), 0);
    Eigen::MatrixXd U = Eigen::MatrixXd::Zero(N, 3);
    for (int i = 0; i < N; ++i) U.row(i) << 0.02 * S(i, 1), -0.01 * S(i, 0), 0.03;
    for (bool linear : {true, false}) {
        SCOPED_TRACE(linear ? "linear" : "neo-Hookean");
        auto s = analysis_state(c, 0);
        solve_frame(*s, U, S, linear, 1, 1.0);
        EXPECT_TRUE(s->solution_frames.empty() || !linear);
        // Inner faces: those with no corner on the outer boundary loop.
        Eigen::VectorXi L;
        geometry::boundary_loop(c.CF, L);
        std::vector<char> onLoop(size_t(c.CV.rows()), 0);
        for (Eigen::Index k = 0; k < L.size(); ++k) onLoop[size_t(L(k))] = 1;
        std::vector<int> inner;
        for (Eigen::Index f = 0; f < c.CF.rows(); ++f)
            if (!onLoop[size_t(c.CF(f, 0))] && !onLoop[size_t(c.CF(f, 1))] && !onLoop[size_t(c.CF(f, 2))]) inner.push_back(int(f));
        ASSERT_FALSE(inner.empty());
        const Eigen::MatrixXi CFi = c.CF(inner, Eigen::all);
        const Eigen::MatrixXd D = s->interpolate_boundary_function_at_vertices(c.CV, CFi, s->sol);
        Eigen::MatrixXd T, St, Mv;
        s->interpolate_boundary_tensor_function(c.CV, CFi, s->sol, D, true, T, St, Mv);
        // Face-to-vertex averaging weighted by doubled areas.
        const Eigen::VectorXd a = geometry::doublearea(c.CV, CFi);
        Eigen::MatrixXd Th = Eigen::MatrixXd::Zero(c.CV.rows(), 3), Sh = Eigen::MatrixXd::Zero(c.CV.rows(), 9),
                        Mh = Eigen::MatrixXd::Zero(c.CV.rows(), 1);
        Eigen::VectorXd wsum = Eigen::VectorXd::Zero(c.CV.rows());
        for (Eigen::Index f = 0; f < CFi.rows(); ++f)
            for (int k = 0; k < 3; ++k) {
                const int v = CFi(f, k);
                Th.row(v) += a(f) * T.row(f);
                Sh.row(v) += a(f) * St.row(f);
                Mh.row(v) += a(f) * Mv.row(f);
                wsum(v) += a(f);
            }
        for (Eigen::Index v = 0; v < c.CV.rows(); ++v) {
            Th.row(v) /= wsum(v);
            Sh.row(v) /= wsum(v);
            Mh.row(v) /= wsum(v);
        }
        const std::string prefix = std::string("chain-") + (linear ? "linear" : "neo") + "-frame1";
        VTUWriter writer(true);
        writer.add_field("displacement", D);
        writer.add_field("traction_forces_below", Th);
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) writer.add_field(fmt::format("stress_below_{}{}", i, j), Sh.col(3 * i + j));
        writer.add_field("von_mises_below", Mh);
        ASSERT_TRUE(writer.write_mesh(prefix + ".vtu", c.CV, CFi));
        s->save_vtu(prefix + ".all.vtu", 0.0);
        s->save_surface(prefix + ".surf.vtu");

        const nlohmann::json r = testing::read_vtu(prefix + ".vtu");
        ASSERT_FALSE(r["error"].get<bool>());
        ASSERT_EQ(r["points"].size(), size_t(c.CV.rows()));
        ASSERT_EQ(r["cells"].size(), inner.size());
        const auto& pd = r["point_data"];
        ASSERT_EQ(pd.size(), 12u);
        EXPECT_EQ(pd[0]["name"], "displacement");
        EXPECT_EQ(pd[1]["name"], "traction_forces_below");
        EXPECT_EQ(pd[2]["name"], "stress_below_00");
        EXPECT_EQ(pd[3]["name"], "stress_below_01");
        EXPECT_EQ(pd[5]["name"], "stress_below_10");
        EXPECT_EQ(pd[10]["name"], "stress_below_22");
        EXPECT_EQ(pd[11]["name"], "von_mises_below");
        const std::vector<double> disp = testing::array_values(pd[0]), vm = testing::array_values(pd[11]),
                                  s01 = testing::array_values(pd[3]);
        for (Eigen::Index v = 0; v < c.CV.rows(); ++v) {
            for (int k = 0; k < 3; ++k) EXPECT_EQ(disp[size_t(3 * v + k)], D(v, k));
            if (wsum(v) > 0) {
                EXPECT_EQ(vm[size_t(v)], Mh(v, 0));
                EXPECT_EQ(s01[size_t(v)], Sh(v, 1));
            } else {
                EXPECT_TRUE(std::isnan(vm[size_t(v)])) << "vertex " << v << " belongs to no written triangle";
            }
        }
        for (const char* suffix : {".all.vtu", ".surf.vtu"}) {
            const nlohmann::json k = testing::read_vtu(prefix + suffix);
            EXPECT_FALSE(k["error"].get<bool>()) << suffix;
            EXPECT_GT(k["cells"].size(), 0u) << suffix;
            EXPECT_FALSE(testing::find_array(k["point_data"], "displacement").is_null()) << suffix;
        }
    }
}

}  // namespace
}  // namespace veltrim::fem
