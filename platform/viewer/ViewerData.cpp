/*
 * Holds the contents of one layer and records in dirty which parts the GPU buffers no longer
 * match. Setters check their input, convert it to fixed column counts (3 for positions, 6 for
 * points, 9 for lines) and then set the matching flags; drawing uploads the flagged parts and
 * resets them. Copies and moves treat contents, buffers and flags together, since the flags only
 * make sense for one pairing of contents and buffers. The buffer object belongs to a single layer,
 * and free_gl must run while the GL context is current.
 */
#include "platform/viewer/ViewerData.h"

#include "platform/viewer/MeshGL.h"

#include <iostream>
#include <utility>

namespace veltrim::viewer {

namespace {

// C  1 by >=3 (one colour for all) or n by >=3; false (with a message) otherwise.
bool row_colors(const char* what, const Eigen::MatrixXd& C, Eigen::Index n, Eigen::MatrixXd& out) {
    // A single row is accepted for whatever n is. Columns past the third, such as alpha, are
    // dropped below.
    if (C.cols() < 3 || (C.rows() != 1 && C.rows() != n)) {
        std::cerr << "ViewerData::" << what << ": colours are " << C.rows() << " x " << C.cols() << ", expected 1 x 3 or "
                  << n << " x 3; nothing added" << std::endl;
        return false;
    }
    // Both branches are made a MatrixXd because the conditional operator needs one common type.
    out = C.rows() == 1 ? Eigen::MatrixXd(C.leftCols(3).replicate(n, 1)) : Eigen::MatrixXd(C.leftCols(3));
    return true;
}

// P  n by 3 (or n by 2, z = 0) -> n by 3; false (with a message) for other column counts.
bool positions3(const char* what, const Eigen::MatrixXd& P, Eigen::MatrixXd& out) {
    // More than three columns pass and the extra ones are ignored. A default-constructed matrix
    // has 0 columns and is refused, so clear is the way to empty a mesh.
    if (P.cols() != 2 && P.cols() < 3) {
        std::cerr << "ViewerData::" << what << ": positions have " << P.cols() << " columns, expected 3; nothing added"
                  << std::endl;
        return false;
    }
    // Starting from zeros gives 2D input its z = 0.
    out = Eigen::MatrixXd::Zero(P.rows(), 3);
    out.leftCols(std::min<Eigen::Index>(3, P.cols())) = P.leftCols(std::min<Eigen::Index>(3, P.cols()));
    return true;
}

// Everything but the GPU side, copied from an lvalue or moved from an rvalue.
template <class Src>
void assign_contents(ViewerData& d, Src&& o) {
    // Forwarding o again for each member is sound: the cast itself moves nothing, and each
    // statement takes a different member. A new data member must be added to this list, or copies
    // and moves will silently lose it.
    d.V = std::forward<Src>(o).V;
    d.F = std::forward<Src>(o).F;
    d.V_uv = std::forward<Src>(o).V_uv;
    d.texture_R = std::forward<Src>(o).texture_R;
    d.texture_G = std::forward<Src>(o).texture_G;
    d.texture_B = std::forward<Src>(o).texture_B;
    d.texture_A = std::forward<Src>(o).texture_A;
    d.ambient = std::forward<Src>(o).ambient;
    d.diffuse = std::forward<Src>(o).diffuse;
    d.specular = std::forward<Src>(o).specular;
    d.points = std::forward<Src>(o).points;
    d.lines = std::forward<Src>(o).lines;
    d.labels_positions = std::forward<Src>(o).labels_positions;
    d.labels_strings = std::forward<Src>(o).labels_strings;
    d.is_visible = std::forward<Src>(o).is_visible;
    d.show_faces = std::forward<Src>(o).show_faces;
    d.show_lines = std::forward<Src>(o).show_lines;
    d.show_texture = std::forward<Src>(o).show_texture;
    d.show_overlay = std::forward<Src>(o).show_overlay;
    d.show_overlay_depth = std::forward<Src>(o).show_overlay_depth;
    d.show_custom_labels = std::forward<Src>(o).show_custom_labels;
    d.face_based = std::forward<Src>(o).face_based;
    d.round_points = std::forward<Src>(o).round_points;
    d.point_size = std::forward<Src>(o).point_size;
    d.line_width = std::forward<Src>(o).line_width;
    d.shininess = std::forward<Src>(o).shininess;
    d.line_color = std::forward<Src>(o).line_color;
    d.label_color = std::forward<Src>(o).label_color;
    d.id = std::forward<Src>(o).id;
}

}  // namespace

ViewerData::ViewerData() = default;

ViewerData::~ViewerData() { delete gl; }


// A copy never shares the GPU buffers of its source: it uploads its own on its first draw.
ViewerData::ViewerData(const ViewerData& o) {
    // The id is copied too, so two layers share it until one is given another.
    assign_contents(*this, o);
    gl = nullptr;
    dirty = DIRTY_ALL;
}

ViewerData& ViewerData::operator=(const ViewerData& o) {
    if (this != &o) {
        assign_contents(*this, o);
        dirty = DIRTY_ALL;  // keeps its own buffers (if any) and refills them
    }
    return *this;
}

ViewerData::ViewerData(ViewerData&& o) noexcept {
    assign_contents(*this, std::move(o));
    gl = std::exchange(o.gl, nullptr);
    // The flags move with the buffers, so a layer that was fully uploaded needs no new upload
    // after the move.
    dirty = std::exchange(o.dirty, static_cast<unsigned>(DIRTY_ALL));
}

ViewerData& ViewerData::operator=(ViewerData&& o) noexcept {
    if (this != &o) {
        assign_contents(*this, std::move(o));
        // The buffers follow the contents; the moved-from layer takes ours and refills them if drawn.
        std::swap(gl, o.gl);
        // These flags describe the buffers just taken from o. The ones o received hold our former
        // contents, so all of it must be refilled.
        dirty = o.dirty;
        o.dirty = DIRTY_ALL;
    }
    return *this;
}

// The matrices keep their column counts at zero rows. Material colours, id and the GPU object
// stay; marking everything dirty makes the next draw replace the old buffer contents.
void ViewerData::clear() {
    V.resize(0, 3);
    F.resize(0, 3);
    V_uv.resize(0, 2);
    texture_R.resize(0, 0);
    texture_G.resize(0, 0);
    texture_B.resize(0, 0);
    texture_A.resize(0, 0);
    clear_points();
    clear_edges();
    clear_labels();
    dirty = DIRTY_ALL;
}

void ViewerData::set_mesh(const Eigen::MatrixXd& Vin, const Eigen::MatrixXi& Fin) {
    // Converted into a local matrix so that the checks below can still refuse the call with V and
    // F untouched.
    Eigen::MatrixXd V3;
    if (!positions3("set_mesh", Vin, V3)) return;
    if (Fin.size() > 0 && Fin.cols() != 3) {
        std::cerr << "ViewerData::set_mesh: faces have " << Fin.cols() << " columns, expected 3; mesh not set"
                  << std::endl;
        return;
    }
    // The size test comes first because minCoeff and maxCoeff need at least one element. With 4
    // vertices the valid indices are 0 to 3.
    if (Fin.size() > 0 && (Fin.minCoeff() < 0 || Fin.maxCoeff() >= V3.rows())) {
        std::cerr << "ViewerData::set_mesh: a face index lies outside the " << V3.rows() << " vertices; mesh not set"
                  << std::endl;
        return;
    }
    V = std::move(V3);
    F = Fin.size() > 0 ? Fin : Eigen::MatrixXi(0, 3);
    // Texture coordinates survive if the vertex count is the same, so a mesh can be deformed
    // without setting them again; otherwise they no longer belong to these vertices and are
    // dropped.
    if (V_uv.rows() != V.rows()) V_uv.resize(0, 2);
    dirty |= DIRTY_MESH | DIRTY_UV;
}

void ViewerData::set_uv(const Eigen::MatrixXd& UV) {
    if (UV.rows() > 0 && UV.cols() < 2) {
        std::cerr << "ViewerData::set_uv: " << UV.cols() << " columns, expected 2; not set" << std::endl;
        return;
    }
    // The row count is not compared with V here, so coordinates may be set before the mesh;
    // set_mesh then keeps them if the counts agree.
    V_uv = UV.leftCols(std::min<Eigen::Index>(2, UV.cols()));
    dirty |= DIRTY_UV;
}

void ViewerData::set_texture(const Texture& R, const Texture& G, const Texture& B) {
    set_texture(R, G, B, Texture::Constant(R.rows(), R.cols(), 255));
}

void ViewerData::set_texture(const Texture& R, const Texture& G, const Texture& B, const Texture& A) {
    // All channels are compared with R before the first assignment, so a refusal leaves the old
    // texture whole.
    for (const Texture* t : {&G, &B, &A}) {
        if (t->rows() != R.rows() || t->cols() != R.cols()) {
            std::cerr << "ViewerData::set_texture: channels of different sizes; texture not set" << std::endl;
            return;
        }
    }
    texture_R = R;
    texture_G = G;
    texture_B = B;
    texture_A = A;
    dirty |= DIRTY_TEXTURE;
}

void ViewerData::uniform_colors(const Eigen::Vector3d& a, const Eigen::Vector3d& d, const Eigen::Vector3d& s) {
    // Alpha 1 is added and the four-component overload does the storing and flagging.
    uniform_colors(Eigen::Vector4d(a(0), a(1), a(2), 1.0), Eigen::Vector4d(d(0), d(1), d(2), 1.0),
                   Eigen::Vector4d(s(0), s(1), s(2), 1.0));
}

void ViewerData::uniform_colors(const Eigen::Vector4d& a, const Eigen::Vector4d& d, const Eigen::Vector4d& s) {
    ambient = a.cast<float>();
    diffuse = d.cast<float>();
    specular = s.cast<float>();
    dirty |= DIRTY_COLOR;
}

void ViewerData::add_points(const Eigen::MatrixXd& P, const Eigen::MatrixXd& C) {
    // Adding no points is not an error, whatever the column counts, and leaves dirty alone.
    if (P.rows() == 0) return;
    Eigen::MatrixXd P3, Cr;
    if (!positions3("add_points", P, P3) || !row_colors("add_points", C, P.rows(), Cr)) return;
    const Eigen::Index old = points.rows();
    // Keeps the existing rows and appends the new ones. Growing copies the whole matrix, so one
    // call with many points is much cheaper than many calls with one.
    points.conservativeResize(old + P.rows(), 6);
    points.block(old, 0, P.rows(), 3) = P3;
    points.block(old, 3, P.rows(), 3) = Cr;
    dirty |= DIRTY_POINTS;
}

// The old points go first, so input that add_points refuses leaves the layer without points.
void ViewerData::set_points(const Eigen::MatrixXd& P, const Eigen::MatrixXd& C) {
    clear_points();
    add_points(P, C);
}

void ViewerData::clear_points() {
    points.resize(0, 6);
    dirty |= DIRTY_POINTS;
}

void ViewerData::add_edges(const Eigen::MatrixXd& P1, const Eigen::MatrixXd& P2, const Eigen::MatrixXd& C) {
    if (P1.rows() == 0 && P2.rows() == 0) return;
    // Row counts must agree before conversion, as row i of P1 and row i of P2 form one segment.
    // The two may still differ in columns, one being 2D and the other 3D.
    if (P1.rows() != P2.rows()) {
        std::cerr << "ViewerData::add_edges: " << P1.rows() << " start points but " << P2.rows()
                  << " end points; nothing added" << std::endl;
        return;
    }
    Eigen::MatrixXd A, B, Cr;
    if (!positions3("add_edges", P1, A) || !positions3("add_edges", P2, B) ||
        !row_colors("add_edges", C, P1.rows(), Cr))
        return;
    const Eigen::Index old = lines.rows();
    // Each row is a complete segment: start in columns 0 to 2, end in 3 to 5, colour in 6 to 8.
    lines.conservativeResize(old + P1.rows(), 9);
    lines.block(old, 0, P1.rows(), 3) = A;
    lines.block(old, 3, P1.rows(), 3) = B;
    lines.block(old, 6, P1.rows(), 3) = Cr;
    dirty |= DIRTY_LINES;
}

void ViewerData::set_edges(const Eigen::MatrixXd& P, const Eigen::MatrixXi& E, const Eigen::MatrixXd& C) {
    // As in set_points, the old edges are gone even if the new ones are refused; an empty E simply
    // clears.
    clear_edges();
    if (E.rows() == 0) return;
    // The column test must come first, since leftCols(2) needs two columns.
    if (E.cols() < 2 || E.leftCols(2).minCoeff() < 0 || E.leftCols(2).maxCoeff() >= P.rows()) {
        std::cerr << "ViewerData::set_edges: an edge index lies outside the " << P.rows()
                  << " points; nothing added" << std::endl;
        return;
    }
    Eigen::MatrixXd P3;
    if (!positions3("set_edges", P, P3)) return;
    Eigen::MatrixXd P1(E.rows(), 3), P2(E.rows(), 3);
    // Indexed edges are expanded to separate end points, so the edge (2, 0) becomes rows 2 and 0
    // of P3. Colours therefore count per edge, not per point.
    for (Eigen::Index i = 0; i < E.rows(); ++i) {
        P1.row(i) = P3.row(E(i, 0));
        P2.row(i) = P3.row(E(i, 1));
    }
    add_edges(P1, P2, C);
}

void ViewerData::clear_edges() {
    lines.resize(0, 9);
    dirty |= DIRTY_LINES;
}

// Positions and strings are parallel lists and must grow and shrink together. No dirty flag is
// set, as there is none for labels.
void ViewerData::add_label(const Eigen::VectorXd& P, const std::string& str) {
    Eigen::Vector3d p = Eigen::Vector3d::Zero();
    for (Eigen::Index i = 0; i < std::min<Eigen::Index>(3, P.size()); ++i) p(i) = P(i);
    labels_positions.push_back(p);
    labels_strings.push_back(str);
}

void ViewerData::clear_labels() {
    labels_positions.clear();
    labels_strings.clear();
}

void ViewerData::free_gl() {
    if (gl) {
        // The GL objects are released before the owner is deleted. With gl null again, the next
        // draw creates a new one and uploads everything.
        gl->free();
        delete gl;
        gl = nullptr;
    }
    dirty = DIRTY_ALL;
}

}  // namespace veltrim::viewer
