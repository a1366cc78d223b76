/*
 * Tests the finite element solver against closed-form elasticity solutions and checks which inputs
 * and call orders it refuses. A typical test builds a box mesh, makes a State, gives the faces
 * ids, calls init with a frame, adds conditions for those ids to the problem and solves; it then
 * samples displacement, stress and traction at points or small triangles. The order matters: the
 * conditions go into the problem that init sets up, and they refer to ids computed on the loaded
 * mesh.
 */
#include "platform/fem/RBFInterpolation.h"
#include "platform/fem/State.h"
#include "tests/platform/fem/fem_test_support.h"
#include "tests/platform/fem/random_points.h"

#include <Eigen/Geometry>
#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <random>
#include <set>

namespace veltrim::fem {
namespace {

using testing::box_mesh;
using testing::frame;
using testing::make_state;
using testing::solve;
using testing::TetMesh;

using testing::random_points;

// Small triangles (3 points each) centred at the given points, wound so their normal is normal.
void triangles_at(const Eigen::MatrixXd& C, double size, const Eigen::RowVector3d& normal, Eigen::MatrixXd& P,
                  Eigen::MatrixXi& F) {
    // The three corners sum to zero, so the centroid of each triangle is exactly its row of C.
    // Their edge cross product is 2.4 size^2 n, which gives the winding the wanted normal. No
    // corner is farther than size from the centre, so callers can keep the triangles inside the
    // mesh by choosing centres at least size away from its boundary.
    const Eigen::Vector3d n = normal.transpose().normalized();
    const Eigen::Vector3d t1 = n.unitOrthogonal(), t2 = n.cross(t1);  // (t1, t2, n) right-handed
    const Eigen::RowVector3d corners[3] = {size * t1.transpose(), size * (-0.5 * t1 + 0.8 * t2).transpose(),
                                           size * (-0.5 * t1 - 0.8 * t2).transpose()};
    P.resize(3 * C.rows(), 3);
    F.resize(C.rows(), 3);
    for (Eigen::Index i = 0; i < C.rows(); ++i) {
        for (int k = 0; k < 3; ++k) P.row(3 * i + k) = C.row(i) + corners[k];
        // Triangles share no vertices: triangle 2 uses the rows 6, 7 and 8 of P.
        F.row(i) << int(3 * i), int(3 * i + 1), int(3 * i + 2);
    }
}

Eigen::Matrix3d linear_stress(const LameParameters& l, const Eigen::Matrix3d& H) {
    // H is the displacement gradient. Its antisymmetric part, a small rotation, drops out here and
    // gives no stress.
    const Eigen::Matrix3d eps = 0.5 * (H + H.transpose());
    return l.lambda * eps.trace() * Eigen::Matrix3d::Identity() + 2 * l.mu * eps;
}

Eigen::Matrix3d stress_of_row(const Eigen::MatrixXd& S, Eigen::Index r) {
    Eigen::Matrix3d s;
    // A row holds the tensor row by row, entry (i, j) in column 3 i + j. The tests that read
    // columns directly rely on this: 2 is xz, 6 is zx and 8 is zz.
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) s(i, j) = S(r, 3 * i + j);
    return s;
}

// The tests that use this callback attach their conditions to id 2; interior faces get 0 and stay
// free.
int tag_all_boundary(const Eigen::RowVector3d&, bool isBoundary) { return isBoundary ? 2 : 0; }

// Patch test: an affine displacement on the whole boundary of an irregular mesh is reproduced
// inside, with the constant stress of linear elasticity.
TEST(LinearElasticity, PatchTestReproducesAffineFieldsExactly) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(2, 1, 1.5), Eigen::Vector3i(4, 3, 3));
    // Moving the interior nodes makes the cells irregular, so an error in the element gradients
    // cannot cancel by symmetry. The box faces stay flat, and the sampling ranges below remain
    // inside the mesh.
    testing::perturb_interior(tm, 0.3, 42);
    Eigen::Matrix3d A;
    A << 0.01, -0.02, 0.005, 0.015, -0.01, 0.02, -0.005, 0.01, 0.03;
    const Eigen::RowVector3d b(0.1, -0.05, 0.2);
    // Points are rows, so X * A^T holds (A x)^T in each row. The displacement gradient is
    // therefore A itself, which is what linear_stress receives below.
    auto exact = [&](const Eigen::MatrixXd& X) -> Eigen::MatrixXd { return (X * A.transpose()).rowwise() + b; };
    for (int order : {1, 2}) {
        auto s = make_state(tm);
        s->mesh->compute_boundary_ids(tag_all_boundary);
        s->init(frame("LinearElasticity", order, 2.5, 0.3));
        const Eigen::MatrixXd data = random_points(25, {0, 0, 0}, {2, 1, 1.5}, 5);
        // The condition is given as samples at 25 scattered points, not at the nodes. The
        // tolerance of 1e-10 thus also requires the thin-plate interpolant to reproduce affine
        // data.
        s->problem->add_function(2, exact(data), data, "thin-plate", 10.0, -1, {true, true, true}, false);
        solve(*s);

        // The interior nodes move exactly by the affine map.
        const Eigen::MatrixXd& X = s->node_positions();
        // The solution vector holds x, y, z of node 0, then of node 1 and so on, in the order of
        // node_positions. A column-major map would mix the components.
        const Eigen::MatrixXd U = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>(
            s->sol.data(), s->n_bases(), 3);
        EXPECT_LT((U - exact(X)).cwiseAbs().maxCoeff(), 1e-10) << "P" << order;
        const Eigen::MatrixXd inside = random_points(200, {0.01, 0.01, 0.01}, {1.99, 0.99, 1.49}, 6);
        const Eigen::MatrixXd none(0, 3);
        EXPECT_LT((s->interpolate_boundary_function_at_vertices(inside, Eigen::MatrixXi(0, 3), s->sol) - exact(inside))
                      .cwiseAbs()
                      .maxCoeff(),
                  1e-10)
            << "P" << order;

        // Constant stress everywhere; traction = stress n.
        const Eigen::Matrix3d sigma = linear_stress(s->lame(), A);
        Eigen::MatrixXd P;
        Eigen::MatrixXi F;
        // The oblique normal brings every column of sigma into the traction, so a transposed or
        // misplaced entry shows up. The centres keep 0.2 from the box faces while the triangles
        // reach at most 0.05.
        triangles_at(random_points(30, {0.2, 0.2, 0.2}, {1.8, 0.8, 1.3}, 7), 0.05, Eigen::RowVector3d(1, 2, -1), P, F);
        Eigen::MatrixXd T, S, M;
        s->interpolate_boundary_tensor_function(P, F, s->sol, none, true, T, S, M);
        ASSERT_EQ(S.rows(), 30);
        const Eigen::RowVector3d n = Eigen::RowVector3d(1, 2, -1).normalized();
        for (Eigen::Index g = 0; g < 30; ++g) {
            // The tolerances scale with the stress, so they keep their meaning if the material or
            // A is changed.
            EXPECT_LT((stress_of_row(S, g) - sigma).cwiseAbs().maxCoeff(), 1e-10 * sigma.cwiseAbs().maxCoeff()) << "P" << order;
            EXPECT_LT((T.row(g) - (sigma * n.transpose()).transpose()).norm(), 1e-10 * sigma.norm());
            EXPECT_NEAR(M(g, 0), von_mises(sigma), 1e-10 * sigma.norm());
        }
    }
}

// A layer of thickness h clamped at the bottom and moved sideways by u at the top: away from the
// edges the shear stress is G u / h.
TEST(LinearElasticity, SimpleShearOfAThinLayer) {
    const double L = 10, h = 1, u = 0.02, E = 3.0, nu = 0.35;
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(L, L, h), Eigen::Vector3i(20, 20, 2));
    auto s = make_state(tm);
    // The side faces get id 0 and no condition, so they are free of traction. This disturbs the
    // shear near the edges, which is why the samples below come from the middle of the layer.
    s->mesh->compute_boundary_ids([&](const Eigen::RowVector3d& p, bool isBoundary) {
        if (isBoundary && std::abs(p(2)) < 1e-9) return 1;
        if (isBoundary && std::abs(p(2) - h) < 1e-9) return 2;
        return 0;
    });
    s->init(frame("LinearElasticity", 2, E, nu));
    s->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
    s->problem->add_constant(2, Eigen::RowVector3d(u, 0, 0), {true, true, true}, false);
    solve(*s);
    // With these values G = 3 / 2.7 = 1.111, so the expected shear stress is 1.111 * 0.02 / 1 =
    // 0.0222. The 2 % tolerance allows for the influence of the free sides, since the formula is
    // exact only for an endless layer.
    const double G = E / (2 * (1 + nu));
    // Horizontal faces in the middle region, normal +z: traction x = sigma_xz.
    Eigen::MatrixXd C = random_points(20, {3.5, 3.5, 0.2}, {6.5, 6.5, 0.8}, 3);
    Eigen::MatrixXd P, T, S, M;
    Eigen::MatrixXi F;
    triangles_at(C, 0.05, Eigen::RowVector3d(0, 0, 1), P, F);
    s->interpolate_boundary_tensor_function(P, F, s->sol, Eigen::MatrixXd(), true, T, S, M);
    for (Eigen::Index g = 0; g < C.rows(); ++g) {
        EXPECT_NEAR(T(g, 0), G * u / h, 0.02 * G * u / h);
        // Both off-diagonal columns are checked, so a stress written without its symmetric partner
        // fails.
        EXPECT_NEAR(S(g, 2), G * u / h, 0.02 * G * u / h);  // sigma_xz
        EXPECT_NEAR(S(g, 6), G * u / h, 0.02 * G * u / h);  // sigma_zx
    }
}

// Uniaxial strain with rollers on the sides: sigma_zz = (lambda + 2 mu) eps, sigma_xx = lambda eps.
TEST(LinearElasticity, UniaxialStrainWithRollers) {
    const double eps = -0.004, H = 2.0;
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, H), Eigen::Vector3i(2, 2, 4));
    testing::perturb_interior(tm, 0.25, 9);
    for (int order : {1, 2}) {
        auto s = make_state(tm);
        // The ids are 3 for the two x sides, 4 for the two y sides, 5 for the bottom and 6 for
        // what is left of the boundary, the top.
        s->mesh->compute_boundary_ids([&](const Eigen::RowVector3d& p, bool isBoundary) {
            if (!isBoundary) return 0;
            if (std::abs(p(0)) < 1e-9 || std::abs(p(0) - 1) < 1e-9) return 3;
            if (std::abs(p(1)) < 1e-9 || std::abs(p(1) - 1) < 1e-9) return 4;
            if (std::abs(p(2)) < 1e-9) return 5;
            return 6;
        });
        s->init(frame("LinearElasticity", order, 1.5, 0.28));
        // Each roller fixes just the component normal to its face. A node on an edge between faces
        // takes its components from different ids, so the order of these calls does not matter:
        // ids 5 and 6 both set z, but they share no node.
        s->problem->add_constant(3, Eigen::RowVector3d(0, 0, 0), {true, false, false}, false);
        s->problem->add_constant(4, Eigen::RowVector3d(0, 0, 0), {false, true, false}, false);
        s->problem->add_constant(5, Eigen::RowVector3d(0, 0, 0), {false, false, true}, false);
        // The top moves by eps * H = -0.008, so the strain over the height of 2 is -0.004.
        s->problem->add_constant(6, Eigen::RowVector3d(0, 0, eps * H), {false, false, true}, false);
        solve(*s);
        const LameParameters l = s->lame();
        Eigen::MatrixXd P, T, S, M;
        Eigen::MatrixXi F;
        triangles_at(random_points(10, {0.1, 0.1, 0.1}, {0.9, 0.9, 1.9}, 4), 0.05, Eigen::RowVector3d(0, 0, 1), P, F);
        s->interpolate_boundary_tensor_function(P, F, s->sol, Eigen::MatrixXd(), false, T, S, M);
        // For E = 1.5 and nu = 0.28, lambda is about 0.7457 and mu about 0.5859, so szz is about
        // -0.00767 and sxx about -0.00298. The sides are under pressure although they do not move.
        const double szz = (l.lambda + 2 * l.mu) * eps, sxx = l.lambda * eps;
        for (Eigen::Index g = 0; g < 10; ++g) {
            EXPECT_NEAR(S(g, 8), szz, 1e-8 * std::abs(szz)) << "P" << order;
            EXPECT_NEAR(S(g, 0), sxx, 1e-8 * std::abs(szz));
            EXPECT_NEAR(S(g, 4), sxx, 1e-8 * std::abs(szz));
            // The expected value is 0, so a relative tolerance needs another scale; szz serves for
            // all the components.
            EXPECT_NEAR(S(g, 1), 0, 1e-8 * std::abs(szz));
            EXPECT_NEAR(T(g, 2), szz, 1e-8 * std::abs(szz));
        }
    }
}

// u = grad phi with phi = exp(sqrt 2 x) sin y sin z (harmonic): div u = 0 and Laplacian u = 0, so u
// solves Navier's equation without body force for every lambda, mu.
Eigen::MatrixXd harmonic_field(const Eigen::MatrixXd& X) {
    // With the factor sqrt 2 the second derivatives of phi add up to (2 - 1 - 1) phi = 0. Any
    // other factor would need a body force, and the convergence test would then compare against a
    // field that is not the solution.
    const double a = std::sqrt(2.0);
    Eigen::MatrixXd U(X.rows(), 3);
    for (Eigen::Index i = 0; i < X.rows(); ++i) {
        const double e = std::exp(a * X(i, 0)), sy = std::sin(X(i, 1)), cy = std::cos(X(i, 1)), sz = std::sin(X(i, 2)),
                     cz = std::cos(X(i, 2));
        U.row(i) << a * e * sy * sz, e * cy * sz, e * sy * cz;
    }
    // The problem is linear, so the scale leaves the error ratios unchanged.
    return 0.01 * U;
}

// Boundary nodes (vertices, and for P2 edge midpoints) of the loaded mesh.
Eigen::MatrixXd boundary_nodes(const Mesh3D& m, int order) {
    std::set<int> verts;
    std::set<std::pair<int, int>> edges;
    for (int f = 0; f < m.n_faces(); ++f) {
        if (!m.is_boundary_face(f)) continue;
        for (int j = 0; j < 3; ++j) {
            const int a = m.faces()(f, j), b = m.faces()(f, (j + 1) % 3);
            verts.insert(a);
            // Two boundary triangles meet in each edge and run through it in opposite directions.
            // Sorting the ends makes the set keep it once; a doubled midpoint would give the
            // interpolant two equal centres and a singular system.
            edges.insert({std::min(a, b), std::max(a, b)});
        }
    }
    // The size must match the two loops below: for order 1 the midpoints are left out of both.
    Eigen::MatrixXd P(Eigen::Index(verts.size() + (order == 2 ? edges.size() : 0)), 3);
    Eigen::Index k = 0;
    for (int v : verts) P.row(k++) = m.vertices().row(v);
    if (order == 2)
        for (const auto& e : edges) P.row(k++) = 0.5 * (m.vertices().row(e.first) + m.vertices().row(e.second));
    return P;
}

double rms_error(int order, int nRefs, const TetMesh& base) {
    auto s = make_state(base, nRefs);
    s->mesh->compute_boundary_ids(tag_all_boundary);
    s->init(frame("LinearElasticity", order, 10.0, 0.3));
    // The nodes come from the State's mesh, which is already refined nRefs times, not from base.
    // The interpolant then passes through the exact values at the very nodes where the condition
    // is applied, so what remains is the error of the discretisation.
    const Eigen::MatrixXd B = boundary_nodes(*s->mesh, order);
    s->problem->add_function(2, harmonic_field(B), B, "thin-plate", 10.0, -1, {true, true, true}, false);
    solve(*s);
    // The same 3000 points serve every order and refinement, so the ratio of two errors reflects
    // the mesh and not the sample.
    const Eigen::MatrixXd X = random_points(3000, {0, 0, 0}, {1, 1, 1}, 77);
    const Eigen::MatrixXd e = s->interpolate_boundary_function_at_vertices(X, Eigen::MatrixXi(0, 3), s->sol) - harmonic_field(X);
    return std::sqrt(e.rowwise().squaredNorm().mean());
}

TEST(LinearElasticity, ConvergesAtTheRatesOfP1AndP2) {
    const TetMesh base = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(2, 2, 2));
    struct Case {
        int order, firstRef, lastRef;
        double minRatio, maxRatio;
    };
    // Each refinement halves the element size. The displacement error falls like h^2 for P1 and
    // h^3 for P2, so the ideal ratios are 4 and 8, and the bounds leave room around them. P1
    // starts one refinement later and ends at 16 cells per side, P2 at 8.
    for (const Case& c : {Case{1, 1, 3, 3.3, 5.0}, Case{2, 0, 2, 6.5, 10.0}}) {
        std::vector<double> err;
        for (int r = c.firstRef; r <= c.lastRef; ++r) err.push_back(rms_error(c.order, r, base));
        for (double e : err) std::printf("P%d error %.3e\n", c.order, e);
        // Three refinement levels give two ratios; the first error has no predecessor.
        for (size_t k = 1; k < err.size(); ++k) {
            const double ratio = err[k - 1] / err[k];
            EXPECT_GT(ratio, c.minRatio) << "P" << c.order << " refinement " << k << " errors " << err[k - 1] << " " << err[k];
            EXPECT_LT(ratio, c.maxRatio) << "P" << c.order << " refinement " << k;
        }
    }
}

// The stress of a face comes from the tetrahedron behind its normal; reversing the winding takes
// the other side and flips the traction.
TEST(LinearElasticity, TractionIsStressTimesTheNormalOfTheWinding) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(3, 3, 3));
    testing::perturb_interior(tm, 0.25, 5);
    auto s = make_state(tm);
    s->mesh->compute_boundary_ids(tag_all_boundary);
    s->init(frame("LinearElasticity", 1, 10.0, 0.3));
    const Eigen::MatrixXd B = boundary_nodes(*s->mesh, 1);
    s->problem->add_function(2, harmonic_field(B), B, "thin-plate", 10.0, -1, {true, true, true}, false);
    solve(*s);
    const Mesh3D& m = *s->mesh;
    // Some interior mesh faces; the P1 stress differs between their two tetrahedra.
    std::vector<int> faces;
    // The stride of 7 spreads the chosen faces over the mesh, and the limit of 40 bounds the work.
    // Boundary faces are skipped because the test needs a tetrahedron on both sides.
    for (int f = 0; f < m.n_faces() && faces.size() < 40; f += 7)
        if (!m.is_boundary_face(f)) faces.push_back(f);
    const Eigen::Index n = Eigen::Index(faces.size());
    Eigen::MatrixXd P = m.vertices();
    Eigen::MatrixXi G(n, 3), Gr(n, 3);
    for (Eigen::Index i = 0; i < n; ++i) {
        G.row(i) = m.faces().row(faces[size_t(i)]);
        // Swapping two corners keeps the triangle and reverses its normal, so G and Gr describe
        // the same faces seen from opposite sides.
        Gr.row(i) << G(i, 1), G(i, 0), G(i, 2);
    }
    const Eigen::MatrixXd D = s->interpolate_boundary_function_at_vertices(P, G, s->sol);
    Eigen::MatrixXd T, S, M, Tr, Sr, Mr;
    s->interpolate_boundary_tensor_function(P, G, s->sol, D, true, T, S, M);
    s->interpolate_boundary_tensor_function(P, Gr, s->sol, D, true, Tr, Sr, Mr);
    // The stress inside each cell, sampled by a small face at its centroid.
    auto cell_stress = [&](int t) {
        // The centroid lies well inside the tetrahedron and the face is only 1e-3 wide, so there
        // is no doubt which cell is sampled. The P1 stress is constant in a cell, which makes this
        // one sample valid for the whole cell.
        const Eigen::MatrixXd c = m.vertices()(m.cells().row(t), Eigen::all).colwise().mean();
        Eigen::MatrixXd Pc, Tc, Sc, Mc;
        Eigen::MatrixXi Fc;
        triangles_at(c, 1e-3, Eigen::RowVector3d(0, 0, 1), Pc, Fc);
        s->interpolate_boundary_tensor_function(Pc, Fc, s->sol, Eigen::MatrixXd(), false, Tc, Sc, Mc);
        return stress_of_row(Sc, 0);
    };
    int differing = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const int f = faces[size_t(i)];
        const Eigen::RowVector3d a = P.row(G(i, 0)), b = P.row(G(i, 1)), c = P.row(G(i, 2));
        const Eigen::RowVector3d nrm = (b - a).cross(c - a).normalized();
        // Column 0 of face_cells is the cell behind the normal of the stored winding and column 1
        // the one in front. G keeps the stored winding, so S must match the first and Sr the
        // second.
        const Eigen::Matrix3d back = cell_stress(m.face_cells()(f, 0)), front = cell_stress(m.face_cells()(f, 1));
        EXPECT_LT((stress_of_row(S, i) - back).norm(), 1e-12 * back.norm());
        EXPECT_LT((stress_of_row(Sr, i) - front).norm(), 1e-12 * front.norm());
        EXPECT_LT((T.row(i) - (back * nrm.transpose()).transpose()).norm(), 1e-12 * back.norm());
        // The reversed face has the normal -nrm, so its traction is -(front nrm). That is why the
        // two terms are added here and subtracted in the line before.
        EXPECT_LT((Tr.row(i) + (front * nrm.transpose()).transpose()).norm(), 1e-12 * front.norm());
        // If both sides had the same stress, the checks above would pass whichever cell was used.
        // Counting the faces where they differ shows that the test can tell the sides apart.
        differing += (back - front).norm() > 1e-6 * back.norm();
    }
    EXPECT_GT(differing, n / 2) << "the two sides should differ for a P1 field that is not affine";

    // A boundary face wound inwards has no tetrahedron behind its normal.
    int bf = 0;
    while (!m.is_boundary_face(bf)) ++bf;
    Eigen::MatrixXi inward(1, 3);
    inward << m.faces()(bf, 1), m.faces()(bf, 0), m.faces()(bf, 2);
    EXPECT_THROW(s->interpolate_boundary_tensor_function(P, inward, s->sol, D, true, T, S, M), std::invalid_argument);
    Eigen::MatrixXd outside(1, 3);
    // The point lies 0.2 above the unit box and in no tetrahedron; it must be refused, not
    // extrapolated.
    outside << 0.5, 0.5, 1.2;
    EXPECT_THROW(s->interpolate_boundary_function_at_vertices(outside, Eigen::MatrixXi(0, 3), s->sol), std::invalid_argument);
}

// Nodes shared by faces of two ids: the later condition wins unless the earlier one is final.
TEST(LinearElasticity, LaterConditionsOverrideUnlessFinal) {
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(2, 2, 2));
    for (bool firstFinal : {false, true}) {
        auto s = make_state(tm);
        // The bottom, id 1, and the side x = 0, id 2, meet in the edge x = z = 0, whose nodes
        // receive both conditions.
        s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
            if (isBoundary && std::abs(p(2)) < 1e-9) return 1;
            if (isBoundary && std::abs(p(0)) < 1e-9) return 2;
            return 0;
        });
        s->init(frame("LinearElasticity", 1, 1.0, 0.3));
        s->problem->add_constant(1, Eigen::RowVector3d(0.01, 0, 0), {true, true, true}, firstFinal);
        s->problem->add_constant(2, Eigen::RowVector3d(0.02, 0, 0), {true, true, true}, false);
        solve(*s);
        Eigen::MatrixXd corner(1, 3);
        // With two cells per side the point (0, 0.5, 0) is a mesh vertex, so the value read back
        // is the prescribed one and the tolerance can be 1e-14.
        corner << 0, 0.5, 0;  // on the edge shared by both faces
        const Eigen::MatrixXd d = s->interpolate_boundary_function_at_vertices(corner, Eigen::MatrixXi(0, 3), s->sol);
        EXPECT_NEAR(d(0, 0), firstFinal ? 0.01 : 0.02, 1e-14);
    }
}

// The road of the traction analysis: one State, the mesh loaded (and refined) once, ids from the
// centres of built faces (an interior sheet) and from cap planes, then init and solve per frame.
TEST(State, FramesOnOneMeshLikeTheAnalysis) {
    const double L = 10;
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(L, L, L), Eigen::Vector3i(4, 4, 4));
    Mesh3D built;
    // This separate mesh comes from the same matrices as the State's mesh and serves to find the
    // sheet's face centres before any refinement.
    built.build_from_matrices(tm.V, tm.T);
    std::vector<Eigen::RowVector3d> sheet;  // centres of the built faces in the plane z = L / 2
    for (int f = 0; f < built.n_faces(); ++f) {
        bool in = true;
        for (int j = 0; j < 3; ++j) in = in && std::abs(built.vertices()(built.faces()(f, j), 2) - L / 2) < 1e-12;
        if (in) sheet.push_back(built.face_barycenter(f));
    }
    // The plane holds 4 x 4 squares, each cut into two triangles: 32 faces.
    ASSERT_EQ(sheet.size(), 32u);
    auto callback = [&](const Eigen::RowVector3d& p, bool isBoundary) {
        double d = 1e300;
        for (const auto& c : sheet) d = std::min(d, (p - c).squaredNorm());
        // The distance is squared, so 0.01 means within 0.1 of a centre. The corner pieces of a
        // refined face have their centres farther away than that, so the sheet moves as a whole
        // only if split faces carry the id of the face they came from. The isBoundary flag is not
        // asked, since the sheet lies inside the box.
        if (d < 0.01) return 2;
        if (isBoundary && (std::abs(p(2)) < 0.01 || std::abs(p(2) - L) < 0.01)) return 1;
        return 0;
    };
    // Equal lower and upper z bounds put all the markers in the plane z = 5, so the interpolant
    // has to cope with coplanar centres.
    const Eigen::MatrixXd markers = random_points(30, {0, 0, L / 2}, {L, L, L / 2}, 12);
    auto marker_disp = [&](double scale) -> Eigen::MatrixXd {
        Eigen::MatrixXd U(markers.rows(), 3);
        for (Eigen::Index i = 0; i < markers.rows(); ++i)
            U.row(i) << 0.01 * markers(i, 1), -0.02 * markers(i, 0) + 0.1, 0.005 * (markers(i, 0) + markers(i, 1));
        return scale * U;
    };
    Eigen::MatrixXd probe = random_points(15, {0, 0, L / 2}, {L, L, L / 2}, 13);  // on the sheet
    Eigen::MatrixXd inside = random_points(15, {0.5, 0.5, 0.5}, {L - 0.5, L - 0.5, L - 0.5}, 14);
    for (int nRefs : {0, 1}) {
        auto s = make_state(tm, nRefs);
        // The ids are computed once, before the frame loop, and have to survive the repeated init
        // calls.
        s->mesh->compute_boundary_ids(callback);
        std::vector<Eigen::MatrixXd> inner;
        for (int frameNo = 1; frameNo <= 3; ++frameNo) {
            // The frames use nu = 0.3, 0.3 and 0.45 with the data scaled by 1, 2 and 3. Frames 1
            // and 2 have the same matrix, while frame 3 needs a new one.
            const double nu = frameNo == 3 ? 0.45 : 0.3;
            s->init(frame("LinearElasticity", 2, 1000.0, nu));
            s->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
            s->problem->add_function(2, marker_disp(frameNo), markers, "thin-plate", 10.0, -1, {true, true, true}, false);
            solve(*s);
            // The sheet moves as prescribed, also where refinement split its faces.
            const Eigen::MatrixXd onSheet = s->interpolate_boundary_function_at_vertices(probe, Eigen::MatrixXi(0, 3), s->sol);
            const RBFInterpolation exact(marker_disp(frameNo), markers, "thin-plate", 10.0);
            const Eigen::MatrixXd want = exact.interpolate(probe);
            // P2 on the sheet's faces interpolates the (affine here) data exactly.
            EXPECT_LT((onSheet - want).cwiseAbs().maxCoeff(), 1e-10) << "refs " << nRefs << " frame " << frameNo;
            inner.push_back(s->interpolate_boundary_function_at_vertices(inside, Eigen::MatrixXi(0, 3), s->sol));
            // If the interior did not move, the comparisons between the frames would hold for zero
            // fields as well.
            EXPECT_GT(inner.back().cwiseAbs().maxCoeff(), 1e-3);
        }
        // Frames 1 and 2 share the factor: the solution is linear in the data.
        EXPECT_LT((inner[1] - 2 * inner[0]).cwiseAbs().maxCoeff(), 1e-12 * inner[1].cwiseAbs().maxCoeff());
        // Frame 3 (another nu) is the same as a fresh solve.
        auto fresh = make_state(tm, nRefs);
        fresh->mesh->compute_boundary_ids(callback);
        fresh->init(frame("LinearElasticity", 2, 1000.0, 0.45));
        fresh->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
        fresh->problem->add_function(2, marker_disp(3), markers, "thin-plate", 10.0, -1, {true, true, true}, false);
        solve(*fresh);
        const Eigen::MatrixXd ref = fresh->interpolate_boundary_function_at_vertices(inside, Eigen::MatrixXi(0, 3), fresh->sol);
        EXPECT_LT((inner[2] - ref).cwiseAbs().maxCoeff(), 1e-12 * ref.cwiseAbs().maxCoeff());
        // A matrix kept from nu = 0.3 would make frame 3 exactly three times frame 1. This
        // difference shows that the new nu took effect.
        EXPECT_GT((inner[2] - 3 * inner[0]).cwiseAbs().maxCoeff(), 1e-6 * ref.cwiseAbs().maxCoeff());
    }
}

TEST(State, RejectsBadInputWithClearExceptions) {
    const TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1), Eigen::Vector3i(2, 2, 2));
    struct Case {
        const char* what;
        nlohmann::json frame;
        const char* message;
    };
    // Starts from a valid frame and replaces or adds one key, so the exception can only come from
    // that key.
    auto with = [](const char* key, const nlohmann::json& v) {
        nlohmann::json f = frame("LinearElasticity", 1, 1.0, 0.3);
        f[key] = v;
        return f;
    };
    const std::vector<Case> cases = {
        {"E = 0", frame("LinearElasticity", 1, 0.0, 0.3), "Young"},
        {"E < 0", frame("NeoHookean", 1, -2.0, 0.3), "Young"},
        {"nu = 0.5", frame("LinearElasticity", 1, 1.0, 0.5), "Poisson"},
        {"nu = -1", frame("LinearElasticity", 1, 1.0, -1.0), "Poisson"},
        {"nu = 0.7", frame("LinearElasticity", 1, 1.0, 0.7), "Poisson"},
        {"order 3", frame("LinearElasticity", 3, 1.0, 0.3), "discr_order"},
        {"order 0", frame("LinearElasticity", 0, 1.0, 0.3), "discr_order"},
        {"order as text", with("discr_order", "2"), "discr_order"},
        {"order 1.5", with("discr_order", 1.5), "discr_order"},
        {"formulation", frame("Hookean", 1, 1.0, 0.3), "tensor_formulation"},
        {"problem", with("problem", "GenericTensor"), "problem"},
        {"no params", with("params", nullptr), "params"},
        {"no nu", with("params", {{"E", 1.0}}), "nu"},
        {"unknown key", with("solver", "direct"), "unknown key"},
    };
    for (const Case& c : cases) {
        auto s = make_state(tm);
        try {
            s->init(c.frame);
            ADD_FAILURE() << c.what << ": no exception";
        } catch (const std::invalid_argument& e) {
            // The message has to name the offending setting; an exception of the right type for
            // another reason does not pass.
            EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
        }
        // A refused frame must not leave a problem behind to which conditions could still be
        // added.
        EXPECT_EQ(s->problem, nullptr) << c.what;
    }

    // Meshes: none, empty, refused options.
    {
        State s;
        EXPECT_THROW(s.load_mesh(), std::invalid_argument);
        s.mesh = std::make_unique<Mesh3D>();
        EXPECT_THROW(s.load_mesh(), std::invalid_argument);
        s.mesh->build_from_matrices(tm.V, tm.T);
        s.args["normalize_mesh"] = true;
        EXPECT_THROW(s.load_mesh(), std::invalid_argument);
        // Each option is set back to an accepted value before the next one is spoiled, so every
        // throw has one cause.
        s.args["normalize_mesh"] = false;
        s.args["n_refs"] = -1;
        EXPECT_THROW(s.load_mesh(), std::invalid_argument);
        s.args["n_refs"] = 0;
        s.args["vismesh_rel_area"] = 0.0;
        EXPECT_THROW(s.load_mesh(), std::invalid_argument);
    }
    // Calls out of order.
    {
        auto s = make_state(tm);
        EXPECT_THROW(s->build_basis(), std::logic_error);
        // After init alone there is still no basis, so assembling, solving and saving are refused.
        s->init(frame("LinearElasticity", 1, 1.0, 0.3));
        EXPECT_THROW(s->assemble_rhs(), std::logic_error);
        EXPECT_THROW(s->solve_problem(), std::logic_error);
        EXPECT_THROW(s->save_vtu("x.vtu", 0.0), std::logic_error);
    }
    // A mesh replaced, rebuilt or refined after the solve: refused until load_mesh, never read
    // against the old basis.
    for (int change = 0; change < 3; ++change) {
        auto s = make_state(tm);
        s->mesh->compute_boundary_ids(tag_all_boundary);
        s->init(frame("LinearElasticity", 2, 1.0, 0.3));
        s->problem->add_constant(2, Eigen::RowVector3d(0.1, 0, 0), {true, true, true}, false);
        solve(*s);
        const Eigen::MatrixXd P = s->mesh->vertices();
        const TetMesh other = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(2, 1, 1), Eigen::Vector3i(3, 1, 1));
        // Case 0 puts a new object in place, while cases 1 and 2 change the existing one.
        // Comparing mesh pointers would miss the last two, so the State has to notice changes
        // inside the same mesh too.
        if (change == 0) s->mesh = std::make_unique<Mesh3D>();
        if (change == 0 || change == 1) s->mesh->build_from_matrices(other.V, other.T);
        if (change == 2) s->mesh->refine_uniformly();
        Eigen::MatrixXd T, S, M;
        EXPECT_THROW(s->interpolate_boundary_function_at_vertices(P, Eigen::MatrixXi(0, 3), s->sol), std::logic_error) << change;
        EXPECT_THROW(s->interpolate_boundary_tensor_function(P, Eigen::MatrixXi(0, 3), s->sol, P, true, T, S, M),
                     std::logic_error)
            << change;
        EXPECT_THROW(s->save_vtu("changed.vtu", 0.0), std::logic_error) << change;
        EXPECT_THROW(s->save_surface("changed.surf.vtu"), std::logic_error) << change;
        EXPECT_THROW(s->assemble_rhs(), std::logic_error) << change;
        EXPECT_THROW(s->solve_problem(), std::logic_error) << change;
        EXPECT_THROW(s->build_basis(), std::logic_error) << change;
        // Loaded again, the new mesh works.
        s->load_mesh();
        // The new mesh needs its own ids before conditions for id 2 can reach any face.
        s->mesh->compute_boundary_ids(tag_all_boundary);
        s->init(frame("LinearElasticity", 1, 1.0, 0.3));
        s->problem->add_constant(2, Eigen::RowVector3d(0.1, 0, 0), {true, true, true}, false);
        solve(*s);
        // The whole boundary moves by 0.1 in x, so the solution is a pure translation and no
        // component exceeds 0.1.
        EXPECT_NEAR(s->sol.cwiseAbs().maxCoeff(), 0.1, 1e-12) << change;
    }
    // Singular systems: no Dirichlet face at all, or conditions that leave a rigid motion free.
    for (int variant = 0; variant < 3; ++variant) {
        for (const char* formulation : {"LinearElasticity", "NeoHookean"}) {
            auto s = make_state(tm);
            s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
                return isBoundary && std::abs(p(2)) < 1e-9 ? 1 : 0;
            });
            s->init(frame(formulation, 1, 1.0, 0.3));
            // Variant 0 adds nothing and variant 1 uses id 5, which no face has. Variant 2 fixes z
            // on the bottom but leaves sliding in x and y and turning about z free. In each case
            // the stiffness matrix keeps a null space.
            if (variant == 1) s->problem->add_constant(5, Eigen::RowVector3d(0, 0, 0.1), {true, true, true}, false);
            if (variant == 2) s->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0.1), {false, false, true}, false);
            try {
                solve(*s);
                ADD_FAILURE() << formulation << " variant " << variant << ": no exception";
            } catch (const std::runtime_error& e) {
                // The two formulations may fail in different places, so either wording is
                // accepted.
                EXPECT_TRUE(std::string(e.what()).find("singular") != std::string::npos ||
                            std::string(e.what()).find("positive definite") != std::string::npos)
                    << e.what();
            }
            // A caller that catches the exception could otherwise take a partial or older vector
            // for the solution.
            EXPECT_EQ(s->sol.size(), 0) << "no result may be left after a failed solve";
        }
    }
    // add_function with a point set whose size differs from its values.
    {
        auto s = make_state(tm);
        s->init(frame("LinearElasticity", 1, 1.0, 0.3));
        // Four values meet five points. The mismatch is refused when the condition is added,
        // before any solve.
        EXPECT_THROW(s->problem->add_function(2, Eigen::MatrixXd::Zero(4, 3), Eigen::MatrixXd::Random(5, 3), "thin-plate",
                                              10.0, -1, {true, true, true}, false),
                     std::invalid_argument);
    }
}

}  // namespace
}  // namespace veltrim::fem
