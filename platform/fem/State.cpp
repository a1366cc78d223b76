/*
 * Drives an elasticity solve in steps that each check that the earlier ones were done: load_mesh
 * and init, then build_basis, then assemble_rhs and assemble_stiffness_mat in either order, then
 * solve_problem. The steps share impl_, which holds the nodes, the assembler, the prescribed
 * values and the flags for what is current. Results that depend on the mesh, the order or the
 * material are kept and rebuilt only when their inputs change, so a repeated solve with new
 * boundary values can skip most of the work. Boundary conditions go into problem after init, which
 * replaces that object, and before assemble_rhs, which reads it.
 */
#include "platform/fem/State.h"

#include "platform/fem/AvailableMemory.h"
#include "platform/fem/StateImpl.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <new>
#include <limits>
#include <stdexcept>

namespace veltrim::fem {

State::State() : impl_(std::make_unique<Impl>()) {
    args = {{"normalize_mesh", false}, {"n_refs", 0}, {"vismesh_rel_area", 1e-5}};
}

// Defined here because StateImpl.h is included, so Impl is a complete type where its deletion is
// compiled.
State::~State() = default;

// Counts nodes, not unknowns; each node carries three displacement components, hence the 3 *
// n_bases() below.
int State::n_bases() const { return int(impl_->nodes.positions.rows()); }
const Eigen::MatrixXd& State::node_positions() const { return impl_->nodes.positions; }
Formulation State::formulation() const { return impl_->formulation; }
int State::discr_order() const { return impl_->order; }
LameParameters State::lame() const { return impl_->lame; }

// Checks every setting before it changes anything, so a rejected argument leaves the mesh
// unrefined. The refinement works on *mesh itself: a second call with the same n_refs refines the
// refined mesh again. It also sets the boundary ids back to 0, so with n_refs > 0 they have to be
// computed after this call.
void State::load_mesh() {
    if (!mesh || mesh->is_empty())
        throw std::invalid_argument("State::load_mesh: no mesh (create one and call build_from_matrices first)");
    // Through a const reference operator[] cannot insert a missing key as null, but it also
    // requires the key to exist, hence the contains tests.
    const nlohmann::json& a = args;
    if (a.contains("normalize_mesh")) {
        if (!a["normalize_mesh"].is_boolean()) throw std::invalid_argument("State: \"normalize_mesh\" must be true or false");
        if (a["normalize_mesh"].get<bool>())
            throw std::invalid_argument("State: \"normalize_mesh\" = true is not supported (results stay in the mesh's units)");
    }
    int nRefs = 0;
    if (a.contains("n_refs")) {
        if (!a["n_refs"].is_number_integer() || a["n_refs"].get<long long>() < 0)
            throw std::invalid_argument("State: \"n_refs\" must be an integer >= 0");
        // The cap keeps the conversion to int in range and lets no large value through, because
        // 8^64 tetrahedra fail the next test anyway.
        nRefs = int(std::min<long long>(a["n_refs"].get<long long>(), 64));
    }
    // Each refinement multiplies the count by 8: 1000 tetrahedra pass with n_refs 5 (about 3.3e7)
    // and are refused with 6 (about 2.6e8). The product is formed in double, where it cannot
    // overflow as an integer would.
    if (double(mesh->n_cells()) * std::pow(8.0, nRefs) > 2e8)
        throw std::invalid_argument("State: \"n_refs\" = " + std::to_string(nRefs) + " would give more than 2e8 tetrahedra");
    if (a.contains("vismesh_rel_area")) {
        if (!a["vismesh_rel_area"].is_number() || !(a["vismesh_rel_area"].get<double>() > 0) ||
            !std::isfinite(a["vismesh_rel_area"].get<double>()))
            throw std::invalid_argument("State: \"vismesh_rel_area\" must be a positive number");
    }
    std::string solverType = "auto";
    if (a.contains("solver_type")) {
        if (!a["solver_type"].is_string()) throw std::invalid_argument("State: \"solver_type\" must be a string");
        solverType = a["solver_type"].get<std::string>();
        if (solverType != "auto" && solverType != "direct" && solverType != "pcg")
            throw std::invalid_argument("State: unknown \"solver_type\" \"" + solverType + "\" (auto, direct, pcg)");
    }
    for (int k = 0; k < nRefs; ++k) mesh->refine_uniformly();
    // Pointer and revision are taken after the refinement, so that they describe the mesh the
    // later steps will use.
    impl_->loadedMesh = mesh.get();
    impl_->loadedRevision = mesh->revision();
    impl_->reset_after_mesh();
    impl_->solverType = solverType;
    sol.resize(0, 0);
    rhs.resize(0);
    stiffness = Eigen::SparseMatrix<double>();
    // Marks the emptied matrix as belonging to no basis, so the next assembly fetches a new
    // pattern.
    impl_->stiffnessGeneration = -1;
}

// All of frame is checked, and the material converted, before the first member is written; an
// exception leaves the previous setup in force. Unknown keys are refused, so a misspelt optional
// key such as discr_order cannot silently fall back to its default.
void State::init(const nlohmann::json& frame) {
    if (!frame.is_object()) throw std::invalid_argument("State::init: the argument must be a JSON object");
    for (const auto& [key, value] : frame.items()) {
        (void)value;
        if (key != "tensor_formulation" && key != "discr_order" && key != "params" && key != "problem")
            throw std::invalid_argument("State::init: unknown key \"" + key + "\"");
    }
    if (!frame.contains("tensor_formulation") || !frame["tensor_formulation"].is_string())
        throw std::invalid_argument("State::init: \"tensor_formulation\" (a string) is required");
    const Formulation formulation = formulation_from_name(frame["tensor_formulation"].get<std::string>());
    int order = 1;
    if (frame.contains("discr_order")) {
        const nlohmann::json& o = frame["discr_order"];
        if (!o.is_number_integer() || (o.get<long long>() != 1 && o.get<long long>() != 2))
            throw std::invalid_argument("State::init: \"discr_order\" must be 1 or 2, got " + o.dump());
        order = o.get<int>();
    }
    if (!frame.contains("params") || !frame["params"].is_object())
        throw std::invalid_argument("State::init: \"params\" (an object with \"E\" and \"nu\") is required");
    const nlohmann::json& params = frame["params"];
    for (const char* k : {"E", "nu"})
        if (!params.contains(k) || !params[k].is_number())
            throw std::invalid_argument(std::string("State::init: \"params\" needs a number \"") + k + "\"");
    const LameParameters lame = lame_from_young_poisson(params["E"].get<double>(), params["nu"].get<double>());
    if (!frame.contains("problem") || !frame["problem"].is_string())
        throw std::invalid_argument("State::init: \"problem\" (a string) is required");
    if (frame["problem"].get<std::string>() != "PointBasedTensor")
        throw std::invalid_argument("State::init: unknown problem \"" + frame["problem"].get<std::string>() +
                                    "\" (PointBasedTensor)");

    // Merges into args, so settings for load_mesh that are already there remain.
    for (const auto& [key, value] : frame.items()) args[key] = value;
    impl_->formulation = formulation;
    impl_->order = order;
    impl_->lame = lame;
    impl_->initialised = true;
    impl_->reset_after_basis();
    // The new problem starts without conditions; those added to the previous object no longer take
    // part.
    problem = std::make_shared<PointBasedTensorProblem>();
    sol.resize(0, 0);
    rhs.resize(0);
}

// The statistics are gathered in a local copy and stored at the end. Lengths run over the edge
// list, which holds each edge once, so the average is not weighted by how many tetrahedra share an
// edge.
void State::compute_mesh_stats() {
    if (!impl_->mesh_current(mesh.get()))
        throw std::logic_error("State::compute_mesh_stats: call load_mesh first (after any change of the mesh)");
    const Mesh3D& m = *mesh;
    MeshStats s;
    s.n_vertices = m.n_vertices();
    s.n_cells = m.n_cells();
    s.n_faces = m.n_faces();
    for (int f = 0; f < m.n_faces(); ++f) s.n_boundary_faces += m.is_boundary_face(f);
    // Starting from infinity lets the first edge set the minimum.
    s.min_edge_length = std::numeric_limits<double>::infinity();
    double sum = 0;
    for (int e = 0; e < m.n_edges(); ++e) {
        const double len = (m.vertices().row(m.edges()(e, 0)) - m.vertices().row(m.edges()(e, 1))).norm();
        s.min_edge_length = std::min(s.min_edge_length, len);
        s.max_edge_length = std::max(s.max_edge_length, len);
        sum += len;
    }
    s.average_edge_length = sum / std::max(1, m.n_edges());
    s.min_volume = std::numeric_limits<double>::infinity();
    for (int t = 0; t < m.n_cells(); ++t) {
        const double v = m.cell_volume(t);
        s.min_volume = std::min(s.min_volume, v);
        s.max_volume = std::max(s.max_volume, v);
        s.total_volume += v;
    }
    mesh_stats = s;
}

// Nodes and assembler depend on the mesh and the order only, so a call after init with a new
// material but the same order keeps them and the factor.
void State::build_basis() {
    Impl& m = *impl_;
    if (!m.mesh_current(mesh.get()))
        throw std::logic_error("State::build_basis: call load_mesh first (after any change of the mesh)");
    if (!m.initialised) throw std::logic_error("State::build_basis: call init first");
    if (!m.basisBuilt || m.basisOrder != m.order) {
        m.nodes = build_lagrange_nodes(*mesh, m.order);
        m.assembler = ElasticAssembler{};
        m.assembler.init(*mesh, m.nodes);
        // The locator uses only vertices and cells, so an existing one also serves another order.
        if (m.locator.empty()) m.locator = PointLocator(mesh->vertices(), mesh->cells());
        m.basisBuilt = true;
        m.basisOrder = m.order;
        // The new generation number tells assemble_stiffness_mat that its sparsity pattern is out
        // of date; the factor goes for the same reason.
        ++m.basisGeneration;
        m.factor = Impl::LinearFactor{};
    }
    m.reset_after_basis();
    sol.resize(0, 0);
}

// Turns the conditions into one flag and one value per unknown. They are applied in list order,
// which is what lets a later one override an earlier one. Ids and conditions are read at this
// moment, so a change to either needs another call.
void State::assemble_rhs() {
    Impl& m = *impl_;
    if (!m.mesh_current(mesh.get())) throw std::logic_error("State::assemble_rhs: the mesh changed since load_mesh");
    if (!m.basisBuilt || m.basisOrder != m.order) throw std::logic_error("State::assemble_rhs: call build_basis first");
    if (!problem) throw std::logic_error("State::assemble_rhs: no problem (call init first)");
    const int n = 3 * n_bases();
    rhs = Eigen::VectorXd::Zero(n);  // no body force, no traction data
    m.isDirichlet.assign(size_t(n), 0);
    m.dirichletValue = Eigen::VectorXd::Zero(n);
    std::vector<char> isFinal(size_t(n), 0), inSet(size_t(n_bases()), 0);
    const auto& conditions = problem->conditions();
    for (size_t k = 0; k < conditions.size(); ++k) {
        const auto& c = conditions[k];
        std::vector<int> list;
        // Interior faces take part too: if the id callback gave one of them the id of a condition,
        // its nodes are prescribed as well.
        for (int f = 0; f < mesh->n_faces(); ++f) {
            if (mesh->get_boundary_id(f) != c.id) continue;
            for (int node : face_nodes(*mesh, m.nodes, f))
                if (!inSet[size_t(node)]) {
                    // Neighbouring faces share nodes; the mark puts each node into list once.
                    inSet[size_t(node)] = 1;
                    list.push_back(node);
                }
        }
        // An id that no face carries is passed over without an error.
        if (list.empty()) continue;
        std::sort(list.begin(), list.end());
        Eigen::MatrixXd X(Eigen::Index(list.size()), 3);
        for (size_t i = 0; i < list.size(); ++i) X.row(Eigen::Index(i)) = m.nodes.positions.row(list[i]);
        const Eigen::MatrixXd values = problem->value(k, X);
        if (!values.allFinite())
            throw std::runtime_error("State::assemble_rhs: boundary condition for id " + std::to_string(c.id) +
                                     " gives NaN or infinite displacements");
        for (size_t i = 0; i < list.size(); ++i) {
            // Clearing just the marks that were set readies inSet for the next condition without a
            // sweep over all nodes.
            inSet[size_t(list[i])] = 0;
            for (int d = 0; d < 3; ++d) {
                // Unknowns are node-major: y of node 7 is 3 * 7 + 1 = 22.
                const size_t dof = size_t(3 * list[i] + d);
                // Finality holds per unknown, not per node. If a final condition fixed only z of a
                // shared node, a later one for x, y and z still sets x and y there.
                if (!c.dimensions[size_t(d)] || isFinal[dof]) continue;
                m.isDirichlet[dof] = 1;
                m.dirichletValue(Eigen::Index(dof)) = values(Eigen::Index(i), d);
                isFinal[dof] = c.is_final;
            }
        }
    }
    m.rhsAssembled = true;
    m.solved = false;
}

// Assembles the linear-elastic stiffness whatever the formulation is, with an empty displacement
// vector. A call with the same basis and material leaves the matrix as it is.
void State::assemble_stiffness_mat() {
    Impl& m = *impl_;
    if (!m.basisBuilt || m.basisOrder != m.order) throw std::logic_error("State::assemble_stiffness_mat: call build_basis first");
    // stiffness can be reached from outside impl_, so besides the generation and the Lamé
    // parameters its checksum is compared; a matrix altered since the last assembly is assembled
    // again.
    const bool same = m.stiffnessGeneration == m.basisGeneration && m.stiffnessLambda == m.lame.lambda &&
                      m.stiffnessMu == m.lame.mu && stiffness_checksum(stiffness) == m.stiffnessChecksum;
    if (!same) {
        if (m.stiffnessGeneration != m.basisGeneration) {  // a new pattern; later frames assemble in place
            stiffness = Eigen::SparseMatrix<double>();
            stiffness = m.assembler.pattern();
            m.stiffnessGeneration = m.basisGeneration;
        }
        m.assembler.assemble_hessian(Formulation::LinearElasticity, m.lame, Eigen::VectorXd(), stiffness);
        m.stiffnessLambda = m.lame.lambda;
        m.stiffnessMu = m.lame.mu;
        m.stiffnessChecksum = stiffness_checksum(stiffness);
    }
    m.stiffnessAssembled = true;
    m.solved = false;
}

// Needs both assemblies but does not use up their flags, so it can be called again.
void State::solve_problem() {
    Impl& m = *impl_;
    if (!m.mesh_current(mesh.get())) throw std::logic_error("State::solve_problem: the mesh changed since load_mesh");
    if (!m.rhsAssembled) throw std::logic_error("State::solve_problem: call assemble_rhs first");
    if (!m.stiffnessAssembled) throw std::logic_error("State::solve_problem: call assemble_stiffness_mat first");
    // The old solution is dropped first, so that after an exception solved is false and sol is
    // empty instead of holding an earlier result.
    m.solved = false;
    sol.resize(0, 0);
    try {
        if (m.formulation == Formulation::LinearElasticity)
            solve_linear();
        else
            solve_nonlinear();
    } catch (const std::bad_alloc&) {
        // What the estimates did not foresee (other programs, address-space limits); the partial
        // factor is freed by now.
        char text[64];
        // max turns a negative reading into 0; 3221225472 bytes are printed as 3.00 GiB.
        std::snprintf(text, sizeof text, "%.2f GiB", std::max(0.0, available_memory_bytes()) / (1024.0 * 1024.0 * 1024.0));
        throw std::runtime_error("State::solve_problem: out of memory for the system of " + std::to_string(3 * n_bases()) +
                                 " unknowns (" + text + " available now); raise max_tet_vol (fewer tetrahedra) or "
                                 "lower discr_order (now " + std::to_string(m.order) + ")");
    }
    m.solved = true;
}

}  // namespace veltrim::fem
