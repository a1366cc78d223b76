#include "platform/viewer/ViewerCore.h"

#include "platform/viewer/ViewerData.h"

namespace veltrim::viewer {

ViewerCore::ViewerCore() = default;

void ViewerCore::align_camera_center(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F) {
    get_scale_and_shift_to_fit_mesh(V, F, camera_base_zoom, camera_base_translation);
}

void ViewerCore::align_camera_center(const Eigen::MatrixXd& V) { align_camera_center(V, Eigen::MatrixXi()); }

void ViewerCore::get_scale_and_shift_to_fit_mesh(const Eigen::MatrixXd& V, const Eigen::MatrixXi& /*F*/, float& zoom,
                                                 Eigen::Vector3f& shift) const {
    if (V.rows() == 0) return;
    Eigen::MatrixXd P = V.leftCols(std::min<Eigen::Index>(3, V.cols()));
    if (P.cols() == 2) P.conservativeResize(Eigen::NoChange, 3), P.col(2).setZero();
    const Eigen::RowVector3d lo = P.colwise().minCoeff(), hi = P.colwise().maxCoeff();
    const Eigen::RowVector3d centre = 0.5 * (lo + hi);
    shift = -centre.transpose().cast<float>();
    const double extent = (hi - lo).maxCoeff();
    zoom = extent > 0 ? static_cast<float>(2.0 / extent) : 1.f;
}

void ViewerCore::set_rotation_type(RotationType value) { rotation_type = value; }

void ViewerCore::update_matrices() {}

void ViewerCore::clear_framebuffers() {}

void ViewerCore::draw(ViewerData& /*data*/, bool /*update*/) {}

Eigen::Vector3f ViewerCore::project(const Eigen::Vector3f& world) const {
    const Eigen::Vector4f clip = proj * view * world.homogeneous();
    const Eigen::Vector3f ndc = clip.head<3>() / clip(3);
    return {viewport(0) + viewport(2) * (ndc(0) + 1.f) / 2.f, viewport(1) + viewport(3) * (ndc(1) + 1.f) / 2.f,
            (ndc(2) + 1.f) / 2.f};
}

}  // namespace veltrim::viewer
