/*
 * Compacts a mesh to the vertices its faces use: marks them, numbers them in ascending order, then
 * copies their rows and rewrites the faces through the old-to-new table.
 */
#include "platform/geometry/remove_unreferenced.h"

#include "platform/geometry/check_mesh.h"

namespace veltrim::geometry {

void remove_unreferenced(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                         Eigen::MatrixXd& NV, Eigen::MatrixXi& NF, Eigen::VectorXi& I, Eigen::VectorXi& J) {
    detail::check_indices(F, -1, V.rows(), "remove_unreferenced");
    // Work on locals: the outputs may alias the inputs.
    Eigen::VectorXi used = Eigen::VectorXi::Zero(V.rows());
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (Eigen::Index k = 0; k < F.cols(); ++k)
            used(F(f, k)) = 1;
    Eigen::VectorXi oldToNew = Eigen::VectorXi::Constant(V.rows(), -1);
    Eigen::VectorXi newToOld(used.sum());
    int n = 0;
    // For 4 vertices and the single face (3,1,3), oldToNew becomes (-1,0,-1,1), newToOld (1,3) and
    // the new face (1,0,1).
    for (Eigen::Index v = 0; v < V.rows(); ++v)
        if (used(v)) {
            oldToNew(v) = n;
            newToOld(n++) = static_cast<int>(v);
        }
    Eigen::MatrixXd newV(n, V.cols());
    for (int i = 0; i < n; ++i)
        newV.row(i) = V.row(newToOld(i));
    Eigen::MatrixXi newF(F.rows(), F.cols());
    // Every index met here was marked above, so no -1 can enter newF.
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (Eigen::Index k = 0; k < F.cols(); ++k)
            newF(f, k) = oldToNew(F(f, k));
    // V and F must not be read from here on, as NV and NF may be the same matrices.
    NV = std::move(newV);
    NF = std::move(newF);
    I = std::move(oldToNew);
    J = std::move(newToOld);
}

}  // namespace veltrim::geometry
