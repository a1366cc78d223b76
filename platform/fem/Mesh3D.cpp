/*
 * Checks a tetrahedral mesh, derives its faces, edges and adjacency, refines it and assigns face
 * ids. Faces and edges are found by sorting entries keyed by their sorted vertex indices, so equal
 * keys end up side by side. Building and refining both go through build_connectivity, which
 * renumbers faces and edges and clears the ids, so compute_boundary_ids has to run after them.
 * Each face also remembers which face of the input mesh it descends from, and ids are chosen at
 * that face's centre, so they carry over to refined meshes.
 */
#include "platform/fem/Mesh3D.h"

#include <Eigen/LU>

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>

namespace veltrim::fem {

namespace {

// One face as seen from one tetrahedron. Neighbours may list the same face in different corner
// orders, so only the sorted key matches them; corner is the local index of the vertex opposite
// the face.
struct FaceEntry {
    std::array<int, 3> key;  // sorted corners
    int cell, corner;
};

// One edge as seen from one tetrahedron: key holds the lower vertex index first, local is the
// position in kEdgeCorners.
struct EdgeEntry {
    std::array<int, 2> key;
    int cell, local;
};

}  // namespace

// Positive when d lies on the side that the normal (b - a) x (c - a) points to. The unit corner
// tetrahedron gives 1/6, and swapping two points flips the sign.
double signed_volume(const Eigen::RowVector3d& a, const Eigen::RowVector3d& b, const Eigen::RowVector3d& c,
                     const Eigen::RowVector3d& d) {
    Eigen::Matrix3d M;
    M.col(0) = (b - a).transpose();
    M.col(1) = (c - a).transpose();
    M.col(2) = (d - a).transpose();
    return M.determinant() / 6.0;
}

// Returns four corner children, then four from the inner octahedron. X must already contain the
// midpoint positions, because the octahedron is split by measured lengths.
Eigen::Matrix<int, 8, 4> split_tetrahedron(const int corner[4], const int mid[6], const Eigen::MatrixXd& X) {
    // m(i, j): midpoint node of the edge between local corners i and j.
    auto m = [&](int i, int j) {
        for (int e = 0; e < 6; ++e) {
            const int a = Mesh3D::kEdgeCorners[e][0], b = Mesh3D::kEdgeCorners[e][1];
            if ((a == i && b == j) || (a == j && b == i)) return mid[e];
        }
        return -1;
    };
    Eigen::Matrix<int, 8, 4> C;
    // Corner children are the parent scaled by 1/2 about each corner: same orientation.
    for (int k = 0; k < 4; ++k)
        for (int j = 0; j < 4; ++j) C(k, j) = (j == k) ? corner[k] : m(k, j);

    // The inner octahedron: split along its shortest diagonal (opposite edge midpoints).
    const int pairs[3][2] = {{m(0, 1), m(2, 3)}, {m(0, 2), m(1, 3)}, {m(0, 3), m(1, 2)}};
    int best = 0;
    double bestLen = std::numeric_limits<double>::infinity();
    for (int p = 0; p < 3; ++p) {
        const double len = (X.row(pairs[p][0]) - X.row(pairs[p][1])).squaredNorm();
        // The strict comparison keeps the first pair on a tie. The diagonal lies inside the
        // parent, so neighbouring tetrahedra need not agree on the choice.
        if (len < bestLen) {
            bestLen = len;
            best = p;
        }
    }
    const int a = pairs[best][0], b = pairs[best][1];
    const int* A = pairs[(best + 1) % 3];
    const int* B = pairs[(best + 2) % 3];
    // Taking the other two pairs alternately puts opposite midpoints two places apart, so
    // consecutive ring entries are joined by an octahedron edge. If the diagonal is m(0,1)-m(2,3),
    // the ring is m(0,2), m(0,3), m(1,3), m(1,2).
    const int ring[4] = {A[0], B[0], A[1], B[1]};  // the equator, in cyclic order
    for (int k = 0; k < 4; ++k) {
        int t[4] = {a, b, ring[k], ring[(k + 1) % 4]};
        // The ring may run either way around the diagonal, so the sign is measured and two corners
        // are swapped if needed; build_connectivity relies on positive children.
        if (signed_volume(X.row(t[0]), X.row(t[1]), X.row(t[2]), X.row(t[3])) < 0) std::swap(t[2], t[3]);
        for (int j = 0; j < 4; ++j) C(4 + k, j) = t[j];
    }
    return C;
}

void Mesh3D::build_from_matrices(const Eigen::MatrixXd& V, const Eigen::MatrixXi& T) {
    if (T.rows() == 0 || V.rows() == 0) throw std::invalid_argument("Mesh3D: empty mesh (no vertices or no tetrahedra)");
    if (V.cols() != 3) throw std::invalid_argument("Mesh3D: vertices must have 3 columns, got " + std::to_string(V.cols()));
    if (T.cols() != 4) throw std::invalid_argument("Mesh3D: tetrahedra must have 4 columns, got " + std::to_string(T.cols()));
    if (!V.allFinite()) throw std::invalid_argument("Mesh3D: vertex positions contain NaN or infinity");
    // Indices are checked for the whole mesh before the volume loop below uses them to read rows
    // of V. Distinct corners also ensure that the four faces of a cell have different keys.
    for (Eigen::Index t = 0; t < T.rows(); ++t) {
        for (int j = 0; j < 4; ++j) {
            if (T(t, j) < 0 || T(t, j) >= V.rows())
                throw std::invalid_argument("Mesh3D: tetrahedron " + std::to_string(t) + " has vertex index " +
                                            std::to_string(T(t, j)) + " outside 0.." + std::to_string(V.rows() - 1));
            for (int k = 0; k < j; ++k)
                if (T(t, j) == T(t, k))
                    throw std::invalid_argument("Mesh3D: tetrahedron " + std::to_string(t) + " repeats a vertex");
        }
    }
    for (Eigen::Index t = 0; t < T.rows(); ++t) {
        const double vol = signed_volume(V.row(T(t, 0)), V.row(T(t, 1)), V.row(T(t, 2)), V.row(T(t, 3)));
        // Written as a negation so that a NaN volume, possible when huge coordinates overflow, is
        // rejected as well.
        if (!(vol > 0))
            throw std::invalid_argument("Mesh3D: tetrahedron " + std::to_string(t) +
                                        (vol < 0 ? " is inverted (negative volume " : " is degenerate (volume ") +
                                        std::to_string(vol) + ")");
    }
    Eigen::MatrixXd Vnew = V;
    Eigen::MatrixXi Tnew = T;
    std::swap(V_, Vnew);
    std::swap(T_, Tnew);
    try {
        build_connectivity();
    } catch (...) {
        std::swap(V_, Vnew);
        std::swap(T_, Tnew);
        throw;
    }
    // In a freshly built mesh each face is its own source. The centres need F_, so this has to
    // follow build_connectivity, and they stay those of the input mesh through later refinements.
    source_.resize(size_t(n_faces()));
    sourceCentres_.resize(n_faces(), 3);
    for (int f = 0; f < n_faces(); ++f) {
        source_[size_t(f)] = f;
        sourceCentres_.row(f) = face_barycenter(f);
    }
}

// Fills the face and edge tables from V_ and T_ alone. Face a of a pair comes from the lower cell
// index, because entries are created cell by cell and ties in the sort keep that order.
void Mesh3D::build_connectivity() {
    const int nT = n_cells();

    std::vector<FaceEntry> fe;
    fe.reserve(size_t(nT) * 4);
    for (int t = 0; t < nT; ++t)
        for (int k = 0; k < 4; ++k) {
            std::array<int, 3> key = {T_(t, kFaceCorners[k][0]), T_(t, kFaceCorners[k][1]), T_(t, kFaceCorners[k][2])};
            std::sort(key.begin(), key.end());
            fe.push_back({key, t, k});
        }
    // Stable order of first appearance: sort by key, then number the groups by their first entry.
    std::vector<int> order(fe.size());
    for (size_t i = 0; i < order.size(); ++i) order[i] = int(i);
    // Without the tie-break on the entry index, the order within equal keys would be unspecified,
    // and with it the first cell of a face and the face numbering.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return fe[a].key != fe[b].key ? fe[a].key < fe[b].key : a < b; });
    std::vector<std::pair<int, int>> groups;  // (first entry, group start in order)
    for (size_t i = 0; i < order.size();) {
        size_t j = i + 1;
        while (j < order.size() && fe[order[j]].key == fe[order[i]].key) ++j;
        if (j - i > 2)
            throw std::invalid_argument("Mesh3D: a face is shared by " + std::to_string(j - i) +
                                        " tetrahedra (non-manifold or overlapping mesh)");
        groups.push_back({order[i], int(i)});
        i = j;
    }
    std::sort(groups.begin(), groups.end());

    const int nF = int(groups.size());
    F_.resize(nF, 3);
    // Column 1 keeps -1 on a face that has only one tetrahedron.
    FT_.setConstant(nF, 2, -1);
    FK_.setConstant(nF, 2, -1);
    TF_.resize(nT, 4);
    for (int f = 0; f < nF; ++f) {
        const int start = groups[size_t(f)].second;
        const FaceEntry& a = fe[size_t(order[size_t(start)])];
        // The corner order comes from the first cell, unsorted, so the face keeps the orientation
        // that kFaceCorners gives it there.
        for (int j = 0; j < 3; ++j) F_(f, j) = T_(a.cell, kFaceCorners[a.corner][j]);
        FT_(f, 0) = a.cell;
        FK_(f, 0) = a.corner;
        TF_(a.cell, a.corner) = f;
        const size_t next = size_t(start) + 1;
        // Groups hold at most two entries, so an equal key right after the first one is the only
        // other cell.
        if (next < order.size() && fe[size_t(order[next])].key == a.key) {
            const FaceEntry& b = fe[size_t(order[next])];
            // The fourth corners must lie on opposite sides, or the tetrahedra overlap.
            const Eigen::RowVector3d p0 = V_.row(F_(f, 0)), p1 = V_.row(F_(f, 1)), p2 = V_.row(F_(f, 2));
            const double sa = signed_volume(p0, p1, p2, V_.row(T_(a.cell, a.corner)));
            const double sb = signed_volume(p0, p1, p2, V_.row(T_(b.cell, b.corner)));
            // Seen from the face's corner order, the first cell's opposite vertex must give a
            // negative volume, so the normal points out of that cell, and the second cell's a
            // positive one.
            if (!(sa < 0 && sb > 0))
                throw std::invalid_argument("Mesh3D: tetrahedra " + std::to_string(a.cell) + " and " +
                                            std::to_string(b.cell) + " overlap across a shared face");
            FT_(f, 1) = b.cell;
            FK_(f, 1) = b.corner;
            TF_(b.cell, b.corner) = f;
        }
    }

    std::vector<EdgeEntry> ee;
    ee.reserve(size_t(nT) * 6);
    for (int t = 0; t < nT; ++t)
        for (int e = 0; e < 6; ++e) {
            int a = T_(t, kEdgeCorners[e][0]), b = T_(t, kEdgeCorners[e][1]);
            if (a > b) std::swap(a, b);
            ee.push_back({{a, b}, t, e});
        }
    // Edges are numbered by ascending vertex pair, unlike faces, which go by first appearance: (0,
    // 1) comes before (0, 2), and that before (1, 2).
    std::sort(ee.begin(), ee.end(), [](const EdgeEntry& x, const EdgeEntry& y) {
        if (x.key != y.key) return x.key < y.key;
        return x.cell != y.cell ? x.cell < y.cell : x.local < y.local;
    });
    int nE = 0;
    for (size_t i = 0; i < ee.size(); ++i)
        if (i == 0 || ee[i].key != ee[i - 1].key) ++nE;
    E_.resize(nE, 2);
    TE_.resize(nT, 6);
    int e = -1;
    for (size_t i = 0; i < ee.size(); ++i) {
        if (i == 0 || ee[i].key != ee[i - 1].key) {
            ++e;
            E_(e, 0) = ee[i].key[0];
            E_(e, 1) = ee[i].key[1];
        }
        // Written for every entry, so all cells around an edge receive the same number.
        TE_(ee[i].cell, ee[i].local) = e;
    }

    // Face numbers have changed, so ids from an earlier mesh would land on the wrong faces.
    ids_.assign(size_t(nF), 0);
}

// Replaces each tetrahedron by eight and passes the sources of the old faces on to their children.
// A single tetrahedron becomes 10 vertices, 8 cells and 24 faces: 16 on the old faces, which
// inherit a source, and 8 inside, which get -1.
void Mesh3D::refine_uniformly() {
    if (is_empty()) throw std::logic_error("Mesh3D: cannot refine an empty mesh");
    const int nV = n_vertices(), nT = n_cells(), nE = n_edges();
    Eigen::MatrixXd V(nV + nE, 3);
    V.topRows(nV) = V_;
    for (int e = 0; e < nE; ++e) V.row(nV + e) = 0.5 * (V_.row(E_(e, 0)) + V_.row(E_(e, 1)));
    Eigen::MatrixXi T(size_t(nT) * 8, 4);
    for (int t = 0; t < nT; ++t) {
        int corner[4], mid[6];
        for (int j = 0; j < 4; ++j) corner[j] = T_(t, j);
        // Midpoints are numbered by global edge, so cells sharing an edge share its midpoint and
        // the refined mesh has no gaps or duplicate vertices.
        for (int j = 0; j < 6; ++j) mid[j] = nV + TE_(t, j);
        T.middleRows(Eigen::Index(t) * 8, 8) = split_tetrahedron(corner, mid, V);
    }
    // The four children of every old face, keyed by their sorted corners.
    std::vector<std::pair<std::array<int, 3>, int>> childOf;
    childOf.reserve(size_t(n_faces()) * 4);
    for (int f = 0; f < n_faces(); ++f) {
        // A face created inside a cell by an earlier refinement has no source, and its children
        // fall back to -1 below.
        if (source_[size_t(f)] < 0) continue;
        const int t = FT_(f, 0), k = FK_(f, 0);
        int c[3], mid[3];
        for (int j = 0; j < 3; ++j) c[j] = T_(t, kFaceCorners[k][j]);
        for (int j = 0; j < 3; ++j) {
            const int a = kFaceCorners[k][j], b = kFaceCorners[k][(j + 1) % 3];
            for (int e = 0; e < 6; ++e)
                if ((kEdgeCorners[e][0] == a && kEdgeCorners[e][1] == b) || (kEdgeCorners[e][0] == b && kEdgeCorners[e][1] == a))
                    mid[j] = nV + TE_(t, e);  // midpoint of corner j to corner j + 1
        }
        // Three corner triangles and the middle one, the same pattern split_tetrahedron leaves on
        // each face of the parent. Corner order does not matter, as the keys are sorted.
        const int children[4][3] = {{c[0], mid[0], mid[2]}, {mid[0], c[1], mid[1]}, {mid[2], mid[1], c[2]}, {mid[0], mid[1], mid[2]}};
        for (const auto& ch : children) {
            std::array<int, 3> key = {ch[0], ch[1], ch[2]};
            std::sort(key.begin(), key.end());
            childOf.push_back({key, source_[size_t(f)]});
        }
    }
    std::sort(childOf.begin(), childOf.end());
    // The old tables had to be read before this point: build_connectivity overwrites the face and
    // edge numbers that the loops above depend on.
    V_ = std::move(V);
    T_ = std::move(T);
    build_connectivity();
    source_.assign(size_t(n_faces()), -1);
    for (int f = 0; f < n_faces(); ++f) {
        std::array<int, 3> key = {F_(f, 0), F_(f, 1), F_(f, 2)};
        std::sort(key.begin(), key.end());
        // Stored sources are 0 or more, so searching with -1 lands on the first entry with this
        // key, if there is one.
        const auto it = std::lower_bound(childOf.begin(), childOf.end(), std::make_pair(key, -1));
        if (it != childOf.end() && it->first == key) source_[size_t(f)] = it->second;
    }
}

void Mesh3D::compute_boundary_ids(const BoundaryIdCallback& callback) {
    if (!callback) throw std::invalid_argument("Mesh3D: empty boundary-id callback");
    for (int f = 0; f < n_faces(); ++f) {
        const int src = source_[size_t(f)];
        // All descendants of an input face present the same point to the callback, so a face
        // crossing a selection limit is not divided between two ids by refinement. Faces without a
        // source use their own centre. Interior faces are passed too, and the second argument
        // tells them apart.
        const Eigen::RowVector3d p = src >= 0 ? Eigen::RowVector3d(sourceCentres_.row(src)) : face_barycenter(f);
        ids_[size_t(f)] = callback(p, is_boundary_face(f));
    }
}

Eigen::RowVector3d Mesh3D::face_barycenter(int f) const {
    return (V_.row(F_(f, 0)) + V_.row(F_(f, 1)) + V_.row(F_(f, 2))) / 3.0;
}

double Mesh3D::cell_volume(int t) const {
    return signed_volume(V_.row(T_(t, 0)), V_.row(T_(t, 1)), V_.row(T_(t, 2)), V_.row(T_(t, 3)));
}

}  // namespace veltrim::fem
