/*
 * Writes VTU files, reads them back as JSON through read_vtu and compares the result with what was
 * put in. The VTUWriter tests use small hand-made meshes, while the StateFiles tests solve a
 * linear elasticity problem first and then check what save_vtu and save_surface produce. Array
 * comparisons mostly go through expect_values, which flattens the expected matrix row by row. The
 * solving tests share one sequence: boundary ids on the mesh, init, boundary conditions, solve,
 * then the save calls. All files go to relative paths, so the tests write into the current working
 * directory.
 */
#include "platform/fem/VTUWriter.h"
#include "tests/platform/fem/fem_test_support.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <filesystem>
#include <map>
#include <set>
#include <vector>

namespace veltrim::fem {
namespace {

using testing::find_array;
using testing::read_vtu;

// A row-major flattening of m, the layout VTK reports.
std::vector<double> flat(const Eigen::MatrixXd& m) {
    std::vector<double> v;
    for (Eigen::Index i = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) v.push_back(m(i, j));
    return v;
}

// The ASSERT lines leave only this helper, not the calling test, so a caller that goes on to index
// the same array needs its own check.
void expect_values(const nlohmann::json& array, const Eigen::MatrixXd& expected, double tol, const std::string& what) {
    ASSERT_FALSE(array.is_null()) << what << " missing";
    // The component count is compared separately because the flattened values cannot tell a 5 x 3
    // array from a 15 x 1 one.
    EXPECT_EQ(array["components"].get<int>(), expected.cols()) << what;
    const std::vector<double> v = testing::array_values(array);
    const std::vector<double> e = flat(expected);
    ASSERT_EQ(v.size(), e.size()) << what;
    for (size_t i = 0; i < v.size(); ++i) {
        // NaN is not near anything, itself included, so an expected NaN needs its own test. A NaN
        // that appears only in the file still fails the EXPECT_NEAR below.
        if (std::isnan(e[i])) {
            EXPECT_TRUE(std::isnan(v[i])) << what << " entry " << i;
            continue;
        }
        // The bound is absolute near zero and relative for large values: with tol 1e-10 an
        // expected 3 may be off by 4e-10. A tol of 0 demands exact equality.
        EXPECT_NEAR(v[i], e[i], tol * (1 + std::abs(e[i]))) << what << " entry " << i;
    }
}

TEST(VTUWriter, WritesTrianglesAndTetrahedraThatVTKReadsBack) {
    Eigen::MatrixXd P(5, 3);
    // Each coordinate is a short binary fraction, and the fifth point keeps the mesh from being
    // just the unit corners.
    P << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1.5, 1.25, -0.125;
    Eigen::MatrixXi tri(3, 3), tet(2, 4);
    tri << 0, 1, 2, 1, 4, 2, 0, 3, 1;
    tet << 0, 1, 2, 3, 1, 4, 2, 3;
    // Random doubles generally need all their significant digits, so the exact comparison below
    // fails if the ASCII format rounds them.
    Eigen::MatrixXd disp = Eigen::MatrixXd::Random(5, 3), scalar = Eigen::MatrixXd::Random(5, 1);
    Eigen::MatrixXd nine = Eigen::MatrixXd::Random(5, 9);
    scalar(2, 0) = std::nan("");  // undefined averages are written as NaN
    for (bool binary : {true, false})
        for (const Eigen::MatrixXi& cells : {tri, tet}) {
            // The name encodes both loop variables, for example writer_bin3.vtu or
            // writer_ascii4.vtu, so no combination reads back a file left by another.
            const std::string path = std::string("writer_") + (binary ? "bin" : "ascii") + std::to_string(cells.cols()) + ".vtu";
            VTUWriter w(binary);
            w.add_field("displacement", disp);
            w.add_field("von_mises_avg", scalar);
            // The ampersand and angle brackets are special in XML: the name only survives the
            // round trip if it is escaped in the attribute.
            w.add_field("stress & <more>", nine);
            ASSERT_TRUE(w.write_mesh(path, P, cells));
            const nlohmann::json r = read_vtu(path);
            const std::string what = path;
            EXPECT_FALSE(r["error"].get<bool>()) << what;
            EXPECT_EQ(r["points"].size(), 5u);
            ASSERT_EQ(r["cells"].size(), size_t(cells.rows()));
            for (Eigen::Index c = 0; c < cells.rows(); ++c) {
                // VTK numbers its linear triangle 5 and its linear tetrahedron 10; the column
                // count of the cell matrix decides which is expected.
                EXPECT_EQ(r["types"][size_t(c)].get<int>(), cells.cols() == 3 ? 5 : 10);
                for (Eigen::Index j = 0; j < cells.cols(); ++j) EXPECT_EQ(r["cells"][size_t(c)][size_t(j)].get<int>(), cells(c, j));
            }
            for (int i = 0; i < 5; ++i)
                for (int d = 0; d < 3; ++d) EXPECT_EQ(r["points"][size_t(i)][size_t(d)].get<double>(), P(i, d));
            // Fields in the order added, exact in both formats.
            ASSERT_EQ(r["point_data"].size(), 3u);
            EXPECT_EQ(r["point_data"][0]["name"], "displacement");
            EXPECT_EQ(r["point_data"][1]["name"], "von_mises_avg");
            EXPECT_EQ(r["point_data"][2]["name"], "stress & <more>");
            expect_values(r["point_data"][0], disp, 0, what);
            expect_values(r["point_data"][1], scalar, 0, what);
            expect_values(r["point_data"][2], nine, 0, what);
        }
}

TEST(VTUWriter, RejectsMismatchedInputAndReportsUnwritablePaths) {
    Eigen::MatrixXd P = Eigen::MatrixXd::Random(4, 3);
    Eigen::MatrixXi F(1, 3);
    F << 0, 1, 2;
    VTUWriter w(true);
    // Three rows against four points: a point field must have one row per point.
    w.add_field("short", Eigen::MatrixXd::Zero(3, 1));
    EXPECT_THROW(w.write_mesh("bad.vtu", P, F), std::invalid_argument);
    // Drops the short field, so that the next exceptions can only come from the cells.
    w.clear();
    Eigen::MatrixXi out(1, 3);
    // With four points the valid indices are 0 to 3, so 4 is the first one out of range.
    out << 0, 1, 4;
    EXPECT_THROW(w.write_mesh("bad.vtu", P, out), std::invalid_argument);
    // Five corners per cell is neither a triangle nor a tetrahedron, although all the indices are
    // valid.
    EXPECT_THROW(w.write_mesh("bad.vtu", P, Eigen::MatrixXi::Zero(1, 5)), std::invalid_argument);
    // Mesh and cells are valid here, so only the path can fail. The writer reports that by
    // returning false, whereas bad input throws.
    EXPECT_FALSE(w.write_mesh("no_such_dir/x.vtu", P, F));
}

// save_vtu and save_surface of a P2 uniaxial-strain solution: an affine field with a constant stress.
TEST(StateFiles, VolumeAndSurfaceFilesCarryTheSolution) {
    using namespace testing;
    // The exact solution is affine and therefore lies in the P2 space, so the solver should
    // reproduce it up to rounding on whatever tetrahedra fill the box.
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 2), Eigen::Vector3i(2, 2, 3));
    perturb_interior(tm, 0.2, 3);
    auto s = make_state(tm);
    // Id 1 is the bottom z = 0, id 2 the top z = 2 and id 5 the four sides; the conditions below
    // refer to these numbers.
    s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
        if (!isBoundary) return 0;
        if (std::abs(p(2)) < 1e-9) return 1;
        if (std::abs(p(2) - 2) < 1e-9) return 2;
        return 5;
    });
    s->init(frame("LinearElasticity", 2, 1.0, 0.25));
    const double eps = 0.01;
    // u = (0, 0, eps z) with rollers on the sides.
    s->problem->add_constant(1, Eigen::RowVector3d(0, 0, 0), {true, true, true}, false);
    // The top lies at z = 2, so u = eps z gives 2 * 0.01 = 0.02 there.
    s->problem->add_constant(2, Eigen::RowVector3d(0, 0, 2 * eps), {true, true, true}, false);
    // The sides are held in x and y but free in z, which leaves the zz strain as the only nonzero
    // one.
    s->problem->add_constant(5, Eigen::RowVector3d(0, 0, 0), {true, true, false}, false);
    solve(*s);
    const LameParameters l = s->lame();
    Eigen::MatrixXd sigma = Eigen::MatrixXd::Zero(1, 9);
    // Columns 0, 4 and 8 of the row-major tensor are xx, yy and zz. If lambda and mu were both
    // 0.4, eps = 0.01 would give 0.004, 0.004 and 0.012.
    sigma(0, 0) = sigma(0, 4) = l.lambda * eps;
    sigma(0, 8) = (l.lambda + 2 * l.mu) * eps;
    // With two equal principal stresses and no shear, von Mises reduces to the difference between
    // the third and the other two, 0.008 for those numbers.
    const double vm = std::abs(sigma(0, 8) - sigma(0, 0));

    s->save_vtu("body.all.vtu", 0.0);  // time 0, as the analysis writes it
    const nlohmann::json v = read_vtu("body.all.vtu");
    EXPECT_FALSE(v["error"].get<bool>());
    const int nV = s->mesh->n_vertices(), nT = s->mesh->n_cells();
    ASSERT_EQ(v["points"].size(), size_t(nV));
    ASSERT_EQ(v["cells"].size(), size_t(nT));
    for (const auto& t : v["types"]) EXPECT_EQ(t.get<int>(), 10);
    // The time must be stored even when it is 0, not left out as a default.
    ASSERT_TRUE(v.at("field_data").contains("TimeValue"));
    EXPECT_EQ(v.at("field_data").at("TimeValue").at(0).get<double>(), 0.0);
    Eigen::MatrixXd expectedDisp = Eigen::MatrixXd::Zero(nV, 3);
    // The expected displacement is computed from the points in the file, so this check does not
    // depend on the order in which vertices are written.
    for (int i = 0; i < nV; ++i) expectedDisp(i, 2) = eps * v["points"][size_t(i)][2].get<double>();
    expect_values(find_array(v["point_data"], "displacement"), expectedDisp, 1e-12, "displacement");
    expect_values(find_array(v["cell_data"], "stress"), sigma.replicate(nT, 1), 1e-10, "stress");
    expect_values(find_array(v["cell_data"], "von_mises"), Eigen::MatrixXd::Constant(nT, 1, vm), 1e-10,
                  "von_mises");
    // Every cell is positive (consistent orientation).
    for (const auto& c : v["cells"]) {
        // The columns are the edges from corner 0 to corners 1, 2 and 3. The determinant is six
        // times the signed volume: the origin followed by the x, y and z unit points gives +1, and
        // swapping two corners flips the sign.
        Eigen::Matrix3d M;
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d)
                M(d, k) = v["points"][c[size_t(k + 1)].get<size_t>()][size_t(d)].get<double>() -
                          v["points"][c[0].get<size_t>()][size_t(d)].get<double>();
        EXPECT_GT(M.determinant(), 0);
    }

    s->save_surface("body.surf.vtu");
    const nlohmann::json f = read_vtu("body.surf.vtu");
    EXPECT_FALSE(f["error"].get<bool>());
    int nb = 0;
    std::map<int, int> idCount;
    // Counts the boundary faces per id from the mesh. The file is later compared with these
    // counts, so the order of its triangles does not matter here.
    for (int k = 0; k < s->mesh->n_faces(); ++k)
        if (s->mesh->is_boundary_face(k)) {
            ++nb;
            ++idCount[s->mesh->get_boundary_id(k)];
        }
    ASSERT_EQ(f["cells"].size(), size_t(nb));
    for (const auto& t : f["types"]) EXPECT_EQ(t.get<int>(), 5);
    const auto ids = find_array(f["cell_data"], "boundary_id");
    ASSERT_FALSE(ids.is_null());
    std::map<int, int> seen;
    for (double id : ids["values"].get<std::vector<double>>()) ++seen[int(id)];
    EXPECT_EQ(seen, idCount);
    expect_values(find_array(f["cell_data"], "stress"), sigma.replicate(nb, 1), 1e-10, "surface stress");
    const size_t np = f["points"].size();
    Eigen::MatrixXd fd = Eigen::MatrixXd::Zero(Eigen::Index(np), 3);
    for (size_t i = 0; i < np; ++i) fd(Eigen::Index(i), 2) = eps * f["points"][i][2].get<double>();
    expect_values(find_array(f["point_data"], "displacement"), fd, 1e-12, "surface displacement");
    // Wound outwards: the normals point away from the box centre.
    for (const auto& c : f["cells"]) {
        Eigen::Vector3d p[3];
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d) p[k](d) = f["points"][c[size_t(k)].get<size_t>()][size_t(d)].get<double>();
        // By the right-hand rule this normal points to the side from which the corners appear
        // counter-clockwise.
        const Eigen::Vector3d n = (p[1] - p[0]).cross(p[2] - p[0]);
        // The box is convex, so an outward normal has a positive product with the vector from the
        // centre to the triangle. On the top that vector has z = 2 - 1 = 1, on the bottom -1.
        EXPECT_GT(n.dot((p[0] + p[1] + p[2]) / 3 - Eigen::Vector3d(0.5, 0.5, 1.0)), 0);
    }
    // Unlike VTUWriter::write_mesh, which returns false, the state turns an unwritable path into
    // an exception.
    EXPECT_THROW(s->save_vtu("no_such_dir/x.vtu", 0.0), std::runtime_error);
}

// von Mises stress of a symmetric tensor given as 9 values (column 3i + j).
double von_mises_of(const std::vector<double>& s, size_t at) {
    // The argument at is the offset of the tensor's first value, so callers pass 9 * t for tensor
    // t.
    auto c = [&](int i, int j) { return s[at + size_t(3 * i + j)]; };
    const double d = (c(0, 0) - c(1, 1)) * (c(0, 0) - c(1, 1)) + (c(1, 1) - c(2, 2)) * (c(1, 1) - c(2, 2)) +
                     (c(2, 2) - c(0, 0)) * (c(2, 2) - c(0, 0));
    // Symmetry lets one entry of each off-diagonal pair stand for both. For a pure zz stress s, d
    // is 2 s * s and the result is |s|.
    return std::sqrt(0.5 * d + 3 * (c(0, 1) * c(0, 1) + c(1, 2) * c(1, 2) + c(2, 0) * c(2, 0)));
}

// A P2 solution with a varying stress, on a refined mesh: the body file holds that mesh itself (its
// vertices and tetrahedra, the nodal displacement at every vertex, the stress at every centroid),
// and the surface file its boundary triangles over the same vertices.
TEST(StateFiles, QuadraticSolutionIsWrittenOnTheMeshItself) {
    using namespace testing;
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 1.5), Eigen::Vector3i(2, 2, 3));
    perturb_interior(tm, 0.2, 11);
    auto s = make_state(tm, 1);
    // A reference into the state, used to the end of the test, so s->mesh has to keep holding the
    // same object.
    const Mesh3D& m = *s->mesh;
    ASSERT_GT(m.n_vertices(), tm.V.rows()) << "the analysis mesh is the refined one";
    s->mesh->compute_boundary_ids([](const Eigen::RowVector3d& p, bool isBoundary) {
        return !isBoundary ? 0 : std::abs(p(2)) < 1e-9 ? 3 : 2;
    });
    s->init(frame("LinearElasticity", 2, 10.0, 0.3));
    // Prescribed on the whole boundary from a smooth field sampled at the boundary vertices.
    std::vector<int> onBoundary;
    // Selects the vertices by position, within 1e-9 of one of the six planes of the 1 x 1 x 1.5
    // box.
    for (int v = 0; v < m.n_vertices(); ++v)
        if ((m.vertices()(v, 0) < 1e-9 || m.vertices()(v, 0) > 1 - 1e-9 || m.vertices()(v, 1) < 1e-9 ||
             m.vertices()(v, 1) > 1 - 1e-9 || m.vertices()(v, 2) < 1e-9 || m.vertices()(v, 2) > 1.5 - 1e-9))
            onBoundary.push_back(v);
    const Eigen::MatrixXd B = m.vertices()(onBoundary, Eigen::all);
    Eigen::MatrixXd U(B.rows(), 3);
    for (Eigen::Index i = 0; i < B.rows(); ++i)
        U.row(i) << 0.02 * std::sin(2 * B(i, 0) + 3 * B(i, 1)), 0.03 * std::cos(2.5 * B(i, 1) * B(i, 2)),
            0.02 * B(i, 0) * B(i, 2) * B(i, 2);
    // Ids 2 and 3 together cover the whole boundary, so both get the same samples and all three
    // components are fixed.
    for (int id : {2, 3}) s->problem->add_function(id, U, B, "thin-plate", 10.0, -1, {true, true, true}, false);
    solve(*s);
    // P2 has one node per vertex and one per edge. The comparisons below also rely on the vertex
    // nodes coming first, in mesh vertex order.
    ASSERT_EQ(s->n_bases(), m.n_vertices() + m.n_edges());
    const int nV = m.n_vertices(), nT = m.n_cells();

    s->save_vtu("p2.all.vtu", 0.0);
    const nlohmann::json v = read_vtu("p2.all.vtu");
    EXPECT_FALSE(v["error"].get<bool>());
    ASSERT_EQ(v["points"].size(), size_t(nV)) << "one point per mesh vertex, no edge nodes";
    ASSERT_EQ(v["cells"].size(), size_t(nT)) << "one cell per tetrahedron";
    for (int i = 0; i < nV; ++i)
        for (int d = 0; d < 3; ++d) ASSERT_EQ(v["points"][size_t(i)][size_t(d)].get<double>(), m.vertices()(i, d));
    for (int t = 0; t < nT; ++t) {
        ASSERT_EQ(v["types"][size_t(t)].get<int>(), 10);
        for (int k = 0; k < 4; ++k) ASSERT_EQ(v["cells"][size_t(t)][size_t(k)].get<int>(), m.cells()(t, k)) << t;
    }
    // The solution vector interleaves the components node by node, so entry 3 * i + d is component
    // d of node i.
    const Eigen::MatrixXd sol = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>(
        s->sol.data(), s->n_bases(), 3);
    expect_values(find_array(v["point_data"], "displacement"), sol.topRows(nV), 0, "vertex displacement");

    // The P2 stress is affine in each tetrahedron, so its value at the centroid is the mean of its
    // values at the four face centres, which the tensor function gives from inside that tetrahedron.
    Eigen::MatrixXi faces(4 * nT, 3);
    // Row 4 * t + k holds face k of tetrahedron t: row 6 is face 2 of tetrahedron 1.
    for (int t = 0; t < nT; ++t)
        for (int k = 0; k < 4; ++k)
            for (int j = 0; j < 3; ++j) faces(4 * t + k, j) = m.cells()(t, Mesh3D::kFaceCorners[k][j]);
    Eigen::MatrixXd T, S, M;
    s->interpolate_boundary_tensor_function(m.vertices(), faces, s->sol, Eigen::MatrixXd(), false, T, S, M);
    Eigen::MatrixXd centroidStress(nT, 9);
    // Each corner belongs to three of the four faces with weight 1/3, so it enters the mean with 3
    // * (1/3) / 4 = 1/4, which is the centroid.
    for (int t = 0; t < nT; ++t) centroidStress.row(t) = S.middleRows(4 * t, 4).colwise().mean();
    const double scale = centroidStress.cwiseAbs().maxCoeff();
    ASSERT_GT(scale, 0.01);
    const Eigen::RowVectorXd mean = centroidStress.colwise().mean();
    // A constant stress would let a wrong sampling point or a mixed-up cell order pass, so the
    // test insists on real variation first.
    ASSERT_GT((centroidStress.rowwise() - mean).cwiseAbs().maxCoeff(), 0.2 * scale) << "the stress varies";
    const nlohmann::json stress = find_array(v["cell_data"], "stress");
    ASSERT_FALSE(stress.is_null());
    EXPECT_EQ(stress["components"].get<int>(), 9);
    const std::vector<double> sv = array_values(stress), vmv = array_values(find_array(v["cell_data"], "von_mises"));
    ASSERT_EQ(vmv.size(), size_t(nT));
    for (int t = 0; t < nT; ++t) {
        for (int c = 0; c < 9; ++c) EXPECT_NEAR(sv[size_t(9 * t + c)], centroidStress(t, c), 1e-5 * scale) << t << " " << c;
        // Compared with the stress in the file itself, hence the much tighter bound. Von Mises is
        // not linear, so averaging it over several points would give another number.
        EXPECT_NEAR(vmv[size_t(t)], von_mises_of(sv, size_t(9 * t)), 1e-12 * scale) << t;
    }

    s->save_surface("p2.surf.vtu");
    const nlohmann::json f = read_vtu("p2.surf.vtu");
    EXPECT_FALSE(f["error"].get<bool>());
    std::map<std::array<int, 3>, int> boundaryFace;  // sorted corners -> face
    std::vector<int> used;
    for (int k = 0; k < m.n_faces(); ++k)
        if (m.is_boundary_face(k)) {
            std::array<int, 3> c = {m.faces()(k, 0), m.faces()(k, 1), m.faces()(k, 2)};
            used.insert(used.end(), c.begin(), c.end());
            // Sorting makes the key independent of winding and starting corner.
            std::sort(c.begin(), c.end());
            boundaryFace[c] = k;
        }
    std::sort(used.begin(), used.end());
    // From here on used[i] is the mesh vertex behind surface point i: with used = {0, 1, 4}, point
    // 2 is vertex 4.
    used.erase(std::unique(used.begin(), used.end()), used.end());
    // The points are the boundary vertices in ascending vertex order, with their nodal displacement.
    ASSERT_EQ(f["points"].size(), used.size());
    for (size_t i = 0; i < used.size(); ++i)
        for (int d = 0; d < 3; ++d) ASSERT_EQ(f["points"][i][size_t(d)].get<double>(), m.vertices()(used[i], d)) << i;
    expect_values(find_array(f["point_data"], "displacement"), sol(used, Eigen::all), 0, "surface displacement");
    ASSERT_EQ(f["cells"].size(), boundaryFace.size()) << "one triangle per boundary face";
    Eigen::MatrixXi tri(Eigen::Index(boundaryFace.size()), 3);
    std::vector<int> faceOf;
    for (size_t c = 0; c < boundaryFace.size(); ++c) {
        EXPECT_EQ(f["types"][c].get<int>(), 5);
        std::array<int, 3> key;
        // Translates surface point numbers back to mesh vertices. tri keeps the corner order of
        // the file, while key is sorted for the lookup.
        for (int j = 0; j < 3; ++j) key[size_t(j)] = tri(Eigen::Index(c), j) = used[f["cells"][c][size_t(j)].get<size_t>()];
        std::sort(key.begin(), key.end());
        // Must come before the lookup below, since operator[] would quietly insert an unknown key
        // as face 0.
        ASSERT_EQ(boundaryFace.count(key), 1u) << "triangle " << c << " is a boundary face of the mesh";
        faceOf.push_back(boundaryFace[key]);
    }
    s->interpolate_boundary_tensor_function(m.vertices(), tri, s->sol, Eigen::MatrixXd(), false, T, S, M);
    const std::vector<double> fs = array_values(find_array(f["cell_data"], "stress")),
                              fid = array_values(find_array(f["cell_data"], "boundary_id"));
    ASSERT_EQ(fs.size(), 9 * faceOf.size());
    ASSERT_EQ(fid.size(), faceOf.size());
    std::set<int> ids;
    for (size_t c = 0; c < faceOf.size(); ++c) {
        EXPECT_EQ(int(fid[c]), m.get_boundary_id(faceOf[c])) << c;
        ids.insert(int(fid[c]));
        for (int k = 0; k < 9; ++k) EXPECT_NEAR(fs[9 * c + size_t(k)], S(Eigen::Index(c), k), 1e-5 * scale) << c;
    }
    // Both ids must actually occur, otherwise the comparison per triangle would say little about
    // how ids are assigned.
    EXPECT_EQ(ids, (std::set<int>{2, 3}));
}

}  // namespace
}  // namespace veltrim::fem
