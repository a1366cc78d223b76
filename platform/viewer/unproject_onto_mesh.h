#pragma once
// Mouse picking: the ray through a window position, cast onto a triangle mesh. No OpenGL needed.

#include <Eigen/Core>

namespace veltrim::viewer {

// pos       window position (x right, y up from the bottom of the viewport's window), pixels
// view      4 by 4 view matrix; proj  4 by 4 projection matrix
// viewport  x, y, width, height in pixels
// V, F      #V by 3 vertices, #F by 3 triangles (faces with indices outside V are skipped)
// fid       index of the nearest hit face between the near and the far plane, -1 without a hit
// bc        its barycentric coordinates (weights of F(fid, 0..2)); zero without a hit
// Returns whether the ray hits the mesh.
bool unproject_onto_mesh(const Eigen::Vector2f& pos, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
                         const Eigen::Vector4f& viewport, const Eigen::MatrixXd& V, const Eigen::MatrixXi& F,
                         int& fid, Eigen::Vector3f& bc);

// Window position -> world ray: source on the near plane, unit direction towards the far plane.
// Both are zero when the viewport is empty or the matrices cannot be inverted.
void unproject_ray(const Eigen::Vector2f& pos, const Eigen::Matrix4f& view, const Eigen::Matrix4f& proj,
                   const Eigen::Vector4f& viewport, Eigen::Vector3f& source, Eigen::Vector3f& dir);

}  // namespace veltrim::viewer
