/*
 * Finds the closest point of a triangle by working out which of its features the point projects
 * onto. Corner and edge tests come interleaved and return early; a point that passes them all gets
 * barycentric weights on the face. When a flat triangle or rounding makes those weights unusable,
 * the three edges are searched as segments instead.
 */
#include "platform/geometry/point_triangle_squared_distance.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <cmath>

namespace veltrim::geometry {

namespace {

Eigen::Vector3d closest_on_segment(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b) {
    const Eigen::Vector3d ab = b - a;
    const double len2 = ab.squaredNorm();
    // Clamping keeps the result between a and b. An edge of zero length would divide by zero, so
    // it takes t = 0 and yields a.
    const double t = len2 > 0.0 ? std::clamp((p - a).dot(ab) / len2, 0.0, 1.0) : 0.0;
    return a + t * ab;
}

// For triangles of no area: the nearest of the three edges.
Eigen::Vector3d closest_on_edges(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                 const Eigen::Vector3d& c) {
    Eigen::Vector3d best = closest_on_segment(p, a, b);
    for (const Eigen::Vector3d& q : {closest_on_segment(p, b, c), closest_on_segment(p, c, a)})
        if ((q - p).squaredNorm() < (best - p).squaredNorm())
            best = q;
    return best;
}

// Voronoi regions of the corners, the edges and the face, tested in that order.
Eigen::Vector3d closest_point(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                              const Eigen::Vector3d& c) {
    const Eigen::Vector3d ab = b - a, ac = c - a, ap = p - a;
    const double d1 = ab.dot(ap), d2 = ac.dot(ap);
    if (d1 <= 0.0 && d2 <= 0.0)
        return a;
    const Eigen::Vector3d bp = p - b;
    const double d3 = ab.dot(bp), d4 = ac.dot(bp);
    if (d3 >= 0.0 && d4 <= d3)
        return b;
    // d1 - d3 equals |ab|^2, so the last test below keeps a zero-length edge from dividing by
    // zero. For a (0,0,0), b (1,0,0), c (0,1,0) and p (0.5,-1,0): d1 = 0.5, d3 = -0.5, vc = -1,
    // and the result is (0.5,0,0).
    const double vc = d1 * d4 - d3 * d2;
    if (vc <= 0.0 && d1 >= 0.0 && d3 <= 0.0 && d1 - d3 > 0.0)
        return a + (d1 / (d1 - d3)) * ab;
    const Eigen::Vector3d cp = p - c;
    const double d5 = ab.dot(cp), d6 = ac.dot(cp);
    if (d6 >= 0.0 && d5 <= d6)
        return c;
    const double vb = d5 * d2 - d1 * d6;
    if (vb <= 0.0 && d2 >= 0.0 && d6 <= 0.0 && d2 - d6 > 0.0)
        return a + (d2 / (d2 - d6)) * ac;
    const double va = d3 * d6 - d5 * d4;
    const double e1 = d4 - d3, e2 = d5 - d6;
    if (va <= 0.0 && e1 >= 0.0 && e2 >= 0.0 && e1 + e2 > 0.0)
        return b + (e1 / (e1 + e2)) * (c - b);
    const double denom = va + vb + vc;  // |ab x ac|^2 up to rounding
    // Written as a negation so that a NaN denom also lands here.
    if (!(denom > 0.0) || !std::isfinite(denom))
        return closest_on_edges(p, a, b, c);
    // With corners (0,0,0), (1,0,0), (0,1,0) and p (0.25,0.25,1), va = 0.5 and vb = vc = 0.25, so
    // denom = 1, v = w = 0.25 and the result is (0.25,0.25,0).
    const double v = vb / denom, w = vc / denom;
    if (!(v >= 0.0 && w >= 0.0 && v + w <= 1.0))  // rounding on a needle: stay on the triangle
        return closest_on_edges(p, a, b, c);
    return a + v * ab + w * ac;
}

}  // namespace

double point_triangle_squared_distance(const Eigen::Vector3d& p, const Eigen::Vector3d& a, const Eigen::Vector3d& b,
                                       const Eigen::Vector3d& c, Eigen::Vector3d& c_out) {
    c_out = closest_point(p, a, b, c);
    return (p - c_out).squaredNorm();
}

}  // namespace veltrim::geometry
