#pragma once
// The symmetric system restricted to the free unknowns (those without a Dirichlet value): its
// lower triangle in compressed columns, with for every entry its position in the full matrix, so
// that new values on the same pattern are gathered without a search.
// In: K n x n full symmetric (compressed columns, sorted rows), isDirichlet n flags.

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <vector>

namespace veltrim::fem {

struct ReducedSystem {
    std::vector<int> index;  // unknown -> free index, -1 when prescribed
    int nFree = 0;
    Eigen::SparseMatrix<double> lower;  // nFree x nFree
    std::vector<int> source;            // per entry of lower: position in K's values

    ReducedSystem(const Eigen::SparseMatrix<double>& K, const std::vector<char>& isDirichlet);

    // Node of every free unknown (unknowns are node-major, 3 per node), numbered 0, 1, ... over
    // the nodes that have free unknowns.
    std::vector<int> groups() const;
    // lower's values from K (same pattern as at construction).
    void fill(const Eigen::SparseMatrix<double>& K);
    Eigen::VectorXd restrict(const Eigen::VectorXd& full) const;           // n -> nFree
    void scatter(const Eigen::VectorXd& reduced, Eigen::VectorXd& full) const;  // nFree -> n (free entries)
};

}  // namespace veltrim::fem
