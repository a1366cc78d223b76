#pragma once
// Tetrahedral volume mesh of the finite-element layer.
// In:  V  #V x 3 vertex positions (the caller's unit, nothing rescaled)
//      T  #T x 4 vertex indices, each tetrahedron positively oriented: det[v1-v0, v2-v0, v3-v0] > 0
// Out: every face once (#F x 3, wound so that its normal points out of face_cells(f, 0)), the
//      tetrahedra on its two sides, boundary flags, one boundary id per face, the edges, and
//      uniform refinement (every tetrahedron into eight).

#include <Eigen/Core>

#include <functional>
#include <vector>

namespace veltrim::fem {

class Mesh3D {
public:
    // Called once per face with the face centre (mean of its three corners) and whether the face
    // lies on the mesh boundary; returns the face's id.
    using BoundaryIdCallback = std::function<int(const Eigen::RowVector3d& p, bool isBoundary)>;

    // Local corners of the face opposite corner k, wound outwards for a positive tetrahedron.
    static constexpr int kFaceCorners[4][3] = {{1, 2, 3}, {0, 3, 2}, {0, 1, 3}, {0, 2, 1}};
    // Local edges in the order of the quadratic nodes 4..9.
    static constexpr int kEdgeCorners[6][2] = {{0, 1}, {1, 2}, {0, 2}, {0, 3}, {1, 3}, {2, 3}};

    // Holds exactly V and T in this order. Throws std::invalid_argument for an empty or malformed
    // mesh (wrong column counts, indices out of range, repeated corners, non-finite positions), a
    // tetrahedron of zero or negative volume, or a face shared by more than two tetrahedra.
    void build_from_matrices(const Eigen::MatrixXd& V, const Eigen::MatrixXi& T);

    // Splits every tetrahedron into eight at its edge midpoints. The old vertices keep their
    // indices; the midpoints follow in edge order. Faces, edges and ids are rebuilt (ids 0).
    void refine_uniformly();

    // Gives every face (boundary and interior) the id the callback returns for it. The point is
    // the face's centre; after refinements, a face that lies inside a face of the mesh as built
    // gets the centre of that built face instead, so that ids which test the built geometry (for
    // example the distance to its face centres) carry over to every refinement level.
    void compute_boundary_ids(const BoundaryIdCallback& callback);

    // The face of the mesh as built that face f lies in (f itself before any refinement), or -1
    // for a face that refinement created inside a built tetrahedron.
    int source_face(int f) const { return source_[size_t(f)]; }

    bool is_empty() const { return T_.rows() == 0; }
    int n_vertices() const { return int(V_.rows()); }
    int n_cells() const { return int(T_.rows()); }
    int n_faces() const { return int(F_.rows()); }
    int n_edges() const { return int(E_.rows()); }

    const Eigen::MatrixXd& vertices() const { return V_; }  // #V x 3
    const Eigen::MatrixXi& cells() const { return T_; }     // #T x 4
    const Eigen::MatrixXi& faces() const { return F_; }     // #F x 3
    // #F x 2: tetrahedron on the back side of the face's normal (always set) and on its front side
    // (-1 on the boundary).
    const Eigen::MatrixXi& face_cells() const { return FT_; }
    // #F x 2: which corner of face_cells(f, s) the face lies opposite to (-1 where there is none).
    const Eigen::MatrixXi& face_cell_corners() const { return FK_; }
    const Eigen::MatrixXi& cell_faces() const { return TF_; }  // #T x 4: face opposite corner k
    const Eigen::MatrixXi& edges() const { return E_; }        // #E x 2, smaller index first
    const Eigen::MatrixXi& cell_edges() const { return TE_; }  // #T x 6 in kEdgeCorners order

    bool is_boundary_face(int f) const { return FT_(f, 1) < 0; }
    int get_boundary_id(int f) const { return ids_[size_t(f)]; }
    const std::vector<int>& boundary_ids() const { return ids_; }

    Eigen::RowVector3d face_barycenter(int f) const;
    double cell_volume(int t) const;

private:
    void build_connectivity();

    Eigen::MatrixXd V_;
    Eigen::MatrixXi T_, F_, FT_, FK_, TF_, E_, TE_;
    std::vector<int> ids_;
    std::vector<int> source_;         // per face: the built face it lies in, or -1
    Eigen::MatrixXd sourceCentres_;  // centres of the built faces
};

// Signed volume of the tetrahedron (a, b, c, d): det[b-a, c-a, d-a] / 6.
double signed_volume(const Eigen::RowVector3d& a, const Eigen::RowVector3d& b, const Eigen::RowVector3d& c,
                     const Eigen::RowVector3d& d);

// The eight positively oriented children of a tetrahedron split at its edge midpoints.
// In: corner[0..3] and edge-midpoint nodes mid[0..5] (kEdgeCorners order) as indices into X.
// Out: 8 x 4 indices (corner children first, then the four around the shortest diagonal).
Eigen::Matrix<int, 8, 4> split_tetrahedron(const int corner[4], const int mid[6], const Eigen::MatrixXd& X);

}  // namespace veltrim::fem
