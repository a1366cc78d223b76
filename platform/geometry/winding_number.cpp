/*
 * Computes winding numbers by direct summation: each query point visits every triangle, so the
 * cost grows with points times triangles. Both public overloads run check() before the unchecked
 * kernel, which indexes V without any test of its own. The batch overload spreads the points over
 * parallel tasks that share the mesh read-only and write separate entries of W.
 */
#include "platform/geometry/winding_number.h"

#include "platform/geometry/check_mesh.h"

#include <Eigen/Geometry>
#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include <cmath>

namespace veltrim::geometry {

namespace {

// Sum over the triangles of half the signed solid angle, divided by 2 pi: tan(omega / 2) =
// a . (b x c) / (|a||b||c| + (a.b)|c| + (a.c)|b| + (b.c)|a|) with a, b, c the corners seen from p.
double winding_number_unchecked(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                                const Eigen::Vector3d& p) {
    double sum = 0.0;
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        const Eigen::Vector3d a = V.row(F(f, 0)).transpose() - p;
        const Eigen::Vector3d b = V.row(F(f, 1)).transpose() - p;
        const Eigen::Vector3d c = V.row(F(f, 2)).transpose() - p;
        const double la = a.norm(), lb = b.norm(), lc = c.norm();
        const double num = a.dot(b.cross(c));
        const double den = la * lb * lc + a.dot(b) * lc + a.dot(c) * lb + b.dot(c) * la;
        // atan2 keeps the quadrant when den is negative or zero: num = 1, den = -1 gives 3/4 pi,
        // where atan(num / den) would give -1/4 pi.
        sum += std::atan2(num, den);
    }
    // Each term is half a solid angle, so a closed surface around p sums to 2 pi and yields 1.
    return sum / (2.0 * M_PI);
}

void check(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F) {
    detail::check_columns(V, 3, "winding_number", "V");
    detail::check_indices(F, 3, V.rows(), "winding_number");
}

}  // namespace

double winding_number(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                      const Eigen::Ref<const Eigen::RowVector3d>& p) {
    check(V, F);
    return winding_number_unchecked(V, F, p.transpose());
}

void winding_number(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                    const Eigen::Ref<const Eigen::MatrixXd>& O, Eigen::VectorXd& W) {
    check(V, F);
    detail::check_columns(O, 3, "winding_number", "O");
    // W gets its size before the loop because the tasks write into it concurrently; no query
    // points leave it empty.
    W.resize(O.rows());
    if (O.rows() > 0)
        tbb::parallel_for(tbb::blocked_range<Eigen::Index>(0, O.rows()), [&](const tbb::blocked_range<Eigen::Index>& r) {
            for (Eigen::Index i = r.begin(); i != r.end(); ++i)
                W(i) = winding_number_unchecked(V, F, O.row(i).transpose());
        });
}

}  // namespace veltrim::geometry
