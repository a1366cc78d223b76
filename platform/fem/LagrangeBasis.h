#pragma once
// Lagrange P1 and P2 elements on straight tetrahedra.
// Nodes: P1 the mesh vertices; P2 the vertices followed by one node per edge midpoint (shared by the
// tetrahedra around the edge). Local node order: corners 0..3, then the edges in
// Mesh3D::kEdgeCorners order. Shape functions are written in barycentric coordinates lambda (4).

#include "platform/fem/Mesh3D.h"

#include <Eigen/Core>

#include <vector>

namespace veltrim::fem {

constexpr int kMaxLocalNodes = 10;

struct LagrangeNodes {
    int order = 0;                  // 1 or 2
    Eigen::MatrixXd positions;      // #nodes x 3
    Eigen::MatrixXi element_nodes;  // #T x 4 (P1) or #T x 10 (P2)
};

// Throws std::invalid_argument for an order other than 1 or 2.
LagrangeNodes build_lagrange_nodes(const Mesh3D& mesh, int order);

// Nodes of face f (3 for P1; 6 for P2: corners, then the midpoints of its edges).
std::vector<int> face_nodes(const Mesh3D& mesh, const LagrangeNodes& nodes, int f);

inline int local_node_count(int order) { return order == 1 ? 4 : 10; }

// N: local_node_count values at lambda.
void shape_values(int order, const Eigen::Vector4d& lambda, double* N);
// dN: local_node_count x 4 derivatives with respect to the barycentric coordinates.
void shape_lambda_derivatives(int order, const Eigen::Vector4d& lambda, Eigen::Matrix<double, kMaxLocalNodes, 4>& dN);

// Gradients of the barycentric coordinates (4 x 3, rows = corners) of the tetrahedron with corners
// X (4 x 3 rows); returns its volume.
double barycentric_gradients(const Eigen::Matrix<double, 4, 3>& X, Eigen::Matrix<double, 4, 3>& G);

// Barycentric coordinates of p in the tetrahedron X (may be negative outside).
Eigen::Vector4d barycentric_coordinates(const Eigen::Matrix<double, 4, 3>& X, const Eigen::RowVector3d& p);

// Quadrature on a tetrahedron: barycentric points and weights summing to 1 (multiply by the volume).
struct TetQuadrature {
    std::vector<Eigen::Vector4d> points;
    std::vector<double> weights;
};
// Exact for polynomials of the given degree (1 or 2).
const TetQuadrature& tet_quadrature(int degree);

}  // namespace veltrim::fem
