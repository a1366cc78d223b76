#include "platform/viewer/unproject_onto_mesh.h"

namespace veltrim::viewer {

void unproject_ray(const Eigen::Vector2f&, const Eigen::Matrix4f&, const Eigen::Matrix4f&, const Eigen::Vector4f&,
                   Eigen::Vector3f& source, Eigen::Vector3f& dir) {
    source.setZero();
    dir.setZero();
}

bool unproject_onto_mesh(const Eigen::Vector2f&, const Eigen::Matrix4f&, const Eigen::Matrix4f&, const Eigen::Vector4f&,
                         const Eigen::MatrixXd&, const Eigen::MatrixXi&, int& fid, Eigen::Vector3f& bc) {
    fid = -1;
    bc.setZero();
    return false;
}

}  // namespace veltrim::viewer
