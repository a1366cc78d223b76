#pragma once
// Driver of one elasticity analysis on a tetrahedral mesh, configured by a JSON argument object.
// Order of use:
//   mesh = std::make_unique<Mesh3D>(); mesh->build_from_matrices(TV, TT);
//   args["normalize_mesh"] = false; args["n_refs"] = n; args["vismesh_rel_area"] = a;
//   load_mesh(); mesh->compute_boundary_ids(callback);
//   then per frame: init(frame JSON); problem->add_constant / add_function; compute_mesh_stats();
//   build_basis(); assemble_rhs(); assemble_stiffness_mat(); solve_problem(); outputs.
// Arguments (args, read by load_mesh): "normalize_mesh" (bool, default false; true is refused:
// results stay in the caller's units), "n_refs" (uniform refinements, integer >= 0, default 0),
// "vismesh_rel_area" (number > 0, default 1e-5; accepted and not used: the visualisation files
// show the mesh itself), "solver_type" for linear solves ("auto", the default: the sparse
// Cholesky factorisation when its factor takes at most half of the memory left, else conjugate
// gradients; "direct": the factorisation while it fits at all; "pcg": always conjugate gradients,
// to a relative residual of 1e-12).
// Frame JSON (init): "tensor_formulation" "LinearElasticity" | "NeoHookean"; "discr_order" 1 | 2
// (default 1); "params" {"E" > 0, "nu" in (-1, 0.5)}; "problem" "PointBasedTensor"; no other keys.
// init makes a new, empty problem; basis and pattern are kept while the order stays, and a linear
// solve reuses the previous frame's factorisation when only the prescribed values changed.
// Unknowns: sol is 3 #nodes x 1, node-major (3a + i = component i of node a); nodes are the mesh
// vertices (P1) or the vertices followed by the edge midpoints (P2). No body force. Lengths,
// displacements and stresses are in the caller's units (stress in the unit of E).
// Errors: std::invalid_argument for bad input, std::logic_error for calls out of order,
// std::runtime_error for a system that cannot be solved (singular, indefinite, no convergence).

#include "platform/fem/ElasticMaterial.h"
#include "platform/fem/Mesh3D.h"
#include "platform/fem/PointBasedTensorProblem.h"
#include "platform/fem/SolutionFrame.h"

#include <Eigen/Core>
#include <Eigen/SparseCore>
#include <nlohmann/json.hpp>

#include <memory>
#include <string>
#include <vector>

namespace veltrim::fem {

// The linear system of the last solve_problem (the last Newton system for NeoHookean).
struct SolverInfo {
    int n_free = 0;              // unknowns without a Dirichlet value
    double factor_nnz = 0;       // entries of the Cholesky factor
    double factor_flops = 0;     // operations of its factorisation
    double factor_bytes = 0;     // memory the factorisation takes
    bool reused_factor = false;  // the factor of the previous solve served again
    int iterations = 0;          // conjugate-gradient iterations (0: direct solve; then the
                                 // factor fields describe the coarse system's factor)
};

struct MeshStats {
    int n_vertices = 0, n_cells = 0, n_faces = 0, n_boundary_faces = 0;
    double min_edge_length = 0, max_edge_length = 0, average_edge_length = 0;
    double min_volume = 0, max_volume = 0, total_volume = 0;
};

class State {
public:
    State();
    ~State();
    State(const State&) = delete;
    State& operator=(const State&) = delete;

    nlohmann::json args;
    std::unique_ptr<Mesh3D> mesh;
    std::shared_ptr<PointBasedTensorProblem> problem;  // created by init

    MeshStats mesh_stats;                  // compute_mesh_stats
    Eigen::VectorXd rhs;                   // assemble_rhs: external forces (zero: no body force)
    Eigen::SparseMatrix<double> stiffness;  // assemble_stiffness_mat: linear stiffness at rest
    Eigen::MatrixXd sol;                   // solve_problem: displacement, 3 #nodes x 1
    SolverInfo solver_info;                // solve_problem

    // Intermediate solutions of a nonlinear solve are appended here (the caller empties the list).
    // With solve_export_to_file on, each is also written to "step_<k>.vtu" in the working directory.
    std::vector<SolutionFrame> solution_frames;
    bool solve_export_to_file = true;

    // Takes over mesh and applies the argument entries (refinements). Throws std::invalid_argument
    // for a missing or empty mesh or bad entries.
    void load_mesh();
    // Sets up the problem of one frame from its JSON (see above); the mesh stays.
    void init(const nlohmann::json& frame);

    void compute_mesh_stats();
    void build_basis();
    void assemble_rhs();  // also evaluates the Dirichlet data of the problem on the tagged faces
    void assemble_stiffness_mat();
    // Linear: one sparse Cholesky solve of the system reduced to the free unknowns; the factor is
    // kept and serves the next solve while the basis, the material, the stiffness values and the
    // set of prescribed unknowns stay (frames that change only the prescribed values), with the
    // same answer as a fresh factorisation. A factor that would not fit into the memory left is
    // refused (std::runtime_error naming its size and the memory available) before it is
    // computed. NeoHookean:
    // Newton's method with a backtracking line search on the energy (load steps if the first step
    // would invert elements), converged to |forces on free unknowns| <= 1e-10 |all internal forces|,
    // or to the forces' rounding level where the stresses cancel (a rigid motion of the boundary).
    void solve_problem();

    int n_bases() const;
    const Eigen::MatrixXd& node_positions() const;  // #nodes x 3
    Formulation formulation() const;
    int discr_order() const;
    LameParameters lame() const;

    // The displacement field fun (3 #nodes, e.g. sol) at points (#P x 3) on or inside the mesh
    // -> #P x 3. faces (#G x 3, indices into points) are only checked. Throws std::invalid_argument
    // for a point outside the mesh.
    Eigen::MatrixXd interpolate_boundary_function_at_vertices(const Eigen::MatrixXd& points, const Eigen::MatrixXi& faces,
                                                              const Eigen::MatrixXd& fun) const;
    // Per face g of (points, faces): the stress in the tetrahedron on the side the face's normal
    // (from its winding) points away from, at the face centroid, and the traction stress * n (unit
    // n). LinearElasticity: small-strain stress, reference normal. NeoHookean: Cauchy stress; with
    // deformed = true the normal is that of the deformed face (points + disp, #P x 3), else the
    // reference one. Out: traction #G x 3, stress #G x 9 (column 3i + j = sigma_ij), von Mises #G x 1.
    void interpolate_boundary_tensor_function(const Eigen::MatrixXd& points, const Eigen::MatrixXi& faces,
                                              const Eigen::MatrixXd& fun, const Eigen::MatrixXd& disp, bool deformed,
                                              Eigen::MatrixXd& traction, Eigen::MatrixXd& stress,
                                              Eigen::MatrixXd& vonMises) const;

    // The solved body as the mesh holds it: its vertices in mesh order and its tetrahedra (for P2
    // too), with the point field "displacement" (3; the nodal value at each vertex), the cell
    // fields "stress" (9, column 3i + j) and "von_mises" (1) at each tetrahedron's centroid, and the
    // field-data "TimeValue" t. Throws std::runtime_error when the file cannot be written.
    void save_vtu(const std::string& path, double t) const;
    // The mesh's boundary triangles, wound outwards, over the vertices they use (ascending vertex
    // order), with the same fields (the stress of the tetrahedron behind each triangle at the
    // triangle's centre) and the cell field "boundary_id".
    void save_surface(const std::string& path) const;

    struct Impl;  // internal data shared by the layer's sources

private:
    std::unique_ptr<Impl> impl_;

    void solve_linear();
    void solve_nonlinear();
    void require_solution(const Eigen::MatrixXd& fun) const;
};

}  // namespace veltrim::fem
