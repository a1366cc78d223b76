#include "platform/fem/VTUWriter.h"
#include "tests/platform/fem/fem_test_support.h"

#include <Eigen/Geometry>
#include <Eigen/LU>
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <map>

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

void expect_values(const nlohmann::json& array, const Eigen::MatrixXd& expected, double tol, const std::string& what) {
    ASSERT_FALSE(array.is_null()) << what << " missing";
    EXPECT_EQ(array["components"].get<int>(), expected.cols()) << what;
    const std::vector<double> v = testing::array_values(array);
    const std::vector<double> e = flat(expected);
    ASSERT_EQ(v.size(), e.size()) << what;
    for (size_t i = 0; i < v.size(); ++i) {
        if (std::isnan(e[i])) {
            EXPECT_TRUE(std::isnan(v[i])) << what << " entry " << i;
            continue;
        }
        EXPECT_NEAR(v[i], e[i], tol * (1 + std::abs(e[i]))) << what << " entry " << i;
    }
}

TEST(VTUWriter, WritesTrianglesAndTetrahedraThatVTKReadsBack) {
    Eigen::MatrixXd P(5, 3);
    P << 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0, 1, 1.5, 1.25, -0.125;
    Eigen::MatrixXi tri(3, 3), tet(2, 4);
    tri << 0, 1, 2, 1, 4, 2, 0, 3, 1;
    tet << 0, 1, 2, 3, 1, 4, 2, 3;
    Eigen::MatrixXd disp = Eigen::MatrixXd::Random(5, 3), scalar = Eigen::MatrixXd::Random(5, 1);
    Eigen::MatrixXd nine = Eigen::MatrixXd::Random(5, 9);
    scalar(2, 0) = std::nan("");  // undefined averages are written as NaN
    for (bool binary : {true, false})
        for (const Eigen::MatrixXi& cells : {tri, tet}) {
            const std::string path = std::string("writer_") + (binary ? "bin" : "ascii") + std::to_string(cells.cols()) + ".vtu";
            VTUWriter w(binary);
            w.add_field("displacement", disp);
            w.add_field("von_mises_avg", scalar);
            w.add_field("stress & <more>", nine);
            ASSERT_TRUE(w.write_mesh(path, P, cells));
            const nlohmann::json r = read_vtu(path);
            const std::string what = path;
            EXPECT_FALSE(r["error"].get<bool>()) << what;
            EXPECT_EQ(r["points"].size(), 5u);
            ASSERT_EQ(r["cells"].size(), size_t(cells.rows()));
            for (Eigen::Index c = 0; c < cells.rows(); ++c) {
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
    w.add_field("short", Eigen::MatrixXd::Zero(3, 1));
    EXPECT_THROW(w.write_mesh("bad.vtu", P, F), std::invalid_argument);
    w.clear();
    Eigen::MatrixXi out(1, 3);
    out << 0, 1, 4;
    EXPECT_THROW(w.write_mesh("bad.vtu", P, out), std::invalid_argument);
    EXPECT_THROW(w.write_mesh("bad.vtu", P, Eigen::MatrixXi::Zero(1, 5)), std::invalid_argument);
    EXPECT_FALSE(w.write_mesh("no_such_dir/x.vtu", P, F));
}

// save_vtu and save_surface of a P2 uniaxial-strain solution: an affine field with a constant stress.
TEST(StateFiles, VolumeAndSurfaceFilesCarryTheSolution) {
    using namespace testing;
    TetMesh tm = box_mesh(Eigen::Vector3d(0, 0, 0), Eigen::Vector3d(1, 1, 2), Eigen::Vector3i(2, 2, 3));
    perturb_interior(tm, 0.2, 3);
    auto s = make_state(tm);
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
    s->problem->add_constant(2, Eigen::RowVector3d(0, 0, 2 * eps), {true, true, true}, false);
    s->problem->add_constant(5, Eigen::RowVector3d(0, 0, 0), {true, true, false}, false);
    solve(*s);
    const LameParameters l = s->lame();
    Eigen::MatrixXd sigma = Eigen::MatrixXd::Zero(1, 9);
    sigma(0, 0) = sigma(0, 4) = l.lambda * eps;
    sigma(0, 8) = (l.lambda + 2 * l.mu) * eps;
    const double vm = std::abs(sigma(0, 8) - sigma(0, 0));

    s->save_vtu("body.all.vtu", 0.0);  // time 0, as the analysis writes it
    const nlohmann::json v = read_vtu("body.all.vtu");
    EXPECT_FALSE(v["error"].get<bool>());
    ASSERT_EQ(v["points"].size(), size_t(s->n_bases()));
    ASSERT_EQ(v["cells"].size(), size_t(8 * s->mesh->n_cells()));
    for (const auto& t : v["types"]) EXPECT_EQ(t.get<int>(), 10);
    ASSERT_TRUE(v.at("field_data").contains("TimeValue"));
    EXPECT_EQ(v.at("field_data").at("TimeValue").at(0).get<double>(), 0.0);
    Eigen::MatrixXd expectedDisp = Eigen::MatrixXd::Zero(s->n_bases(), 3);
    for (int i = 0; i < s->n_bases(); ++i) expectedDisp(i, 2) = eps * v["points"][size_t(i)][2].get<double>();
    expect_values(find_array(v["point_data"], "displacement"), expectedDisp, 1e-12, "displacement");
    expect_values(find_array(v["cell_data"], "stress"), sigma.replicate(8 * s->mesh->n_cells(), 1), 1e-10, "stress");
    expect_values(find_array(v["cell_data"], "von_mises"), Eigen::MatrixXd::Constant(8 * s->mesh->n_cells(), 1, vm), 1e-10,
                  "von_mises");
    // Every visualisation cell is positive (consistent orientation).
    for (const auto& c : v["cells"]) {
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
    for (int k = 0; k < s->mesh->n_faces(); ++k)
        if (s->mesh->is_boundary_face(k)) {
            ++nb;
            idCount[s->mesh->get_boundary_id(k)] += 4;
        }
    ASSERT_EQ(f["cells"].size(), size_t(4 * nb));
    for (const auto& t : f["types"]) EXPECT_EQ(t.get<int>(), 5);
    const auto ids = find_array(f["cell_data"], "boundary_id");
    ASSERT_FALSE(ids.is_null());
    std::map<int, int> seen;
    for (double id : ids["values"].get<std::vector<double>>()) ++seen[int(id)];
    EXPECT_EQ(seen, idCount);
    expect_values(find_array(f["cell_data"], "stress"), sigma.replicate(4 * nb, 1), 1e-10, "surface stress");
    const size_t np = f["points"].size();
    Eigen::MatrixXd fd = Eigen::MatrixXd::Zero(Eigen::Index(np), 3);
    for (size_t i = 0; i < np; ++i) fd(Eigen::Index(i), 2) = eps * f["points"][i][2].get<double>();
    expect_values(find_array(f["point_data"], "displacement"), fd, 1e-12, "surface displacement");
    // Wound outwards: the normals point away from the box centre.
    for (const auto& c : f["cells"]) {
        Eigen::Vector3d p[3];
        for (int k = 0; k < 3; ++k)
            for (int d = 0; d < 3; ++d) p[k](d) = f["points"][c[size_t(k)].get<size_t>()][size_t(d)].get<double>();
        const Eigen::Vector3d n = (p[1] - p[0]).cross(p[2] - p[0]);
        EXPECT_GT(n.dot((p[0] + p[1] + p[2]) / 3 - Eigen::Vector3d(0.5, 0.5, 1.0)), 0);
    }
    EXPECT_THROW(s->save_vtu("no_such_dir/x.vtu", 0.0), std::runtime_error);
}

}  // namespace
}  // namespace veltrim::fem
