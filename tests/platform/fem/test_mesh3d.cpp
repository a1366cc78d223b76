/*
 * Checks tetrahedral meshes built from a vertex matrix and a cell matrix: their face lists,
 * boundary ids, uniform refinement and the rejection of bad input. The meshes are mostly boxes of
 * cubes, so the expected counts and volumes follow by hand from the number of cubes.
 * expect_consistent_faces holds the winding, the face-to-cell links and the cell-to-face links
 * against each other, on a freshly built mesh and on a refined one. Refinement changes a mesh in
 * place, so counts wanted for comparison are read before it.
 */
#include "platform/fem/Mesh3D.h"
#include "tests/platform/fem/test_meshes.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <map>
#include <set>

namespace veltrim::fem {
namespace {

using testing::box_mesh;
using testing::TetMesh;

double total_volume(const Mesh3D& m) {
    double v = 0;
    for (int t = 0; t < m.n_cells(); ++t) v += m.cell_volume(t);
    return v;
}

// Every face once, its cells on the right sides, boundary faces wound outwards.
void expect_consistent_faces(const Mesh3D& m, const Eigen::RowVector3d& boxLo, const Eigen::RowVector3d& boxHi) {
    // The key is the sorted corner triple, so the same triangle counts as a repeat even when it is
    // listed with another winding or another first corner.
    std::set<std::array<int, 3>> seen;
    int boundary = 0;
    for (int f = 0; f < m.n_faces(); ++f) {
        std::array<int, 3> key = {m.faces()(f, 0), m.faces()(f, 1), m.faces()(f, 2)};
        std::sort(key.begin(), key.end());
        EXPECT_TRUE(seen.insert(key).second) << "face " << f << " listed twice";
        const Eigen::RowVector3d a = m.vertices().row(m.faces()(f, 0)), b = m.vertices().row(m.faces()(f, 1)),
                                 c = m.vertices().row(m.faces()(f, 2));
        // The normal is not normalised, because only the signs of its products are used below.
        const Eigen::RowVector3d n = (b - a).cross(c - a);
        for (int s = 0; s < 2; ++s) {
            // A negative entry means that there is no cell on this side, as on the outer side of a
            // boundary face.
            const int t = m.face_cells()(f, s);
            if (t < 0) continue;
            // Round trip: the stored local corner must lead from the cell back to this very face,
            // so the two tables cannot drift apart unnoticed.
            EXPECT_EQ(m.cell_faces()(t, m.face_cell_corners()(f, s)), f);
            const Eigen::RowVector3d centroid = m.vertices()(m.cells().row(t), Eigen::all).colwise().mean();
            const double side = n.dot(centroid - a);
            if (s == 0)
                EXPECT_LT(side, 0) << "face " << f << ": cell 0 must lie behind the normal";
            else
                EXPECT_GT(side, 0) << "face " << f << ": cell 1 must lie in front of the normal";
        }
        if (m.is_boundary_face(f)) {
            ++boundary;
            // On a box the outward normal is the axis of the plane the face lies in.
            const Eigen::RowVector3d mid = (a + b + c) / 3.0;
            // Find the box plane that holds the face. A face on the low z side gives axis 2 and
            // sign -1, so its normal must have a negative z component. If no plane matches, axis
            // stays -1 and the assertion leaves this helper.
            int axis = -1;
            double sign = 0;
            for (int d = 0; d < 3; ++d) {
                if (std::abs(mid(d) - boxLo(d)) < 1e-12) axis = d, sign = -1;
                if (std::abs(mid(d) - boxHi(d)) < 1e-12) axis = d, sign = 1;
            }
            ASSERT_GE(axis, 0) << "boundary face " << f << " not on the box surface";
            EXPECT_GT(sign * n(axis), 0) << "boundary face " << f << " not wound outwards";
        }
    }
    // Without a boundary face the winding checks above would never have run.
    EXPECT_GT(boundary, 0);
}

TEST(Mesh3D, HoldsTheMatricesAndListsEveryFaceOnce) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(2, 1, 1), Eigen::Vector3i(3, 2, 2));
    Mesh3D m;
    m.build_from_matrices(tm.V, tm.T);
    EXPECT_EQ(m.vertices(), tm.V);
    EXPECT_EQ(m.cells(), tm.T);
    // Each cube gives six tetrahedra and each square on the surface two triangles: nT = 72 and nb
    // = 4 * 16 = 64. Four faces per cell count interior faces twice and boundary faces once, so
    // adding nb and halving gives (288 + 64) / 2 = 176 faces.
    const int nT = 6 * 12, nb = 2 * 2 * (3 * 2 + 3 * 2 + 2 * 2);
    EXPECT_EQ(m.n_cells(), nT);
    EXPECT_EQ(m.n_faces(), (4 * nT + nb) / 2);
    int boundary = 0;
    for (int f = 0; f < m.n_faces(); ++f) boundary += m.is_boundary_face(f);
    EXPECT_EQ(boundary, nb);
    // Euler characteristic of a ball: V - E + F - T = 1.
    EXPECT_EQ(m.n_vertices() - m.n_edges() + m.n_faces() - m.n_cells(), 1);
    expect_consistent_faces(m, Eigen::RowVector3d(0, 0, 0), Eigen::RowVector3d(2, 1, 1));
    EXPECT_NEAR(total_volume(m), 2.0, 1e-12);
}

TEST(Mesh3D, BoundaryIdsFollowTheCallback) {
    const int n = 3;
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(n, n, n));
    Mesh3D m;
    m.build_from_matrices(tm.V, tm.T);
    int calls = 0, boundaryCalls = 0;
    // Filled in call order and later indexed by face, so the comparison below also requires the
    // callback to run in face order.
    std::vector<Eigen::RowVector3d> centres;
    m.compute_boundary_ids([&](const Eigen::RowVector3d& p, bool isBoundary) {
        ++calls;
        boundaryCalls += isBoundary;
        centres.push_back(p);
        if (isBoundary && std::abs(p(2)) < 1e-9) return 1;
        if (isBoundary && std::abs(p(2) - 1) < 1e-9) return 2;
        return 0;
    });
    EXPECT_EQ(calls, m.n_faces());
    // Six sides with 9 squares of two triangles each make 108 boundary calls for n = 3.
    EXPECT_EQ(boundaryCalls, 6 * 2 * n * n);
    std::map<int, int> count;
    for (int f = 0; f < m.n_faces(); ++f) {
        ++count[m.get_boundary_id(f)];
        EXPECT_TRUE((centres[size_t(f)] - m.face_barycenter(f)).norm() < 1e-15) << "callback got another point for face " << f;
        if (m.get_boundary_id(f) != 0) {
            EXPECT_TRUE(m.is_boundary_face(f));
            EXPECT_NEAR(m.face_barycenter(f)(2), m.get_boundary_id(f) == 1 ? 0.0 : 1.0, 1e-12);
        }
    }
    EXPECT_EQ(count[1], 2 * n * n);
    EXPECT_EQ(count[2], 2 * n * n);
    // Id 0 collects the interior faces and the four vertical sides: 378 - 36 = 342 faces.
    EXPECT_EQ(count[0], m.n_faces() - 4 * n * n);

    // Interior faces reach the callback too, with isBoundary false.
    m.compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) { return (!isBoundary && p(2) < 0.5) ? 7 : 0; });
    int sevens = 0;
    for (int f = 0; f < m.n_faces(); ++f)
        if (m.get_boundary_id(f) == 7) {
            ++sevens;
            EXPECT_FALSE(m.is_boundary_face(f));
        }
    EXPECT_GT(sevens, 0);
}

// Ids chosen by the centres of the built faces (as the traction analysis does with its contact
// faces) still reach every refined face that lies in such a face.
TEST(Mesh3D, RefinedFacesKeepTheIdsOfTheBuiltFacesTheyLieIn) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(2, 2, 2));
    Mesh3D m;
    m.build_from_matrices(tm.V, tm.T);
    std::vector<Eigen::RowVector3d> tagged;  // centres of the built faces in the plane z = 0.5
    int interior = 0, boundary = 0;
    for (int f = 0; f < m.n_faces(); ++f) {
        const Eigen::RowVector3d c = m.face_barycenter(f);
        bool inPlane = true;
        // Tests the corners and not the centre, so that only faces lying wholly in the plane are
        // taken.
        for (int j = 0; j < 3; ++j) inPlane = inPlane && std::abs(m.vertices()(m.faces()(f, j), 2) - 0.5) < 1e-12;
        if (inPlane || (m.is_boundary_face(f) && c(2) < 1e-12)) {
            tagged.push_back(c);
            (m.is_boundary_face(f) ? boundary : interior)++;
        }
    }
    // The plane z = 0.5 and the bottom each consist of 4 squares, which makes 8 triangles on each.
    ASSERT_EQ(interior, 8);
    ASSERT_EQ(boundary, 8);
    // Matches only within 1e-10 of the centre of a built face. The corner children of a split
    // triangle have other centres, so they can get id 2 only if the mesh passes the centre of the
    // built face they came from.
    auto callback = [&](const Eigen::RowVector3d& p, bool) {
        for (const auto& c : tagged)
            if ((p - c).squaredNorm() < 1e-20) return 2;
        return 0;
    };
    // The levels build on one another in the same mesh; level 0 checks the ids before any
    // refinement.
    for (int level = 0; level <= 2; ++level) {
        if (level > 0) m.refine_uniformly();
        m.compute_boundary_ids(callback);
        int twos = 0, twosOnBoundary = 0;
        for (int f = 0; f < m.n_faces(); ++f)
            if (m.get_boundary_id(f) == 2) {
                ++twos;
                twosOnBoundary += m.is_boundary_face(f);
                const int src = m.source_face(f);
                ASSERT_GE(src, 0);
                // The face lies in the plane of its built face.
                const double z = m.face_barycenter(f)(2);
                EXPECT_TRUE(std::abs(z - 0.5) < 1e-12 || std::abs(z) < 1e-12);
            }
        // Each refinement cuts a triangle into four, so the 16 tagged faces become 64 and then
        // 256, half of them on the boundary.
        const int per = level == 0 ? 1 : (level == 1 ? 4 : 16);
        EXPECT_EQ(twos, 16 * per) << "level " << level;
        EXPECT_EQ(twosOnBoundary, 8 * per) << "level " << level;
    }
}

TEST(Mesh3D, UniformRefinementSplitsEveryTetrahedronIntoEight) {
    TetMesh tm = box_mesh(Eigen::Vector3d(-1, 0, 0), Eigen::Vector3d(1, 1, 3), Eigen::Vector3i(3, 3, 3));
    testing::perturb_interior(tm, 0.2, 7);
    Mesh3D m;
    m.build_from_matrices(tm.V, tm.T);
    // Moving interior vertices leaves the box volume as it was, 2 * 1 * 3 = 6, up to rounding.
    const double vol = total_volume(m);
    const int nT = m.n_cells(), nV = m.n_vertices(), nE = m.n_edges();
    int nb = 0;
    for (int f = 0; f < m.n_faces(); ++f) nb += m.is_boundary_face(f);
    for (int level = 1; level <= 2; ++level) {
        m.refine_uniformly();
        double minVol = std::numeric_limits<double>::infinity();
        // The smallest volume is checked as well, since a correct sum alone would not reveal a
        // collapsed cell.
        for (int t = 0; t < m.n_cells(); ++t) minVol = std::min(minVol, m.cell_volume(t));
        EXPECT_GT(minVol, 0);
        EXPECT_NEAR(total_volume(m), vol, 1e-12 * vol);
        int nb2 = 0;
        for (int f = 0; f < m.n_faces(); ++f) nb2 += m.is_boundary_face(f);
        EXPECT_EQ(nb2, nb * (level == 1 ? 4 : 16));
    }
    EXPECT_EQ(m.n_cells(), 64 * nT);
    // The first refinement keeps the old vertices first and appends one midpoint per edge.
    Mesh3D once;
    // Starts again from the matrices because m has already been refined twice.
    once.build_from_matrices(tm.V, tm.T);
    once.refine_uniformly();
    // Here 64 vertices and 279 edges give 343, the 7 x 7 x 7 grid points of the halved cubes.
    EXPECT_EQ(once.n_vertices(), nV + nE);
    EXPECT_EQ(once.vertices().topRows(nV), tm.V);
    expect_consistent_faces(once, Eigen::RowVector3d(-1, 0, 0), Eigen::RowVector3d(1, 1, 3));
}

TEST(Mesh3D, RejectsBadMeshesWithAClearMessage) {
    const TetMesh good = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(1, 1, 1));
    // Each case pairs its input with a fragment that the error message must contain; what only
    // labels a failure.
    struct Case {
        const char* what;
        Eigen::MatrixXd V;
        Eigen::MatrixXi T;
        const char* message;
    };
    std::vector<Case> cases;
    // The matrices have the right column counts, so the missing rows are the only thing to
    // complain about.
    cases.push_back({"empty", Eigen::MatrixXd(0, 3), Eigen::MatrixXi(0, 4), "empty"});
    cases.push_back({"no tetrahedra", good.V, Eigen::MatrixXi(0, 4), "empty"});
    cases.push_back({"two columns", good.V.leftCols(2), good.T, "3 columns"});
    cases.push_back({"triangles", good.V, good.T.leftCols(3), "4 columns"});
    {
        Case c{"index out of range", good.V, good.T, "outside"};
        // One past the last vertex: the cube has indices 0 to 7, and this writes 8.
        c.T(2, 1) = int(good.V.rows());
        cases.push_back(c);
    }
    {
        Case c{"repeated corner", good.V, good.T, "repeats"};
        c.T(0, 1) = c.T(0, 0);
        cases.push_back(c);
    }
    {
        Case c{"inverted", good.V, good.T, "inverted"};
        // Swapping two corners changes the sign of the volume and nothing else.
        std::swap(c.T(3, 0), c.T(3, 1));
        cases.push_back(c);
    }
    {
        Case c{"flat", good.V, good.T, "degenerate"};
        // All vertices drop to z = 0, so the indices stay valid while every volume becomes zero.
        c.V.col(2).setZero();
        cases.push_back(c);
    }
    {
        Case c{"NaN", good.V, good.T, "NaN"};
        c.V(0, 0) = std::nan("");
        cases.push_back(c);
    }
    {
        // Two copies of the same tetrahedron: overlapping.
        Eigen::MatrixXi T(2, 4);
        // Each face has two cells, which is a legal count; the fault is that both lie on the same
        // side of it.
        T << 0, 1, 2, 3, 0, 1, 2, 3;
        Eigen::MatrixXd V(4, 3);
        V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1;
        cases.push_back({"overlapping", V, T, "overlap"});
    }
    {
        // Three tetrahedra on one face.
        Eigen::MatrixXd V(6, 3);
        V << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0.2, 0.2, 1, 0.3, 0.2, -1, 0.25, 0.25, 2;
        Eigen::MatrixXi T(3, 4);
        // Cells 0 and 2 stand above the face 0, 1, 2 and cell 1 hangs below it. Its corners are
        // listed as 0, 2, 1 to keep the volume positive, so only the sharing is wrong.
        T << 0, 1, 2, 3, 0, 2, 1, 4, 0, 1, 2, 5;
        cases.push_back({"non-manifold", V, T, "shared by 3"});
    }
    for (const Case& c : cases) {
        Mesh3D m;
        // Caught by hand rather than with EXPECT_THROW, because the message is checked too.
        try {
            m.build_from_matrices(c.V, c.T);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
    }
    // A rejected mesh leaves the previous one in place.
    Mesh3D m;
    m.build_from_matrices(good.V, good.T);
    Eigen::MatrixXi bad = good.T;
    std::swap(bad(0, 0), bad(0, 1));
    EXPECT_THROW(m.build_from_matrices(good.V, bad), std::invalid_argument);
    EXPECT_EQ(m.cells(), good.T);
    // Six tetrahedra and 12 boundary triangles: (24 + 12) / 2 = 18 faces, those of the accepted
    // mesh.
    EXPECT_EQ(m.n_faces(), 18);
}

}  // namespace
}  // namespace veltrim::fem
