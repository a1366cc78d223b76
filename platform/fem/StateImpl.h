#pragma once
// Internal data of State shared by its source files (not part of the layer's interface).

#include "platform/fem/ElasticAssembler.h"
#include "platform/fem/LagrangeBasis.h"
#include "platform/fem/PointLocator.h"
#include "platform/fem/State.h"

#include <vector>

namespace veltrim::fem {

struct State::Impl {
    const Mesh3D* loadedMesh = nullptr;  // the mesh load_mesh prepared
    int loadedCells = 0;

    bool initialised = false;
    Formulation formulation = Formulation::LinearElasticity;
    int order = 1;
    LameParameters lame;

    bool basisBuilt = false;
    int basisOrder = 0;
    LagrangeNodes nodes;
    ElasticAssembler assembler;
    PointLocator locator;

    bool rhsAssembled = false, stiffnessAssembled = false, solved = false;
    std::vector<char> isDirichlet;  // per unknown
    Eigen::VectorXd dirichletValue;  // per unknown (0 where free)

    void reset_after_mesh() {
        basisBuilt = false;
        basisOrder = 0;
        nodes = LagrangeNodes{};
        assembler = ElasticAssembler{};
        locator = PointLocator{};
        reset_after_basis();
    }
    void reset_after_basis() {
        rhsAssembled = stiffnessAssembled = solved = false;
        isDirichlet.clear();
        dirichletValue.resize(0);
    }
};

// Writes the volume visualisation of displacement u (3 #nodes) to path; throws on failure.
void write_volume_vtu(const State& state, const State::Impl& impl, const std::string& path, const Eigen::VectorXd& u,
                      double t);

}  // namespace veltrim::fem
