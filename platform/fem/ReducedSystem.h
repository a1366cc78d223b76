#pragma once
// The symmetric system restricted to the free unknowns (those without a Dirichlet value): its
// lower triangle in compressed columns with K's values, and (when kept) for every entry its
// position in the full matrix, so that new values on the same pattern are gathered without a
// search.
// In: K n x n full symmetric (compressed columns, sorted rows), isDirichlet n flags.

#include "platform/fem/CholmodSolver.h"

#include <Eigen/Core>
#include <Eigen/SparseCore>

#include <vector>

namespace veltrim::fem {

struct ReducedSystem {
    std::vector<int> index;  // unknown -> free index, -1 when prescribed
    int nFree = 0;
    SparseLower lower;                  // nFree x nFree
    std::vector<int> source;            // per entry of lower: position in K's values (when kept)

    ReducedSystem(const Eigen::SparseMatrix<double>& K, const std::vector<char>& isDirichlet, bool keepSource = true);

    // Node of every free unknown (unknowns are node-major, 3 per node), numbered 0, 1, ... over
    // the nodes that have free unknowns.
    std::vector<int> groups() const;
    // lower's values from K (same pattern as at construction; needs the kept positions).
    void fill(const Eigen::SparseMatrix<double>& K);
    // Frees lower and the positions; the maps between full and free unknowns stay.
    void release_matrix();
    Eigen::VectorXd restrict(const Eigen::VectorXd& full) const;           // n -> nFree
    void scatter(const Eigen::VectorXd& reduced, Eigen::VectorXd& full) const;  // nFree -> n (free entries)
};

}  // namespace veltrim::fem
