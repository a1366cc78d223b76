// Outputs of State: the solved field at points, stresses and tractions on faces, VTU files.

#include "platform/fem/State.h"
#include "platform/fem/StateImpl.h"
#include "platform/fem/VTUWriter.h"

#include <Eigen/Geometry>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <sstream>
#include <stdexcept>

namespace veltrim::fem {

namespace {

// Evaluates a solved displacement field and writes it out. Each path finds a tetrahedron and
// barycentric coordinates, has the assembler evaluate the displacement or its gradient there, and
// turns a gradient into stress. For caller-supplied points and faces the tetrahedron comes from
// the locator; the file writers take it from the mesh connectivity. All paths rely on the basis
// and the loaded mesh still matching, so the public methods check this before touching the shared
// internal data. Failures inside parallel loops are recorded in atomics and thrown after the loop,
// so the message can name the place or the file.
std::string point_text(const Eigen::RowVector3d& p) {
    std::ostringstream s;
    s << "(" << p(0) << ", " << p(1) << ", " << p(2) << ")";
    return s.str();
}

// Stress reported for the formulation at displacement gradient H.
Eigen::Matrix3d reported_stress(const State::Impl& m, const Eigen::Matrix3d& H) {
    // The negated comparison also rejects NaN. H = diag(-1, 0, 0) gives J = 0, so J - 1 = -1 is
    // not above -1 and throws. The small-strain formulation has no such limit and skips the test.
    if (m.formulation == Formulation::NeoHookean && !(det_minus_one(H) > -1.0))
        throw std::runtime_error("State: the solution is inverted (J <= 0) where the stress is evaluated");
    return cauchy_stress(m.formulation, m.lame, H);
}

// Flattens row by row: s(1, 2) lands in column 3 * 1 + 2 = 5.
Eigen::RowVectorXd stress_row(const Eigen::Matrix3d& s) {
    Eigen::RowVectorXd r(9);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) r(3 * i + j) = s(i, j);
    return r;
}

// The row-major map matches the node-major unknowns: (1, 2, 3, 4, 5, 6) becomes the rows (1, 2, 3)
// and (4, 5, 6). With Eigen's default column-major order the components of different nodes would
// mix. The result is a copy, independent of u.
Eigen::MatrixXd nodal_rows(const Eigen::VectorXd& u) {
    return Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>(u.data(), u.size() / 3, 3);
}

}  // namespace

// Tests the basis and the shape of fun, not whether a solve took place, so any nodal field of the
// right length is accepted. With 10 nodes that means 30 x 1.
void State::require_solution(const Eigen::MatrixXd& fun) const {
    if (!impl_->basisBuilt) throw std::logic_error("State: no basis (call build_basis and solve_problem first)");
    if (!impl_->mesh_current(mesh.get())) throw std::logic_error("State: the mesh changed since load_mesh");
    if (fun.cols() != 1 || fun.rows() != 3 * n_bases())
        throw std::invalid_argument("State: the function must be a " + std::to_string(3 * n_bases()) +
                                    " x 1 vector of nodal displacements, got " + std::to_string(fun.rows()) + " x " +
                                    std::to_string(fun.cols()));
}

Eigen::MatrixXd State::interpolate_boundary_function_at_vertices(const Eigen::MatrixXd& points, const Eigen::MatrixXi& faces,
                                                                 const Eigen::MatrixXd& fun) const {
    require_solution(fun);
    if (points.cols() != 3) throw std::invalid_argument("State: points must have 3 columns");
    // The size test comes first because minCoeff and maxCoeff need a non-empty matrix; an empty
    // face list is valid.
    if (faces.size() > 0 && (faces.cols() != 3 || faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows()))
        throw std::invalid_argument("State: faces must be triangles indexing the points");
    const Eigen::VectorXd u = fun.col(0);
    Eigen::MatrixXd out(points.rows(), 3);
    // Stays -1 while every point is found. If several points lie outside, the last store wins, so
    // the reported index can differ between runs.
    std::atomic<Eigen::Index> outside{-1};
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, points.rows(), 64), [&](const tbb::blocked_range<Eigen::Index>& r) {
        for (Eigen::Index i = r.begin(); i < r.end(); ++i) {
            const PointLocator::Hit hit = impl_->locator.locate(points.row(i));
            if (hit.cell < 0) {
                outside = i;
                continue;
            }
            // Row i is written only by the task that owns index i, so the shared output needs no
            // lock.
            out.row(i) = impl_->assembler.displacement(hit.cell, hit.lambda, u).transpose();
        }
    });
    if (outside >= 0)
        throw std::invalid_argument("State: point " + std::to_string(outside.load()) + " " +
                                    point_text(points.row(outside.load())) + " lies outside the mesh");
    return out;
}

// Works face by face: the winding gives the normal, a point slightly behind the centroid selects
// the tetrahedron, and its stress times the normal gives the traction. The outputs are resized
// before points and disp are read, so they must not be the same matrices as those inputs.
void State::interpolate_boundary_tensor_function(const Eigen::MatrixXd& points, const Eigen::MatrixXi& faces,
                                                 const Eigen::MatrixXd& fun, const Eigen::MatrixXd& disp, bool deformed,
                                                 Eigen::MatrixXd& traction, Eigen::MatrixXd& stress,
                                                 Eigen::MatrixXd& vonMises) const {
    require_solution(fun);
    const Impl& m = *impl_;
    if (points.cols() != 3) throw std::invalid_argument("State: points must have 3 columns");
    if (faces.size() > 0 && (faces.cols() != 3 || faces.minCoeff() < 0 || faces.maxCoeff() >= points.rows()))
        throw std::invalid_argument("State: faces must be triangles indexing the points");
    // For LinearElasticity both deformed and disp are ignored, so disp may then be empty.
    const bool useDeformed = deformed && m.formulation == Formulation::NeoHookean;
    if (useDeformed && (disp.rows() != points.rows() || disp.cols() != 3))
        throw std::invalid_argument("State: the displacement must have one row of 3 values per point");
    const Eigen::VectorXd u = fun.col(0);
    const Eigen::Index nG = faces.rows();
    traction.resize(nG, 3);
    stress.resize(nG, 9);
    vonMises.resize(nG, 1);
    // Bounding-box diagonal of the whole mesh, not of the points passed in; it sets a lower bound
    // on the sampling depth for very small faces.
    const double diag = (mesh->vertices().colwise().maxCoeff() - mesh->vertices().colwise().minCoeff()).norm();
    std::atomic<Eigen::Index> bad{-1};
    std::atomic<int> reason{0};
    tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, nG, 64), [&](const tbb::blocked_range<Eigen::Index>& r) {
        for (Eigen::Index g = r.begin(); g < r.end(); ++g) {
            const Eigen::RowVector3d a = points.row(faces(g, 0)), b = points.row(faces(g, 1)), c = points.row(faces(g, 2));
            // The length of the cross product is twice the area. For (0,0,0), (1,0,0), (0,1,0) it
            // is (0, 0, 1): area 0.5, normal +z, so the stress is taken from the -z side.
            const Eigen::RowVector3d cross = (b - a).cross(c - a);
            const double area2 = cross.norm();
            if (!(area2 > 0)) {
                bad = g;
                reason = 1;
                continue;
            }
            const Eigen::RowVector3d n = cross / area2;
            const Eigen::RowVector3d centre = (a + b + c) / 3.0;
            // Just behind the face: deeper than the locator's tolerance, far less than any element.
            const double delta = std::max(1e-6 * std::sqrt(0.5 * area2), 1e-7 * diag);
            // For that triangle in a mesh with diagonal 10, the depths are about 7.1e-7 and 1e-6;
            // the larger wins and the sample is (1/3, 1/3, -1e-6). Reversing the winding would
            // sample the other side.
            const PointLocator::Hit hit = m.locator.locate(centre - delta * n);
            if (hit.cell < 0) {
                bad = g;
                reason = 2;
                continue;
            }
            Eigen::Matrix3d s;
            // Caught per face so that the error thrown after the loop can name the face.
            try {
                s = reported_stress(m, m.assembler.displacement_gradient(hit.cell, hit.lambda, u));
            } catch (const std::exception&) {
                bad = g;
                reason = 3;
                continue;
            }
            Eigen::RowVector3d normal = n;
            if (useDeformed) {
                // Moves the corners by their own rows of disp. The stress sample above stays at
                // the reference position, since the locator and the basis work on the undeformed
                // mesh; only the normal changes.
                const Eigen::RowVector3d da = a + disp.row(faces(g, 0)), db = b + disp.row(faces(g, 1)),
                                         dc = c + disp.row(faces(g, 2));
                const Eigen::RowVector3d dn = (db - da).cross(dc - da);
                if (!(dn.norm() > 0)) {
                    bad = g;
                    reason = 1;
                    continue;
                }
                normal = dn / dn.norm();
            }
            // Component i is the sum over j of s(i, j) * n(j). With s(2, 2) = 5 as the only entry
            // and n = +z, the traction is (0, 0, 5), so a pull along the normal is positive.
            traction.row(g) = (s * normal.transpose()).transpose();
            stress.row(g) = stress_row(s);
            vonMises(g, 0) = von_mises(s);
        }
    });
    // When this throws, the output matrices have already been resized and perhaps partly filled,
    // so their contents are not usable.
    if (bad >= 0) {
        const std::string face = "State: face " + std::to_string(bad.load());
        if (reason == 1) throw std::invalid_argument(face + " is degenerate (zero area)");
        if (reason == 2)
            throw std::invalid_argument(face + " has no tetrahedron on the side its normal points away from "
                                               "(it lies outside the mesh or is wound the wrong way)");
        throw std::runtime_error(face + ": the solution is inverted (J <= 0) behind it");
    }
}

// Takes u separately from state.sol, so a displacement other than the stored solution can be
// written. It does not check the basis or the mesh itself; the caller must have done so.
void write_volume_vtu(const State& state, const State::Impl& m, const std::string& path, const Eigen::VectorXd& u, double t) {
    // The analysis mesh itself: its vertices (the first nodes for either order) and tetrahedra,
    // the stress of every tetrahedron at its centroid.
    const Mesh3D& mesh = *state.mesh;
    const int nT = mesh.n_cells(), nV = mesh.n_vertices();
    Eigen::MatrixXd stress(nT, 9), vm(nT, 1);
    // Equal barycentric weights that sum to 1.
    const Eigen::Vector4d centroid = Eigen::Vector4d::Constant(0.25);
    std::atomic<bool> inverted{false};
    tbb::parallel_for(tbb::blocked_range<int>(0, nT, 256), [&](const tbb::blocked_range<int>& r) {
        for (int t4 = r.begin(); t4 < r.end(); ++t4) {
            const Eigen::Matrix3d H = m.assembler.displacement_gradient(t4, centroid, u);
            if (m.formulation == Formulation::NeoHookean && !(det_minus_one(H) > -1.0)) {
                inverted = true;
                continue;
            }
            const Eigen::Matrix3d s = cauchy_stress(m.formulation, m.lame, H);
            stress.row(t4) = stress_row(s);
            vm(t4, 0) = von_mises(s);
        }
    });
    // Thrown before the writer is given any data, so an inverted state does not reach write_mesh.
    if (inverted) throw std::runtime_error("State: the solution is inverted (J <= 0); cannot write " + path);
    VTUWriter w(true);
    w.set_time(t);
    // Drops the edge-midpoint rows of P2. A single P2 tetrahedron has 4 + 6 = 10 nodes, of which
    // the first 4 rows are kept to match the vertices written.
    w.add_field("displacement", nodal_rows(u).topRows(nV));
    w.add_cell_field("stress", stress);
    w.add_cell_field("von_mises", vm);
    if (!w.write_mesh(path, mesh.vertices(), mesh.cells())) throw std::runtime_error("State: " + w.error());
}

void State::save_vtu(const std::string& path, double t) const {
    if (!impl_->solved) throw std::logic_error("State::save_vtu: no solution (call solve_problem first)");
    if (!impl_->mesh_current(mesh.get())) throw std::logic_error("State::save_vtu: the mesh changed since load_mesh");
    write_volume_vtu(*this, *impl_, path, sol.col(0), t);
}

void State::save_surface(const std::string& path) const {
    const Impl& m = *impl_;
    if (!m.solved) throw std::logic_error("State::save_surface: no solution (call solve_problem first)");
    if (!m.mesh_current(mesh.get())) throw std::logic_error("State::save_surface: the mesh changed since load_mesh");
    const Mesh3D& ms = *mesh;
    const Eigen::VectorXd u = sol.col(0);
    // The boundary faces of the mesh (wound outwards), the stress of the tetrahedron behind each
    // at the face centre.
    std::vector<int> faces;
    // Position in this list is the row index of every cell array below, which keeps connectivity,
    // stresses and ids aligned.
    for (int f = 0; f < ms.n_faces(); ++f)
        if (ms.is_boundary_face(f)) faces.push_back(f);
    // Compact the points to the vertices the triangles use, in ascending vertex order.
    std::vector<int> map(size_t(ms.n_vertices()), -1);
    for (int f : faces)
        for (int j = 0; j < 3; ++j) map[size_t(ms.faces()(f, j))] = 0;
    int np = 0;
    // Entries are -1 for unused and 0 for used vertices until this pass numbers them. With
    // vertices 0, 2 and 4 of five in use, (0, -1, 0, -1, 0) becomes (0, -1, 1, -1, 2) and np = 3.
    // Each entry is visited once, so the new index 0 is not renumbered.
    for (int& v : map)
        if (v == 0) v = np++;
    Eigen::MatrixXd P(np, 3), D(np, 3);
    for (int v = 0; v < ms.n_vertices(); ++v)
        if (map[size_t(v)] >= 0) {
            P.row(map[size_t(v)]) = ms.vertices().row(v);
            // Vertices come first among the nodes, so vertex v's displacement starts at 3 * v for
            // P1 and P2 alike.
            D.row(map[size_t(v)]) = u.segment<3>(3 * v).transpose();
        }
    const Eigen::Index nc = Eigen::Index(faces.size());
    Eigen::MatrixXi C(nc, 3);
    Eigen::MatrixXd S(nc, 9), V(nc, 1), I(nc, 1);
    for (Eigen::Index i = 0; i < nc; ++i) {
        const int f = faces[size_t(i)];
        // Keeping the corner order preserves the outward winding.
        for (int j = 0; j < 3; ++j) C(i, j) = map[size_t(ms.faces()(f, j))];
        Eigen::Vector4d lambda = Eigen::Vector4d::Constant(1.0 / 3.0);
        // Zeroing one weight moves the point onto the face opposite that corner, at its centre:
        // corner 2 gives (1/3, 1/3, 0, 1/3), which still sums to 1.
        lambda(ms.face_cell_corners()(f, 0)) = 0.0;
        const Eigen::Matrix3d s = reported_stress(m, m.assembler.displacement_gradient(ms.face_cells()(f, 0), lambda, u));
        S.row(i) = stress_row(s);
        V(i, 0) = von_mises(s);
        // Stored as a double because it goes through the same cell-field call as the stresses.
        I(i, 0) = ms.get_boundary_id(f);
    }
    VTUWriter w(true);
    w.add_field("displacement", D);
    w.add_cell_field("stress", S);
    w.add_cell_field("von_mises", V);
    w.add_cell_field("boundary_id", I);
    if (!w.write_mesh(path, P, C)) throw std::runtime_error("State: " + w.error());
}

}  // namespace veltrim::fem
