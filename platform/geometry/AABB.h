#pragma once
// Axis-aligned bounding-box tree over the triangles of a mesh, for closest-point queries.
//
// The tree keeps its own copy of the triangle corners, so it stays valid when the caller's matrices
// change or go away. Building is single-threaded; queries only read the tree, so any number of
// threads may query one tree at once.

#include <Eigen/Core>
#include <Eigen/Geometry>

#include <vector>

namespace veltrim::geometry {

class AABB {
public:
    AABB() = default;
    // V  #V x 3 vertex positions; F  #F x 3 triangle indices into V. Throws std::invalid_argument on
    // a wrong shape, an index outside V or a triangle corner that is not finite (the tree is then empty).
    AABB(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F);

    // Replaces the tree by one over (V, F).
    void init(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F);

    // p  query point (units of V). face  the row of F with the closest point (among faces at the
    // same distance the lowest row); closest  that point. Returns the squared distance. Without any
    // triangle: +infinity, face -1 and closest all NaN.
    double squared_distance(const Eigen::Vector3d& p, int& face, Eigen::Vector3d& closest) const;

    int faces() const { return static_cast<int>(corners_.size()); }

private:
    struct Node {
        Eigen::AlignedBox3d box;
        int left = -1, right = -1;  // children; -1 for a leaf
        int begin = 0, end = 0;     // leaf: its faces are order_[begin..end)
    };
    struct Corners {
        Eigen::Vector3d a, b, c;
    };

    int build(int begin, int end, int depth);

    std::vector<Node> nodes_;
    std::vector<int> order_;        // face rows, grouped by leaf
    std::vector<Corners> corners_;  // per face row of F
    int depth_ = 0;
};

}  // namespace veltrim::geometry
