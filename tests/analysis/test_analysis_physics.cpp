// compute_analysis end to end against known answers: the exact uniaxial-strain field of the slab
// between the sheet and its held cap, the measured displacement at every marker, and an
// independent P1 (and P2) solve of the same mesh and boundary values with FEniCS.
#include "tests/analysis/AnalysisScenario.h"
#include "tests/analysis/DolfinReference.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>

namespace veltrim {
namespace {

namespace fs = std::filesystem;
using test::AnalysisScenario;
using test::MakeMarkerSheet;
using test::Vtu;
using test::Dolfin;
using test::DolfinResult;
using test::WriteMarkers;

fs::path Folder(const std::string& name) {
    const fs::path dir = fs::absolute(name);
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

double MaxAbs(const Eigen::MatrixXd& m) { return m.size() ? m.cwiseAbs().maxCoeff() : 0.0; }

// With nu = 0, u = (0, 0, g (z - zCap)) is the exact solution of the slab between the sheet and a
// held cap: uniaxial stress E g along z, the vertical side walls carry no traction, and the sheet's
// values are affine in the marker positions, which the thin-plate interpolant reproduces.
TEST(AnalysisPhysics, UniaxialStrainIsExactForP1AndP2) {
    const auto sheet = MakeMarkerSheet(6, 5, 10.0, 25.0, 0.04, -0.03, 2.0);
    const double g = -0.02;
    struct Case {
        bool above;
        int order;
    };
    for (const Case c : {Case{false, 1}, Case{false, 2}, Case{true, 1}, Case{true, 2}}) {
        SCOPED_TRACE(std::string(c.above ? "above" : "below") + " P" + std::to_string(c.order));
        // The cap height in micrometres, from the cage the scenario builds.
        AnalysisScenario probe(sheet, c.above, !c.above, 1, [](int, const Eigen::MatrixXd& V) {
            return Eigen::MatrixXd::Zero(V.rows(), 3).eval();
        });
        const double resZ = 0.4;
        const double zCap = probe.positions[0](probe.Nverts, 2) * resZ;
        auto exact = [&](const Eigen::MatrixXd& X) {
            Eigen::MatrixXd u = Eigen::MatrixXd::Zero(X.rows(), 3);
            u.col(2) = g * (X.col(2).array() - zCap);
            return u;
        };
        AnalysisScenario sc(sheet, c.above, !c.above, 2, [&](int f, const Eigen::MatrixXd& V) {
            Eigen::MatrixXd U = Eigen::MatrixXd::Zero(V.rows(), 3);
            if (f == 1) U.col(2) = g * (V.col(2).array() * resZ - zCap) / resZ;  // voxels
            return U;
        });
        sc.resolutionX = 0.3;
        sc.resolutionY = 0.325;
        sc.resolutionZ = resZ;
        sc.nu = 0.0;
        sc.discr_order = c.order;
        sc.max_tet_vol = 15.0;
        const fs::path dir = Folder("uniaxial");
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sc.Run((dir / "u").string()));
        testing::internal::GetCapturedStdout();

        const Vtu all((dir / "u-frame1.all.vtu").string());
        const Eigen::MatrixXd D = all.field("displacement");
        const double scale = MaxAbs(exact(all.points));
        ASSERT_GT(scale, 0.01);
        EXPECT_LT(MaxAbs(D - exact(all.points)), 1e-6 * scale) << "displacement in the body";

        const Vtu wb((dir / "u-frame1.withBoundary.vtu").string());
        EXPECT_LT(MaxAbs(wb.field("displacement") - exact(wb.points)), 1e-6 * scale);
        // The sheet's upward unit normal (one plane).
        const Eigen::RowVector3d a = wb.points.row(wb.cells(0, 0)), b = wb.points.row(wb.cells(0, 1)),
                                 cc = wb.points.row(wb.cells(0, 2));
        const Eigen::RowVector3d n = (b - a).cross(cc - a).normalized();
        ASSERT_GT(n.z(), 0.99);
        const double sigma = sc.E / 1e6 * g;  // megapascals
        const std::string sfx = c.above ? "_above" : "_below";
        // Below: the normal of the sheet points up, out of the body; above: down, out of the body.
        const Eigen::RowVector3d t(0, 0, (c.above ? -1 : 1) * sigma * n.z());
        const Eigen::MatrixXd T = wb.field("traction_forces" + sfx);
        ASSERT_EQ(T.rows(), wb.points.rows());
        EXPECT_LT(MaxAbs(T.rowwise() - t), 1e-6 * std::abs(sigma));
        for (int i = 0; i < 3; ++i)
            for (int j = 0; j < 3; ++j) {
                const Eigen::MatrixXd s = wb.field("stress" + sfx + "_" + std::to_string(i) + std::to_string(j));
                EXPECT_LT(MaxAbs(s.array() - (i == 2 && j == 2 ? sigma : 0.0)), 1e-6 * std::abs(sigma)) << i << j;
            }
        EXPECT_LT(MaxAbs(wb.field("von_mises" + sfx).array() - std::abs(sigma)), 1e-6 * std::abs(sigma));
    }
}

// The measured displacement of frame f at every marker, in micrometres.
Eigen::MatrixXd MarkerDisplacementMicrometres(const AnalysisScenario& sc, int f) {
    Eigen::MatrixXd U = sc.positions[size_t(f)].topRows(sc.Nverts) - sc.sheet.V;
    U.col(0) *= sc.resolutionY;
    U.col(1) *= sc.resolutionX;
    U.col(2) *= sc.resolutionZ;
    return U;
}

// The thin-plate interpolation passes through its data: every marker of the contact surface keeps
// its own measured displacement, whatever the field.
TEST(AnalysisPhysics, MarkersCarryTheirOwnDisplacement) {
    const auto sheet = MakeMarkerSheet(6, 6, 9.0, 30.0, 0.02, 0.03, 2.5);
    auto move = [](int f, const Eigen::MatrixXd& V) {
        Eigen::MatrixXd U(V.rows(), 3);
        for (Eigen::Index i = 0; i < V.rows(); ++i)
            U.row(i) << 0.4 * f * std::sin(0.37 * i), -0.3 * f * std::cos(0.21 * i * i), 0.25 * f * std::sin(1.3 * i + 0.2);
        return U;
    };
    struct Case {
        bool above, below;
        int order;
    };
    for (const Case c : {Case{false, true, 2}, Case{true, true, 1}, Case{true, false, 1}}) {
        SCOPED_TRACE(std::to_string(c.above) + std::to_string(c.below) + " P" + std::to_string(c.order));
        AnalysisScenario sc(sheet, c.above, c.below, 3, move);
        sc.discr_order = c.order;
        const fs::path dir = Folder("markers");
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sc.Run((dir / "m").string(), 2, 2));
        testing::internal::GetCapturedStdout();
        const Eigen::MatrixXd V0 = sc.MarkersMicrometres();
        const Eigen::MatrixXd U = MarkerDisplacementMicrometres(sc, 2);
        // The contact surface, and the body, whose points are the mesh vertices.
        for (const char* file : {"m-frame2.withBoundary.vtu", "m-frame2.all.vtu"}) {
            SCOPED_TRACE(file);
            const Vtu v((dir / file).string());
            const Eigen::MatrixXd D = v.field("displacement");
            int found = 0;
            for (Eigen::Index i = 0; i < V0.rows(); ++i)
                for (Eigen::Index p = 0; p < v.points.rows(); ++p)
                    if ((v.points.row(p) - V0.row(i)).norm() < 1e-12) {
                        ++found;
                        EXPECT_LT((D.row(p) - U.row(i)).norm(), 1e-9) << "marker " << i;
                    }
            EXPECT_EQ(found, sc.Nverts) << "every marker is a vertex, once";
        }
    }
}

// The body's solution against FEniCS on the same tetrahedra with the same prescribed values,
// compared at the mesh vertices (the points of the body file, for P2 too).
TEST(AnalysisPhysics, BodyAgreesWithAnIndependentFEniCSSolve) {
    const auto sheet = MakeMarkerSheet(6, 5, 9.0, 30.0, 0.03, -0.02, 2.0);
    auto move = [](int f, const Eigen::MatrixXd& V) {
        Eigen::MatrixXd U(V.rows(), 3);
        for (Eigen::Index i = 0; i < V.rows(); ++i)
            U.row(i) << 0.3 * f * std::sin(0.11 * V(i, 1)), 0.2 * f * std::cos(0.13 * V(i, 0)),
                0.15 * f * std::sin(0.07 * (V(i, 0) + V(i, 1)));
        return U;
    };
    for (int order : {1, 2}) {
        SCOPED_TRACE("P" + std::to_string(order));
        AnalysisScenario sc(sheet, false, true, 2, move);
        sc.nu = 0.3;
        sc.discr_order = order;
        sc.max_tet_vol = 2.0;  // small enough for points inside the body, off the kept surface
        const fs::path dir = Folder("fenics");
        AnalysisReport report;
        testing::internal::CaptureStdout();
        ASSERT_TRUE(sc.Run((dir / "d").string(), -1, -1, false, &report));
        testing::internal::GetCapturedStdout();
        // The body file is the analysis mesh: its vertices and tetrahedra.
        const Vtu all((dir / "d-frame1.all.vtu").string());
        EXPECT_FALSE(all.error());
        ASSERT_EQ(all.points.rows(), report.meshVertices);
        ASSERT_EQ(all.cells.rows(), report.tetrahedra);
        for (int t : all.types) ASSERT_EQ(t, 10);
        ASSERT_EQ(all.cells.cols(), 4);
        EXPECT_EQ(all.cells.minCoeff(), 0);
        EXPECT_EQ(all.cells.maxCoeff(), report.meshVertices - 1) << "every vertex in a tetrahedron";
        const Eigen::MatrixXd stress = all.field("stress", true), vm = all.field("von_mises", true);
        EXPECT_EQ(stress.rows(), report.tetrahedra);
        EXPECT_EQ(vm.rows(), report.tetrahedra);
        EXPECT_FALSE(stress.hasNaN());
        // The contact vertices carry there the solution the contact file holds.
        const Vtu wb((dir / "d-frame1.withBoundary.vtu").string());
        const Eigen::MatrixXd D = all.field("displacement"), Dc = wb.field("displacement");
        int matched = 0;
        for (Eigen::Index c = 0; c < wb.points.rows(); ++c)
            for (Eigen::Index p = 0; p < all.points.rows(); ++p)
                if (all.points.row(p) == wb.points.row(c)) {
                    ++matched;
                    EXPECT_LT((D.row(p) - Dc.row(c)).norm(), 1e-12 * (1 + Dc.row(c).norm())) << "contact vertex " << c;
                }
        EXPECT_EQ(matched, wb.points.rows());

        const std::string markers = (dir / "markers.txt").string();
        WriteMarkers(markers, sc.MarkersMicrometres(), MarkerDisplacementMicrometres(sc, 1));
        const DolfinResult r = Dolfin((dir / "d-frame1.all.vtu").string(), (dir / "d-frame1.withBoundary.vtu").string(),
                                      order, sc.E / 1e6, sc.nu, markers);
        ASSERT_TRUE(r.ok) << r.text;
        const auto& j = r.json;
        EXPECT_EQ(j["compared_dofs"].get<int>(), 3 * report.meshVertices) << j.dump();
        EXPECT_GT(j["compared_free_dofs"].get<int>(), 0) << j.dump();
        if (order == 2) {
            EXPECT_GT(j["sheet_edge_dofs"].get<int>(), 0) << j.dump();
        }
        EXPECT_GT(j["free_dofs"].get<int>(), 0) << j.dump();
        EXPECT_GT(j["sheet_faces"].get<int>(), 0) << j.dump();
        EXPECT_GT(j["cap_faces"].get<int>(), 0) << j.dump();
        EXPECT_GT(j["max_abs"].get<double>(), 0.05);
        std::printf("FEniCS P%d: %s\n", order, j.dump().c_str());
        EXPECT_LT(j["max_diff"].get<double>(), 1e-6 * j["max_abs"].get<double>()) << j.dump();
    }
}

}  // namespace
}  // namespace veltrim
