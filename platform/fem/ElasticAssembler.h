#pragma once
// Parallel assembly (oneTBB) of the elastic energy, its gradient (internal forces) and its Hessian
// (stiffness) over a P1 or P2 tetrahedral mesh.
// Unknowns are node-major: entry 3a + i is displacement component i of node a (3 #nodes in all).
// The matrix is the full symmetric n x n matrix in compressed columns; its pattern is built once
// from the node graph. Elements are coloured so that no two elements of a colour share a node: each
// colour is assembled in parallel without locks, and the sums are the same for every thread count.

#include "platform/fem/ElasticMaterial.h"
#include "platform/fem/LagrangeBasis.h"
#include "platform/fem/Mesh3D.h"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <vector>

namespace veltrim::fem {

class ElasticAssembler {
public:
    // Node graph, matrix pattern, element colouring and element geometry.
    void init(const Mesh3D& mesh, const LagrangeNodes& nodes);

    int order() const { return order_; }
    int n_dofs() const { return 3 * nNodes_; }
    int n_colours() const { return int(colours_.size()); }
    // n_dofs x n_dofs, every structural entry present, values zero (built anew on each call: the
    // assembler keeps only the node graph).
    Eigen::SparseMatrix<double> pattern() const;
    long long pattern_nonzeros() const { return 9LL * (adjOffset_.empty() ? 0 : adjOffset_.back()); }

    // Hessian of the energy at displacement u into K, which must have pattern() (values are
    // overwritten). For LinearElasticity u is not read and may be empty.
    void assemble_hessian(Formulation f, const LameParameters& p, const Eigen::VectorXd& u,
                          Eigen::SparseMatrix<double>& K) const;
    // Gradient of the energy at u (n_dofs). rounding, when given, gets per unknown the size of the
    // terms whose cancellation gives the forces summed into it (the same sum with every stress
    // replaced by (mu + |lambda|) sum_a |u_a| |grad N_a| (1 + |H|) |F^-1|): the gradient's rounding
    // error is a small multiple of machine epsilon times it, also where the stresses cancel (a
    // state free of stress, such as a rigid motion).
    void assemble_gradient(Formulation f, const LameParameters& p, const Eigen::VectorXd& u, Eigen::VectorXd& g,
                           Eigen::VectorXd* rounding = nullptr) const;
    // Total energy at u; +infinity when the neo-Hookean energy meets J <= 0 at a quadrature point.
    double energy(Formulation f, const LameParameters& p, const Eigen::VectorXd& u) const;
    // True when every quadrature point has J > 0 (F = I + grad u).
    bool all_positive_jacobians(const Eigen::VectorXd& u) const;

    // grad u (3 x 3) in element t at barycentric coordinates lambda.
    Eigen::Matrix3d displacement_gradient(int t, const Eigen::Vector4d& lambda, const Eigen::VectorXd& u) const;
    // u at barycentric coordinates lambda of element t (3).
    Eigen::Vector3d displacement(int t, const Eigen::Vector4d& lambda, const Eigen::VectorXd& u) const;

    const Eigen::MatrixXi& element_nodes() const { return elementNodes_; }

private:
    template <class Body>
    void for_each_element_coloured(const Body& body) const;

    int order_ = 0, nNodes_ = 0, nLocal_ = 0;
    Eigen::MatrixXi elementNodes_;
    std::vector<Eigen::Matrix<double, 4, 3>> gradLambda_;  // per element
    std::vector<double> volume_;
    std::vector<int> adjOffset_, adj_;  // sorted neighbour nodes of each node (itself included)
    std::vector<std::vector<int>> colours_;
    std::vector<int> serial_;
};

}  // namespace veltrim::fem
