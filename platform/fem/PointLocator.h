#pragma once
// Finds the tetrahedron that contains a point, through a uniform grid of cells over the mesh.
// In: V #V x 3, T #T x 4 (positive tetrahedra). A point on a shared face, edge or vertex is given
// to the tetrahedron in which it lies deepest (largest smallest barycentric coordinate).

#include <Eigen/Core>

#include <vector>

namespace veltrim::fem {

class PointLocator {
public:
    struct Hit {
        int cell = -1;              // -1: outside the mesh
        Eigen::Vector4d lambda = Eigen::Vector4d::Zero();  // barycentric coordinates in that cell
    };

    PointLocator() = default;
    PointLocator(const Eigen::MatrixXd& V, const Eigen::MatrixXi& T);

    // Points within 1e-8 of the bounding-box diagonal outside the mesh count as inside.
    Hit locate(const Eigen::RowVector3d& p) const;
    bool empty() const { return T_.rows() == 0; }

private:
    int cell_of(double x, int axis) const;

    Eigen::MatrixXd V_;
    Eigen::MatrixXi T_;
    Eigen::RowVector3d lo_ = Eigen::RowVector3d::Zero(), size_ = Eigen::RowVector3d::Ones();
    int dims_[3] = {1, 1, 1};
    double tol_ = 0;
    std::vector<int> offset_, items_;
};

}  // namespace veltrim::fem
