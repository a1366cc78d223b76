#pragma once
// A GUI holding tracked markers for the export tests: a lattice of markers in image coordinates,
// moved frame by frame by a given map, with its triangle mesh.

#include "app/GUI.h"

#include <Eigen/Core>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veltrim::test {

// (row, column, slice) of a marker in frame f -> its position in that frame (image coordinates).
using MarkerMotion = std::function<Eigen::RowVector3d(int f, const Eigen::RowVector3d& p0)>;

// nr x nc markers at rows row0 + i * spacing, columns col0 + j * spacing, slice z; index i * nc + j.
inline Eigen::MatrixXd Lattice(int nr, int nc, double row0, double col0, double spacing, double z) {
    Eigen::MatrixXd P(nr * nc, 3);
    for (int i = 0; i < nr; ++i)
        for (int j = 0; j < nc; ++j) P.row(i * nc + j) << row0 + i * spacing, col0 + j * spacing, z;
    return P;
}

// Two triangles per lattice cell.
inline Eigen::MatrixXi LatticeMesh(int nr, int nc) {
    Eigen::MatrixXi F(2 * (nr - 1) * (nc - 1), 3);
    int t = 0;
    for (int i = 0; i + 1 < nr; ++i)
        for (int j = 0; j + 1 < nc; ++j) {
            const int a = i * nc + j, b = a + 1, c = a + nc, d = c + 1;
            F.row(t++) << a, b, d;
            F.row(t++) << a, d, c;
        }
    return F;
}

// markerRecord, framesLoaded and markerPointLocArray of g from the frame-0 positions (N x 3, image
// coordinates) moved by motion; markerMeshF = F.
inline void SetTrackedMarkers(GUI& g, const Eigen::MatrixXd& p0, int frames, const MarkerMotion& motion,
                              const Eigen::MatrixXi& F) {
    g.markerRecord.assign(static_cast<size_t>(frames), markerRecord_t{});
    for (int f = 0; f < frames; ++f) {
        markerRecord_t& rec = g.markerRecord[static_cast<size_t>(f)];
        rec.num = static_cast<int>(p0.rows());
        rec.loc.resize(p0.rows(), 4);
        for (Eigen::Index i = 0; i < p0.rows(); ++i) {
            rec.loc.block<1, 3>(i, 0) = f == 0 ? Eigen::RowVector3d(p0.row(i)) : motion(f, p0.row(i));
            rec.loc(i, 3) = 3.0;
        }
        rec.energy = Eigen::VectorXd::Constant(p0.rows(), -0.5);
        rec.size = Eigen::VectorXi::Constant(p0.rows(), 4);
    }
    g.framesLoaded = frames;
    g.markerMeshF = F;
    g.UpdateMarkerPointLocArray();
}

// An empty directory under the working directory; returns its path.
inline std::string FreshDir(const std::string& name) {
    std::filesystem::remove_all(name);
    std::filesystem::create_directories(name);
    return std::filesystem::absolute(name).string();
}

}  // namespace veltrim::test
