#pragma once
// Internal data of State shared by its source files (not part of the layer's interface).

#include "platform/fem/CholmodSolver.h"
#include "platform/fem/ElasticAssembler.h"
#include "platform/fem/LagrangeBasis.h"
#include "platform/fem/PointLocator.h"
#include "platform/fem/ReducedSystem.h"
#include "platform/fem/State.h"
#include "platform/fem/TwoLevelPCG.h"

#include <memory>
#include <string>
#include <vector>

namespace veltrim::fem {

struct State::Impl {
    const Mesh3D* loadedMesh = nullptr;  // the mesh load_mesh prepared
    long long loadedRevision = -1;       // and its revision then

    // Whether mesh is still the one load_mesh prepared (not replaced, rebuilt or refined since).
    bool mesh_current(const Mesh3D* mesh) const {
        return mesh && loadedMesh == mesh && mesh->revision() == loadedRevision;
    }

    bool initialised = false;
    Formulation formulation = Formulation::LinearElasticity;
    int order = 1;
    LameParameters lame;

    bool basisBuilt = false;
    int basisOrder = 0;
    int basisGeneration = 0;  // counts the bases built
    int stiffnessGeneration = -1;  // basis whose pattern stiffness holds
    // The material stiffness was last assembled with, and its checksum then: an unchanged matrix
    // is not assembled again.
    double stiffnessLambda = 0, stiffnessMu = 0, stiffnessChecksum = 0;
    LagrangeNodes nodes;
    ElasticAssembler assembler;
    PointLocator locator;

    bool rhsAssembled = false, stiffnessAssembled = false, solved = false;
    std::vector<char> isDirichlet;  // per unknown
    Eigen::VectorXd dirichletValue;  // per unknown (0 where free)

    // The factor of the last linear solve, reused by the next frame when the basis, the material,
    // the stiffness values and the set of prescribed unknowns are unchanged (only the prescribed
    // values differ from frame to frame).
    struct LinearFactor {
        int basisGeneration = -1;
        double lambda = 0, mu = 0, checksum = 0;
        std::vector<char> isDirichlet;
        std::unique_ptr<ReducedSystem> reduced;
        std::unique_ptr<CholmodSolver> solver;  // direct
        std::unique_ptr<TwoLevelPCG> pcg;       // or iterative (the factor would not fit)
        bool made = false;
    } factor;
    std::string solverType = "auto";  // args "solver_type"

    void reset_after_mesh() {
        basisBuilt = false;
        basisOrder = 0;
        nodes = LagrangeNodes{};
        assembler = ElasticAssembler{};
        locator = PointLocator{};
        factor = LinearFactor{};
        reset_after_basis();
    }
    void reset_after_basis() {
        rhsAssembled = stiffnessAssembled = solved = false;
        isDirichlet.clear();
        dirichletValue.resize(0);
    }
};

// A weighted sum of the values: tells whether a matrix on a known pattern changed.
inline double stiffness_checksum(const Eigen::SparseMatrix<double>& K) {
    double s = 0;
    const double* v = K.valuePtr();
    for (Eigen::Index k = 0; k < K.nonZeros(); ++k) s += v[k] * (1.0 + double(k % 13) / 13.0);
    return s;
}

// Writes the volume visualisation of displacement u (3 #nodes) to path; throws on failure.
void write_volume_vtu(const State& state, const State::Impl& impl, const std::string& path, const Eigen::VectorXd& u,
                      double t);

}  // namespace veltrim::fem
