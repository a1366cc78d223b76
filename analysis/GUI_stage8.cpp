// Stage 8: the result exports (VTU, OBJ, text table, TIFF stacks) and the global movement of the
// markers inside the global-displacement area.

#include "analysis/VTUwriter.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "image/TiffReader.h"
#include "platform/geometry/procrustes.h"
#include "platform/geometry/writeOBJ.h"

#include <Eigen/SVD>
#include <fmt/format.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <ctime>
#include <iostream>
#include <string>
#include <vector>

namespace veltrim {

namespace {

// path without its last "." and what follows, "-", tag, "-", local time "%m_%dT%H_%M", then
// "-frame<frame>" when frame >= 0, then extension.
std::string GetFileName(const std::string& path, int frame, const std::string& extension, const std::string& tag) {
    const std::string::size_type dot = path.rfind('.');
    std::string name = dot == std::string::npos ? path : path.substr(0, dot);
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%m_%dT%H_%M", &local);
    name += "-" + tag + "-" + stamp;
    if (frame >= 0) name += "-frame" + std::to_string(frame);
    return name + extension;
}

bool PhysicalResolution(double resolutionX, double resolutionY, double resolutionZ) {
    return resolutionX > 0 && resolutionY > 0 && resolutionZ > 0;
}

// positions  per frame N x 3 display coordinates (x along columns, y along rows, z slices)
// out        the same in micrometres (x * resolutionY, y * resolutionX, z * resolutionZ) when all
//            three resolutions are positive, else an unchanged copy (pixels)
void GetPhysicalLocation(const std::vector<Eigen::MatrixXd>& positions, double resolutionX, double resolutionY,
                         double resolutionZ, std::vector<Eigen::MatrixXd>& out) {
    out = positions;
    if (PhysicalResolution(resolutionX, resolutionY, resolutionZ)) {
        logger().info("Using physical unit. Row dist = {}, col dist = {}, depth dist = {}", resolutionX, resolutionY,
                      resolutionZ);
        for (Eigen::MatrixXd& p : out) {
            if (p.cols() < 3) continue;
            p.col(0) *= resolutionY;
            p.col(1) *= resolutionX;
            p.col(2) *= resolutionZ;
        }
    } else {
        logger().info("Physical resolution invalid. Using pixel as unit.");
    }
}

void FileError(const std::string& msg) {
    logger().error("{}", msg);
    std::cerr << msg << std::endl;
}

// The markers of every loaded frame as one consistent set: a position matrix per frame, all of the
// frame-0 count, three columns. With needMesh also triangles whose corners are markers.
bool MarkersExportable(const GUI& g, bool needMesh, const char* what) {
    const int frames = std::max(g.framesLoaded, 0);
    if (frames == 0) return true;
    std::string why;
    if (g.markerPointLocArray.size() < static_cast<size_t>(frames)) {
        why = fmt::format("marker positions exist for {} of the {} loaded frames", g.markerPointLocArray.size(),
                          frames);
    } else {
        const Eigen::Index n = g.markerPointLocArray[0].rows();
        for (int f = 0; f < frames && why.empty(); ++f) {
            const Eigen::MatrixXd& p = g.markerPointLocArray[static_cast<size_t>(f)];
            if (p.rows() != n || p.cols() != 3)
                why = fmt::format("frame {} holds {} x {} marker positions, frame 0 holds {} x 3", f, p.rows(),
                                  p.cols(), n);
        }
        if (why.empty() && needMesh) {
            if (g.markerMeshF.rows() == 0 || g.markerMeshF.cols() != 3)
                why = "there is no marker mesh (stage 6 builds it)";
            else if (g.markerMeshF.minCoeff() < 0 || g.markerMeshF.maxCoeff() >= n)
                why = fmt::format("the marker mesh refers to markers outside the {} markers", n);
        }
    }
    if (why.empty()) return true;
    logger().error("{}: nothing written: {}.", what, why);
    return false;
}

// Mean of the rows of D whose flag is set; zero when no row is flagged.
Eigen::RowVector3d FlaggedMean(const Eigen::MatrixXd& D, const std::vector<bool>& flags) {
    Eigen::RowVector3d sum = Eigen::RowVector3d::Zero();
    int count = 0;
    for (Eigen::Index i = 0; i < D.rows() && i < static_cast<Eigen::Index>(flags.size()); ++i)
        if (flags[static_cast<size_t>(i)]) {
            sum += D.row(i);
            ++count;
        }
    return count > 0 ? Eigen::RowVector3d(sum / count) : Eigen::RowVector3d::Zero();
}

int CountFlags(const std::vector<bool>& flags) {
    int n = 0;
    for (bool b : flags) n += b;
    return n;
}

// Exported points: a copy of P with z lowered to the first slice of the depth crop (layerBegin
// slices, in the units of P).
Eigen::MatrixXd ShiftedPoints(const Eigen::MatrixXd& P, double zShift) {
    Eigen::MatrixXd V = P;
    V.col(2).array() -= zShift;
    return V;
}

// u with unit length, or unchanged when its squared length is not greater than 0.
Eigen::RowVector3d Unit(const Eigen::RowVector3d& u) {
    const double n2 = u.squaredNorm();
    return n2 > 0 ? Eigen::RowVector3d(u / std::sqrt(n2)) : u;
}

// P  N x 3 positions, U  N x 3 displacements, F  M x 3 triangles; returns M x 3: per triangle the
// diagonal (du_x/dx, du_y/dy, du_z/dz) of the gradient of the linearly interpolated displacement in
// the triangle's plane. A triangle of zero area gives NaN.
Eigen::MatrixXd TriangleJacobian(const Eigen::MatrixXd& P, const Eigen::MatrixXd& U, const Eigen::MatrixXi& F) {
    Eigen::MatrixXd J(F.rows(), 3);
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const int a = F(t, 0), b = F(t, 1), c = F(t, 2);
        const Eigen::RowVector3d pA = P.row(a), pB = P.row(b), pC = P.row(c);
        const Eigen::RowVector3d AB = pB - pA, AC = pC - pA, BA = pA - pB, BC = pC - pB;

        const Eigen::RowVector3d eAC = Unit(AC);
        const Eigen::RowVector3d wB = Unit(AB - AB.dot(eAC) * eAC);
        const Eigen::RowVector3d gB = AC.norm() * wB;

        const Eigen::RowVector3d eBA = Unit(BA);
        const Eigen::RowVector3d wC = Unit(BC - BC.dot(eBA) * eBA);
        const Eigen::RowVector3d gC = BA.norm() * wC;

        const double lAB2 = AB.squaredNorm(), lAC2 = AC.squaredNorm(), lBC2 = BC.squaredNorm();
        const double s = 4 * lAB2 * lAC2 - (lAC2 + lAB2 - lBC2) * (lAC2 + lAB2 - lBC2);
        const double d = std::sqrt(s) / 2;

        for (int k = 0; k < 3; ++k)
            J(t, k) = ((U(b, k) - U(a, k)) * gB(k) + (U(c, k) - U(a, k)) * gC(k)) / d;
    }
    return J;
}

}  // namespace

bool GUI::SaveMeshToVTU_point(bool onlyFirstFrame, bool accumulativeAbsolute, bool accumulativeRelative,
                              bool incrementalAbsolute, bool incrementalRelative) {
    static VTUWriter writer(true);
    if (!MarkersExportable(*this, true, "VTU export (point data)")) return false;
    const int frames = std::max(framesLoaded, 0);
    std::vector<Eigen::MatrixXd> P;
    GetPhysicalLocation({markerPointLocArray.begin(), markerPointLocArray.begin() + frames}, resolutionX,
                        resolutionY, resolutionZ, P);
    std::vector<bool> inArea;
    GetMarkersInAvgDispArea(inArea);
    if ((accumulativeRelative || incrementalRelative) && frames > 0 && CountFlags(inArea) == 0)
        logger().warn(
            "No marker inside the global-displacement area: the relative displacement fields subtract nothing.");
    const double zShift = layerBegin * (PhysicalResolution(resolutionX, resolutionY, resolutionZ) ? resolutionZ : 1.0);

    for (int f = 0; f < frames; ++f) {
        const std::string name =
            GetFileName(imagePath, f, ".vtu", onlyFirstFrame ? "FixedMesh-point" : "MovingMesh-point");
        const Eigen::MatrixXd A = P[f] - P[0];
        const Eigen::MatrixXd I = f == 0 ? Eigen::MatrixXd(Eigen::MatrixXd::Zero(P[0].rows(), 3)) : P[f] - P[f - 1];
        if (accumulativeAbsolute) writer.add_field("accumulative displacement (absolute)", A);
        if (incrementalAbsolute) writer.add_field("incremental displacement (absolute)", I);
        if (accumulativeRelative)
            writer.add_field("accumulative displacement (relative)", A.rowwise() - FlaggedMean(A, inArea));
        if (incrementalRelative)
            writer.add_field("incremental displacement (relative)", I.rowwise() - FlaggedMean(I, inArea));
        if (!writer.write_tet_mesh(name, ShiftedPoints(onlyFirstFrame ? P[0] : P[f], zShift), markerMeshF)) {
            FileError("ERROR writing VTU " + name);
            return false;
        }
    }
    return true;
}

bool GUI::SaveMeshToVTU_cell(bool onlyFirstFrame) {
    static VTUWriter writer(true);
    if (!MarkersExportable(*this, true, "VTU export (cell data)")) return false;
    const int frames = std::max(framesLoaded, 0);
    std::vector<Eigen::MatrixXd> P;
    GetPhysicalLocation({markerPointLocArray.begin(), markerPointLocArray.begin() + frames}, resolutionX,
                        resolutionY, resolutionZ, P);
    const double zShift = layerBegin * (PhysicalResolution(resolutionX, resolutionY, resolutionZ) ? resolutionZ : 1.0);

    for (int f = 0; f < frames; ++f) {
        const std::string name =
            GetFileName(imagePath, f, ".vtu", onlyFirstFrame ? "FixedMesh-cell" : "MovingMesh-cell");
        const Eigen::MatrixXd I = f == 0 ? Eigen::MatrixXd(Eigen::MatrixXd::Zero(P[0].rows(), 3)) : P[f] - P[f - 1];
        // One value per triangle: cell data, which VTK readers accept (a point array of the
        // triangle count would make them refuse the file).
        writer.add_cell_field("jacobian", TriangleJacobian(P[f], I, markerMeshF));
        if (!writer.write_tet_mesh(name, ShiftedPoints(onlyFirstFrame ? P[0] : P[f], zShift), markerMeshF)) {
            FileError("ERROR writing VTU " + name);
            return false;
        }
    }
    return true;
}

bool GUI::SaveImageToTIFF(bool saveMarkerChannel, bool saveCellChannel, int cellChannel) {
    const int frames = std::max(framesLoaded, 0);
    std::vector<image_t> cellImg;
    if (saveCellChannel && frames > 0) {
        if (cellChannel < 0 || cellChannel >= channelPerSlice) {
            logger().error("Cell channel {} is not one of the {} channels of the stack.", cellChannel,
                           channelPerSlice);
        } else {
            std::vector<bool> mask(static_cast<size_t>(channelPerSlice), false);
            mask[static_cast<size_t>(cellChannel)] = true;
            const crop_t& crop = cropArea[0];
            if (!ReadTif(imagePath, layerPerImg, mask, desiredFrames, cellImg, crop.r0, crop.c0, crop.r1, crop.c1))
                logger().error("The cell channel {} could not be read from {}.", cellChannel, imagePath);
        }
    }

    std::vector<int> noCellVolume;
    for (int f = 0; f < frames; ++f) {
        if (saveMarkerChannel) {
            const std::string name = GetFileName(imagePath, f, ".tif", "marker_channel");
            if (f >= static_cast<int>(imgData.size())) {
                FileError(fmt::format("ERROR writing TIFF {}: frame {} is not loaded", name, f));
                return false;
            }
            if (!WriteTif(name, imgData[f], layerBegin, layerEnd)) return false;
        }
        if (saveCellChannel) {
            // A frame the re-read did not yield whole is reported, never written from an empty volume.
            if (f >= static_cast<int>(cellImg.size()) || layerEnd >= static_cast<int>(cellImg[f].size()) ||
                cellImg[f].empty()) {
                noCellVolume.push_back(f);
                continue;
            }
            if (!WriteTif(GetFileName(imagePath, f, ".tif", "cell_channel"), cellImg[f], layerBegin, layerEnd))
                return false;
        }
    }
    if (!noCellVolume.empty()) {
        std::string list;
        for (int f : noCellVolume) list += (list.empty() ? "" : ", ") + std::to_string(f);
        FileError(fmt::format("Cell channel export: no cell volume for frames {} of {}; those files are not written.",
                              list, frames));
        return false;
    }
    return true;
}

void GUI::SaveMeshToOBJ() {
    if (!MarkersExportable(*this, true, "OBJ export")) return;
    const int frames = std::max(framesLoaded, 0);
    std::vector<Eigen::MatrixXd> P;
    GetPhysicalLocation({markerPointLocArray.begin(), markerPointLocArray.begin() + frames}, resolutionX,
                        resolutionY, resolutionZ, P);
    const double zShift = layerBegin * (PhysicalResolution(resolutionX, resolutionY, resolutionZ) ? resolutionZ : 1.0);
    for (int f = 0; f < frames; ++f) {
        const std::string name = GetFileName(imagePath, f, ".obj", "marker");
        if (!geometry::writeOBJ(name, ShiftedPoints(P[f], zShift), markerMeshF)) logger().warn("Write to OBJ failed");
    }
}

void GUI::SaveDisplacementToTXT() {
    if (!MarkersExportable(*this, false, "Displacement table")) return;
    const int frames = std::max(framesLoaded, 0);
    std::vector<Eigen::MatrixXd> P;
    GetPhysicalLocation({markerPointLocArray.begin(), markerPointLocArray.begin() + frames}, resolutionX,
                        resolutionY, resolutionZ, P);
    const std::string name = GetFileName(imagePath, 0, ".txt", "displacement");
    FILE* fp = std::fopen(name.c_str(), "w+");
    if (!fp) {
        FileError("ERROR writing the displacement table " + name);
        return;
    }
    for (int f = 0; f < frames; ++f) {
        const Eigen::MatrixXd D = P[f] - P[0];
        std::fprintf(fp,
                     "## Raw displacement with respective to the first frame, without subtracting mean global "
                     "displacement\n");
        std::fprintf(fp, "## Frame %d\n", f);
        for (Eigen::Index i = 0; i < D.rows(); ++i) {
            for (int k = 0; k < 3; ++k) std::fprintf(fp, "%f ", D(i, k));
            std::fprintf(fp, "\n");
        }
        std::fprintf(fp, "\n");
    }
    if (std::fclose(fp) != 0) FileError("ERROR writing the displacement table " + name);
}

void GUI::GetMarkersInAvgDispArea(std::vector<bool>& flags) {
    const int num = markerRecord.empty() ? 0 : std::max(markerRecord[0].num, 0);
    flags.assign(static_cast<size_t>(num), false);
    const Eigen::Index n =
        markerRecord.empty() || markerRecord[0].loc.cols() < 2 ? 0 : std::min<Eigen::Index>(num, markerRecord[0].loc.rows());

    const crop_t& area = cropArea[1];
    const double rowLo = area.r0 == -1 ? 0 : area.r0, rowHi = area.r1 == -1 ? imgRows : area.r1;
    const double colLo = area.c0 == -1 ? 0 : area.c0, colHi = area.c1 == -1 ? imgCols : area.c1;
    int count = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double x = markerRecord[0].loc(i, 0), y = markerRecord[0].loc(i, 1);
        const bool in = rowLo < x && x < rowHi && colLo < y && y < colHi;
        flags[static_cast<size_t>(i)] = in;
        count += in;
    }
    logger().info("#markerInAvgDispArea = {}", count);
}

void GUI::EstimateGlobalMovement(int frame, const std::vector<bool>& flags, Eigen::MatrixXd& R, Eigen::VectorXd& T) {
    R = Eigen::MatrixXd::Identity(3, 3);
    T = Eigen::VectorXd::Zero(3);
    if (frame < 0 || frame >= static_cast<int>(markerPointLocArray.size())) {
        logger().warn("Global movement: frame {} has no marker positions; global movement not removed.", frame);
        return;
    }
    const Eigen::MatrixXd& cur = markerPointLocArray[static_cast<size_t>(frame)];
    const Eigen::MatrixXd& ref = markerPointLocArray[0];
    std::vector<Eigen::Index> rows;
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i] && static_cast<Eigen::Index>(i) < cur.rows() && static_cast<Eigen::Index>(i) < ref.rows())
            rows.push_back(static_cast<Eigen::Index>(i));
    const Eigen::Index m = static_cast<Eigen::Index>(rows.size());
    const bool threeColumns = cur.cols() == 3 && ref.cols() == 3;
    Eigen::MatrixXd X(threeColumns ? m : 0, 3), Y(threeColumns ? m : 0, 3);
    for (Eigen::Index j = 0; j < X.rows(); ++j) {
        X.row(j) = cur.row(rows[static_cast<size_t>(j)]);
        Y.row(j) = ref.row(rows[static_cast<size_t>(j)]);
    }

    // A rotation needs three markers that span a plane, in both frames.
    const auto spansPlane = [](const Eigen::MatrixXd& Z) {
        if (Z.rows() < 3) return false;
        const Eigen::MatrixXd centred = Z.rowwise() - Z.colwise().mean();
        const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXd>(centred).singularValues();
        return sv(0) > 0 && sv(1) > 1e-9 * sv(0);
    };
    if (!spansPlane(X) || !spansPlane(Y)) {
        logger().warn(
            "Global movement of frame {}: {} markers in the global-displacement area, fewer than three or collinear; "
            "global movement not removed.",
            frame, X.rows());
        return;
    }
    double s = 1.0;
    Eigen::MatrixXd rot;
    Eigen::VectorXd t;
    geometry::procrustes(X, Y, false, false, s, rot, t);
    R = s * rot;
    T = t;
}

}  // namespace veltrim
