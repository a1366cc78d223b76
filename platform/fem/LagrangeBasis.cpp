/*
 * Numbers the nodes of P1 and P2 tetrahedra and evaluates their shape functions, geometry and
 * quadrature. Node numbering, shape values and derivatives rely on one local order, which the
 * mesh's cell_edges must follow too. Multiplying the lambda derivatives by the 4 x 3 matrix from
 * barycentric_gradients gives gradients in space; that matrix is constant over a straight element.
 */
#include "platform/fem/LagrangeBasis.h"

#include <Eigen/LU>

#include <stdexcept>
#include <string>

namespace veltrim::fem {

LagrangeNodes build_lagrange_nodes(const Mesh3D& mesh, int order) {
    if (order != 1 && order != 2)
        throw std::invalid_argument("Lagrange basis: order must be 1 or 2, got " + std::to_string(order));
    LagrangeNodes out;
    out.order = order;
    const int nV = mesh.n_vertices(), nE = mesh.n_edges(), nT = mesh.n_cells();
    if (order == 1) {
        out.positions = mesh.vertices();
        out.element_nodes = mesh.cells();
        return out;
    }
    const Eigen::MatrixXd& V = mesh.vertices();
    out.positions.resize(nV + nE, 3);
    out.positions.topRows(nV) = V;
    for (int e = 0; e < nE; ++e)
        out.positions.row(nV + e) = 0.5 * (V.row(mesh.edges()(e, 0)) + V.row(mesh.edges()(e, 1)));
    out.element_nodes.resize(nT, 10);
    out.element_nodes.leftCols(4) = mesh.cells();
    // Edge e becomes node nV + e, the row its midpoint was stored in above: with 5 vertices, edge
    // 2 is node 7. Cells around an edge hold the same edge index and so share the node.
    out.element_nodes.rightCols(6) = mesh.cell_edges().array() + nV;
    return out;
}

std::vector<int> face_nodes(const Mesh3D& mesh, const LagrangeNodes& nodes, int f) {
    std::vector<int> out = {mesh.faces()(f, 0), mesh.faces()(f, 1), mesh.faces()(f, 2)};
    if (nodes.order == 2) {
        // The face lies opposite corner k of its first cell, so its edges are the three that do
        // not touch k. Their midpoints follow kEdgeCorners order, not the order of the face
        // corners.
        const int t = mesh.face_cells()(f, 0), k = mesh.face_cell_corners()(f, 0);
        for (int e = 0; e < 6; ++e)
            if (Mesh3D::kEdgeCorners[e][0] != k && Mesh3D::kEdgeCorners[e][1] != k)
                out.push_back(nodes.element_nodes(t, 4 + e));
    }
    return out;
}

void shape_values(int order, const Eigen::Vector4d& l, double* N) {
    if (order == 1) {
        for (int i = 0; i < 4; ++i) N[i] = l(i);
        return;
    }
    // Each function is 1 at its own node and 0 at the others. At an edge midpoint both end
    // coordinates are 0.5, giving 0.5 * 0 = 0 for the corners and 4 * 0.5 * 0.5 = 1 for the edge.
    for (int i = 0; i < 4; ++i) N[i] = l(i) * (2.0 * l(i) - 1.0);
    for (int e = 0; e < 6; ++e) N[4 + e] = 4.0 * l(Mesh3D::kEdgeCorners[e][0]) * l(Mesh3D::kEdgeCorners[e][1]);
}

void shape_lambda_derivatives(int order, const Eigen::Vector4d& l, Eigen::Matrix<double, kMaxLocalNodes, 4>& dN) {
    dN.setZero();
    if (order == 1) {
        for (int i = 0; i < 4; ++i) dN(i, i) = 1.0;
        return;
    }
    // The four coordinates are differentiated as if independent; their sum being 1 enters later,
    // through gradient rows that add up to zero.
    for (int i = 0; i < 4; ++i) dN(i, i) = 4.0 * l(i) - 1.0;
    for (int e = 0; e < 6; ++e) {
        const int a = Mesh3D::kEdgeCorners[e][0], b = Mesh3D::kEdgeCorners[e][1];
        dN(4 + e, a) = 4.0 * l(b);
        dN(4 + e, b) = 4.0 * l(a);
    }
}

double barycentric_gradients(const Eigen::Matrix<double, 4, 3>& X, Eigen::Matrix<double, 4, 3>& G) {
    // lambda_1..3 = J^{-1} (x - x0) with J = [x1-x0, x2-x0, x3-x0]; lambda_0 = 1 - the others.
    Eigen::Matrix3d J;
    for (int k = 0; k < 3; ++k) J.col(k) = (X.row(k + 1) - X.row(0)).transpose();
    // Row i of the inverse is the gradient of lambda_(i+1). The corners must not be coplanar, and
    // a negative returned volume means inverted corner order.
    const Eigen::Matrix3d Jinv = J.inverse();
    G.bottomRows(3) = Jinv;
    G.row(0) = -Jinv.colwise().sum();
    return J.determinant() / 6.0;
}

Eigen::Vector4d barycentric_coordinates(const Eigen::Matrix<double, 4, 3>& X, const Eigen::RowVector3d& p) {
    Eigen::Matrix3d J;
    for (int k = 0; k < 3; ++k) J.col(k) = (X.row(k + 1) - X.row(0)).transpose();
    const Eigen::Vector3d l = J.partialPivLu().solve((p - X.row(0)).transpose());
    return Eigen::Vector4d(1.0 - l.sum(), l(0), l(1), l(2));
}

const TetQuadrature& tet_quadrature(int degree) {
    static const TetQuadrature one = [] {
        TetQuadrature q;
        q.points.push_back(Eigen::Vector4d::Constant(0.25));
        q.weights.push_back(1.0);
        return q;
    }();
    static const TetQuadrature two = [] {
        TetQuadrature q;
        const double a = 0.5854101966249685, b = 0.1381966011250105;  // (5 +- 3 sqrt 5) / 20
        // One point near each corner; a + 3b = 1 makes it a valid barycentric point. The mean of
        // l(0)^2 comes out as (a^2 + 3 b^2) / 4 = 0.1, the exact value.
        for (int i = 0; i < 4; ++i) {
            Eigen::Vector4d p = Eigen::Vector4d::Constant(b);
            p(i) = a;
            q.points.push_back(p);
            q.weights.push_back(0.25);
        }
        return q;
    }();
    if (degree <= 1) return one;
    if (degree == 2) return two;
    throw std::invalid_argument("tet_quadrature: degree " + std::to_string(degree) + " not available");
}

}  // namespace veltrim::fem
