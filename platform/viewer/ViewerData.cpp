#include "platform/viewer/ViewerData.h"

namespace veltrim::viewer {

namespace {

Eigen::MatrixXd row_colors(const Eigen::MatrixXd& C, Eigen::Index n) {
    if (C.rows() == 1) return C.leftCols(3).replicate(n, 1);
    return C.leftCols(3);
}

}  // namespace

ViewerData::ViewerData() = default;
ViewerData::~ViewerData() = default;
ViewerData::ViewerData(const ViewerData& o) = default;
ViewerData& ViewerData::operator=(const ViewerData& o) = default;
ViewerData::ViewerData(ViewerData&& o) noexcept = default;
ViewerData& ViewerData::operator=(ViewerData&& o) noexcept = default;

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
    V = Vin;
    F = Fin;
    if (V_uv.rows() != V.rows()) V_uv.resize(0, 2);
    dirty |= DIRTY_MESH | DIRTY_UV;
}

void ViewerData::set_uv(const Eigen::MatrixXd& UV) {
    V_uv = UV;
    dirty |= DIRTY_UV;
}

void ViewerData::set_texture(const Texture& R, const Texture& G, const Texture& B) {
    set_texture(R, G, B, Texture::Constant(R.rows(), R.cols(), 255));
}

void ViewerData::set_texture(const Texture& R, const Texture& G, const Texture& B, const Texture& A) {
    texture_R = R;
    texture_G = G;
    texture_B = B;
    texture_A = A;
    dirty |= DIRTY_TEXTURE;
}

void ViewerData::uniform_colors(const Eigen::Vector3d& a, const Eigen::Vector3d& d, const Eigen::Vector3d& s) {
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
    if (P.rows() == 0) return;
    const Eigen::MatrixXd Cr = row_colors(C, P.rows());
    const Eigen::Index old = points.rows();
    points.conservativeResize(old + P.rows(), 6);
    for (Eigen::Index i = 0; i < P.rows(); ++i) {
        points.block(old + i, 0, 1, 3) = P.block(i, 0, 1, 3);
        points.block(old + i, 3, 1, 3) = Cr.row(i);
    }
    dirty |= DIRTY_POINTS;
}

void ViewerData::set_points(const Eigen::MatrixXd& P, const Eigen::MatrixXd& C) {
    clear_points();
    add_points(P, C);
}

void ViewerData::clear_points() {
    points.resize(0, 6);
    dirty |= DIRTY_POINTS;
}

void ViewerData::add_edges(const Eigen::MatrixXd& P1, const Eigen::MatrixXd& P2, const Eigen::MatrixXd& C) {
    if (P1.rows() == 0) return;
    const Eigen::MatrixXd Cr = row_colors(C, P1.rows());
    const Eigen::Index old = lines.rows();
    lines.conservativeResize(old + P1.rows(), 9);
    for (Eigen::Index i = 0; i < P1.rows(); ++i) {
        lines.block(old + i, 0, 1, 3) = P1.block(i, 0, 1, 3);
        lines.block(old + i, 3, 1, 3) = P2.block(i, 0, 1, 3);
        lines.block(old + i, 6, 1, 3) = Cr.row(i);
    }
    dirty |= DIRTY_LINES;
}

void ViewerData::set_edges(const Eigen::MatrixXd& P, const Eigen::MatrixXi& E, const Eigen::MatrixXd& C) {
    clear_edges();
    Eigen::MatrixXd P1(E.rows(), 3), P2(E.rows(), 3);
    for (Eigen::Index i = 0; i < E.rows(); ++i) {
        P1.row(i) = P.row(E(i, 0)).leftCols(3);
        P2.row(i) = P.row(E(i, 1)).leftCols(3);
    }
    add_edges(P1, P2, C);
}

void ViewerData::clear_edges() {
    lines.resize(0, 9);
    dirty |= DIRTY_LINES;
}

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

void ViewerData::free_gl() {}

}  // namespace veltrim::viewer
