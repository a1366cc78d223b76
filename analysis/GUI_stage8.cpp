// Stage 8: the result exports (VTU, OBJ, text table, TIFF stacks), the global movement of the
// markers inside the global-displacement area, and the stage-8 panel.

#include "analysis/Cage.h"
#include "analysis/VTUwriter.h"
#include "analysis/strell_analysis.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "detect/PanelWidgets.h"
#include "image/ReleaseLater.h"
#include "image/TiffReader.h"
#include "platform/fem/VTUWriter.h"
#include "platform/file/AtomicFile.h"
#include "platform/geometry/procrustes.h"
#include "platform/geometry/writeOBJ.h"

#include <Eigen/SVD>
#include <imgui.h>
#include <fmt/format.h>

#include <algorithm>

#include <cmath>
#include <cstdio>
#include <exception>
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
    // A negative frame leaves the suffix out, which the analysis uses to get a base path. Frame 3
    // with tag marker and extension .obj turns a/b.tif into a/b-marker-, the stamp and
    // -frame3.obj.
    if (frame >= 0) name += "-frame" + std::to_string(frame);
    return name + extension;
}

// All three must be positive, since scaling only some axes would mix pixels and micrometres in one
// position. A NaN fails the comparison and counts as not set. The exports use this same test for
// their z shift, so the shift is in the unit GetPhysicalLocation chose.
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
            // Column 0 runs along image columns and so takes the column distance, which is
            // resolutionY. With resolutions 0.5, 0.25 and 2 the point (4, 6, 3) becomes (1, 3, 6).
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

// What a caller needs of the marker mesh: nothing (the text table), triangles if there are any (the
// mesh exports write a point cloud without them), triangles (the analysis).
enum class MeshUse { ignored, optional, required };

// Why the markers of the loaded frames cannot be exported or analysed as one set (empty when they
// can): markers found in an image of the loaded image's size, a position matrix per loaded frame,
// all of the frame-0 count, three columns; unless the mesh is ignored, triangles (when there are
// any, or when they are required) of three corners that are markers.
std::string MarkerSetProblem(const GUI& g, MeshUse mesh) {
    const int frames = std::max(g.framesLoaded, 0);
    // No loaded frame is not a problem here: the exports that loop over frames then have no frame
    // to write. The analysis needs at least one and tests for that before it calls this function.
    if (frames == 0) return "";
    const Eigen::Vector3i loaded(g.imgRows, g.imgCols, g.layerPerImg);
    if (g.markerImageSize != Eigen::Vector3i::Zero() && g.markerImageSize != loaded)
        return fmt::format("the markers were found in an image of {} x {} pixels and {} slices, the loaded image has "
                           "{} x {} pixels and {} slices (run stages 1 to 5 on it first)",
                           g.markerImageSize(0), g.markerImageSize(1), g.markerImageSize(2), loaded(0), loaded(1),
                           loaded(2));
    // This test has to precede the access to element 0 below. More entries than loaded frames are
    // accepted, and the exports copy just the first framesLoaded of them.
    if (g.markerPointLocArray.size() < static_cast<size_t>(frames))
        return fmt::format("marker positions exist for {} of the {} loaded frames", g.markerPointLocArray.size(),
                           frames);
    const Eigen::Index n = g.markerPointLocArray[0].rows();
    for (int f = 0; f < frames; ++f) {
        const Eigen::MatrixXd& p = g.markerPointLocArray[static_cast<size_t>(f)];
        // The exports subtract P[0] and P[f - 1] from P[f] and shift column 2 without further
        // checks, so a frame with another row count or another number of columns must be stopped
        // here.
        if (p.rows() != n || p.cols() != 3)
            return fmt::format("frame {} holds {} x {} marker positions, frame 0 holds {} x 3", f, p.rows(), p.cols(),
                               n);
    }
    if (mesh == MeshUse::required && g.markerMeshF.rows() == 0) return "there is no marker mesh (stage 6 builds it)";
    if (mesh != MeshUse::ignored && g.markerMeshF.rows() > 0) {
        if (g.markerMeshF.cols() != 3)
            return fmt::format("the marker mesh has {} corners per triangle", g.markerMeshF.cols());
        // The row test above keeps minCoeff and maxCoeff off an empty matrix, which has no
        // smallest or largest element. The largest legal index is n - 1, so with 50 markers a
        // corner 50 is refused.
        if (g.markerMeshF.minCoeff() < 0 || g.markerMeshF.maxCoeff() >= n)
            return fmt::format("the marker mesh refers to markers outside the {} markers", n);
    }
    return "";
}

// MarkerSetProblem, logged as the reason why `what` writes nothing.
bool MarkersExportable(const GUI& g, MeshUse mesh, const char* what) {
    const std::string why = MarkerSetProblem(g, mesh);
    if (why.empty()) return true;
    logger().error("{}: nothing written: {}.", what, why);
    return false;
}

// Mean of the rows of D whose flag is set; zero when no row is flagged.
Eigen::RowVector3d FlaggedMean(const Eigen::MatrixXd& D, const std::vector<bool>& flags) {
    // Flags and rows are paired by index up to the shorter of the two, so surplus rows or flags
    // are ignored. Flagged rows (1, 0, 0) and (3, 2, 0) give (2, 1, 0). The zero result without
    // flags lets callers subtract it unconditionally.
    Eigen::RowVector3d sum = Eigen::RowVector3d::Zero();
    int count = 0;
    for (Eigen::Index i = 0; i < D.rows() && i < static_cast<Eigen::Index>(flags.size()); ++i)
        if (flags[static_cast<size_t>(i)]) {
            sum += D.row(i);
            ++count;
        }
    return count > 0 ? Eigen::RowVector3d(sum / count) : Eigen::RowVector3d::Zero();
}

// The triangles to write: the marker mesh, or none (0 x 3) before stage 6 built one.
Eigen::MatrixXi ExportTriangles(const Eigen::MatrixXi& F) { return F.rows() > 0 ? F : Eigen::MatrixXi(0, 3); }

int CountFlags(const std::vector<bool>& flags) {
    int n = 0;
    for (bool b : flags) n += b;
    return n;
}

// Exported points: a copy of P with z lowered to the first slice of the depth crop (layerBegin
// slices, in the units of P).
Eigen::MatrixXd ShiftedPoints(const Eigen::MatrixXd& P, double zShift) {
    // Works on a copy because the unshifted positions are still needed for the displacements of
    // later frames. With layerBegin 5 and resolutionZ 2 the shift is 10, and a marker at z = 14 is
    // written at z = 4.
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
    // Uses the gradients of the linear shape functions of corners b and c. The one of a is minus
    // their sum, so taking displacements relative to corner a makes it unnecessary. Each gradient
    // is perpendicular to the opposite edge, and its length is that edge's length over twice the
    // area.
    Eigen::MatrixXd J(F.rows(), 3);
    for (Eigen::Index t = 0; t < F.rows(); ++t) {
        const int a = F(t, 0), b = F(t, 1), c = F(t, 2);
        const Eigen::RowVector3d pA = P.row(a), pB = P.row(b), pC = P.row(c);
        const Eigen::RowVector3d AB = pB - pA, AC = pC - pA, BA = pA - pB, BC = pC - pB;

        const Eigen::RowVector3d eAC = Unit(AC);
        // Removing the part of AB along AC leaves the in-plane direction from edge AC towards B.
        // Scaled by the length of AC it is the gradient for B, still to be divided by d. The block
        // for C does the same with edge BA.
        const Eigen::RowVector3d wB = Unit(AB - AB.dot(eAC) * eAC);
        const Eigen::RowVector3d gB = AC.norm() * wB;

        const Eigen::RowVector3d eBA = Unit(BA);
        const Eigen::RowVector3d wC = Unit(BC - BC.dot(eBA) * eBA);
        const Eigen::RowVector3d gC = BA.norm() * wC;

        const double lAB2 = AB.squaredNorm(), lAC2 = AC.squaredNorm(), lBC2 = BC.squaredNorm();
        // Heron's formula in squared edge lengths: s is 16 times the squared area, so d is twice
        // the area. For corners (0,0,0), (2,0,0), (0,1,0) the squares are 4, 1 and 5, which gives
        // s = 16 - 0 = 16 and d = 2.
        const double s = 4 * lAB2 * lAC2 - (lAC2 + lAB2 - lBC2) * (lAC2 + lAB2 - lBC2);
        const double d = std::sqrt(s) / 2;

        // In that triangle gB = (1, 0, 0) and gC = (0, 2, 0), so a B that moves 0.2 further in x
        // than A gives 0.2 * 1 / 2 = 0.1 for k = 0: the extra 0.2 spread over an edge of length 2.
        for (int k = 0; k < 3; ++k)
            J(t, k) = ((U(b, k) - U(a, k)) * gB(k) + (U(c, k) - U(a, k)) * gC(k)) / d;
    }
    return J;
}

}  // namespace

// Writes one file per loaded frame. The displacement fields are differences of the converted
// positions, and the z shift touches the written points only. Returns false at the first file that
// fails, leaving the files of earlier frames in place; with no frame loaded it returns true
// without writing.
bool GUI::SaveMeshToVTU_point(bool onlyFirstFrame, bool accumulativeAbsolute, bool accumulativeRelative,
                              bool incrementalAbsolute, bool incrementalRelative) {
    static VTUWriter writer(true);
    if (!MarkersExportable(*this, MeshUse::optional, "VTU export (point data)")) return false;
    const int frames = std::max(framesLoaded, 0);
    std::vector<Eigen::MatrixXd> P;
    GetPhysicalLocation({markerPointLocArray.begin(), markerPointLocArray.begin() + frames}, resolutionX,
                        resolutionY, resolutionZ, P);
    std::vector<bool> inArea;
    GetMarkersInAvgDispArea(inArea);
    // Only a warning: FlaggedMean returns zero without flags, so the relative fields then equal
    // the absolute ones.
    if ((accumulativeRelative || incrementalRelative) && frames > 0 && CountFlags(inArea) == 0)
        logger().warn(
            "No marker inside the global-displacement area: the relative displacement fields subtract nothing.");
    // The shift has to be in the unit of P: layerBegin 5 becomes 10 when the resolution is valid
    // with resolutionZ 2, and stays 5 when the positions are in pixels.
    const double zShift = layerBegin * (PhysicalResolution(resolutionX, resolutionY, resolutionZ) ? resolutionZ : 1.0);
    const Eigen::MatrixXi F = ExportTriangles(markerMeshF);

    for (int f = 0; f < frames; ++f) {
        const std::string name =
            GetFileName(imagePath, f, ".vtu", onlyFirstFrame ? "FixedMesh-point" : "MovingMesh-point");
        const Eigen::MatrixXd A = P[f] - P[0];
        // Frame 0 has no predecessor, so its increment is zero. The zero matrix is wrapped in
        // MatrixXd because the two branches of the conditional would otherwise be unrelated Eigen
        // expression types.
        const Eigen::MatrixXd I = f == 0 ? Eigen::MatrixXd(Eigen::MatrixXd::Zero(P[0].rows(), 3)) : P[f] - P[f - 1];
        if (accumulativeAbsolute) writer.add_field("accumulative displacement (absolute)", A);
        if (incrementalAbsolute) writer.add_field("incremental displacement (absolute)", I);
        // The mean is taken over the markers in the area but subtracted from all rows, inside or
        // outside it.
        if (accumulativeRelative)
            writer.add_field("accumulative displacement (relative)", A.rowwise() - FlaggedMean(A, inArea));
        if (incrementalRelative)
            writer.add_field("incremental displacement (relative)", I.rowwise() - FlaggedMean(I, inArea));
        // With onlyFirstFrame the points stay at P[0] while the fields still belong to frame f, so
        // a viewer shows changing displacements on a still mesh.
        if (!writer.write_tet_mesh(name, ShiftedPoints(onlyFirstFrame ? P[0] : P[f], zShift), F)) {
            FileError("ERROR writing VTU " + name + ": " + writer.error());
            return false;
        }
    }
    return true;
}

// Follows the point export, but stores one row of three values per triangle. The incremental
// displacement is differentiated over the triangles of the current frame, also when the written
// points are those of frame 0. Without a marker mesh F has no rows, and the jacobian is then 0 x 3
// as well.
bool GUI::SaveMeshToVTU_cell(bool onlyFirstFrame) {
    static VTUWriter writer(true);
    if (!MarkersExportable(*this, MeshUse::optional, "VTU export (cell data)")) return false;
    const int frames = std::max(framesLoaded, 0);
    std::vector<Eigen::MatrixXd> P;
    GetPhysicalLocation({markerPointLocArray.begin(), markerPointLocArray.begin() + frames}, resolutionX,
                        resolutionY, resolutionZ, P);
    const double zShift = layerBegin * (PhysicalResolution(resolutionX, resolutionY, resolutionZ) ? resolutionZ : 1.0);
    const Eigen::MatrixXi F = ExportTriangles(markerMeshF);

    for (int f = 0; f < frames; ++f) {
        const std::string name =
            GetFileName(imagePath, f, ".vtu", onlyFirstFrame ? "FixedMesh-cell" : "MovingMesh-cell");
        const Eigen::MatrixXd I = f == 0 ? Eigen::MatrixXd(Eigen::MatrixXd::Zero(P[0].rows(), 3)) : P[f] - P[f - 1];
        // One value per triangle: cell data, which VTK readers accept (a point array of the
        // triangle count would make them refuse the file).
        writer.add_cell_field("jacobian", TriangleJacobian(P[f], I, F));
        if (!writer.write_tet_mesh(name, ShiftedPoints(onlyFirstFrame ? P[0] : P[f], zShift), F)) {
            FileError("ERROR writing VTU " + name + ": " + writer.error());
            return false;
        }
    }
    return true;
}

// Takes the marker channel from the volumes in imgData and reads the cell channel again from
// imagePath. A failed write or a missing marker frame ends the export at once. Missing cell frames
// are collected instead, so that the remaining frames are still written, and make the result false
// at the end.
bool GUI::SaveImageToTIFF(bool saveMarkerChannel, bool saveCellChannel, int cellChannel) {
    const int frames = std::max(framesLoaded, 0);
    std::vector<image_t> cellImg;
    // Passes the cell volumes to ReleaseLater on every way out, early returns included. It holds a
    // reference and must be declared after cellImg: destruction runs in reverse order, so the
    // vector is still alive when the destructor moves from it.
    struct ReleaseOnReturn {
        std::vector<image_t>& v;
        ~ReleaseOnReturn() { ReleaseLater(std::move(v)); }
    } releaseCells{cellImg};
    if (saveCellChannel && frames > 0) {
        // The range test protects the write into mask below. A bad channel does not end the
        // export: cellImg stays empty, and the loop goes on to the marker stacks and notes the
        // frames as lacking cells.
        if (cellChannel < 0 || cellChannel >= channelPerSlice) {
            logger().error("Cell channel {} is not one of the {} channels of the stack.", cellChannel,
                           channelPerSlice);
        } else {
            std::vector<bool> mask(static_cast<size_t>(channelPerSlice), false);
            mask[static_cast<size_t>(cellChannel)] = true;
            const crop_t& crop = cropArea[0];
            // cropArea[0] limits the read to the image crop; cropArea[1] is the
            // global-displacement area and plays no part here. A failed read is only logged,
            // because the loop below checks each frame for itself.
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
        // The size comparison below treats layerEnd as a slice index: layerEnd 9 needs at least 10
        // slices. The separate test for an empty volume is not redundant, since a negative
        // layerEnd passes the comparison.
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

// Writes each frame at its own marker positions, without displacements. Nothing is returned, and a
// frame that fails is reported while the loop goes on with the next, unlike the VTU exports, which
// stop at the first failure.
void GUI::SaveMeshToOBJ() {
    if (!MarkersExportable(*this, MeshUse::optional, "OBJ export")) return;
    const int frames = std::max(framesLoaded, 0);
    std::vector<Eigen::MatrixXd> P;
    GetPhysicalLocation({markerPointLocArray.begin(), markerPointLocArray.begin() + frames}, resolutionX,
                        resolutionY, resolutionZ, P);
    const double zShift = layerBegin * (PhysicalResolution(resolutionX, resolutionY, resolutionZ) ? resolutionZ : 1.0);
    const Eigen::MatrixXi F = ExportTriangles(markerMeshF);
    for (int f = 0; f < frames; ++f) {
        const std::string name = GetFileName(imagePath, f, ".obj", "marker");
        std::string why;
        if (!geometry::writeOBJ(name, ShiftedPoints(P[f], zShift), F, &why)) {
            logger().warn("Write to OBJ failed");
            FileError("ERROR writing OBJ " + name + ": " + why);
        }
    }
}

// Puts all frames into one file: per frame two header lines, one line of three numbers per marker
// and a blank line. The numbers are in micrometres when the resolution is valid, otherwise in
// pixels. The mesh is not consulted, so the table can be written before stage 6.
void GUI::SaveDisplacementToTXT() {
    if (!MarkersExportable(*this, MeshUse::ignored, "Displacement table")) return;
    const int frames = std::max(framesLoaded, 0);
    std::vector<Eigen::MatrixXd> P;
    GetPhysicalLocation({markerPointLocArray.begin(), markerPointLocArray.begin() + frames}, resolutionX,
                        resolutionY, resolutionZ, P);
    const std::string name = GetFileName(imagePath, 0, ".txt", "displacement");
    // Whole under its name or not at all.
    file::AtomicFile out(name);
    std::string text;
    char number[64];
    for (int f = 0; f < frames && out.ok(); ++f) {
        const Eigen::MatrixXd D = P[f] - P[0];
        // Assigned, not appended: the string holds one frame at a time and is handed to the file
        // at the end of each pass, which is also why the first header line recurs for each frame.
        text = "## Raw displacement with respective to the first frame, without subtracting mean global "
               "displacement\n";
        text += "## Frame " + std::to_string(f) + "\n";
        for (Eigen::Index i = 0; i < D.rows(); ++i) {
            for (int k = 0; k < 3; ++k) {
                std::snprintf(number, sizeof number, "%f ", D(i, k));
                text += number;
            }
            text += '\n';
        }
        text += '\n';
        out.write(text.data(), text.size());
    }
    if (!out.commit()) FileError("ERROR writing the displacement table " + name + ": " + out.error());
}

// Sets one flag per marker of markerRecord[0], true when the marker lies in the
// global-displacement area. The flags are later matched by index with the rows of
// markerPointLocArray, so the two must list the markers in the same order.
void GUI::GetMarkersInAvgDispArea(std::vector<bool>& flags) {
    const int num = markerRecord.empty() ? 0 : std::max(markerRecord[0].num, 0);
    flags.assign(static_cast<size_t>(num), false);
    // loc may have more or fewer rows than num; the loop covers the rows both have, and flags
    // without a row stay false. No record, or fewer than two columns, gives n = 0.
    const Eigen::Index n =
        markerRecord.empty() || markerRecord[0].loc.cols() < 2 ? 0 : std::min<Eigen::Index>(num, markerRecord[0].loc.rows());

    const crop_t& area = cropArea[1];
    // -1 stands for an unset bound and opens that side to the image border. With r0 = r1 = -1 and
    // imgRows = 100 the rows range from 0 to 100.
    const double rowLo = area.r0 == -1 ? 0 : area.r0, rowHi = area.r1 == -1 ? imgRows : area.r1;
    const double colLo = area.c0 == -1 ? 0 : area.c0, colHi = area.c1 == -1 ? imgCols : area.c1;
    int count = 0;
    for (Eigen::Index i = 0; i < n; ++i) {
        const double x = markerRecord[0].loc(i, 0), y = markerRecord[0].loc(i, 1);
        // Column 0 of loc is compared with rows and column 1 with columns, unlike the display
        // positions, where x runs along columns. The comparisons are strict: with rowLo 10 and
        // rowHi 40 a marker at 10 is outside and one at 10.5 inside.
        const bool in = rowLo < x && x < rowHi && colLo < y && y < colHi;
        flags[static_cast<size_t>(i)] = in;
        count += in;
    }
    logger().info("#markerInAvgDispArea = {}", count);
}

// Fits the flagged markers of this frame (X) to the same markers in frame 0 (Y), so that applying
// the result to all markers of the frame takes out the movement they share. A frame that cannot be
// fitted is warned about and keeps its movement.
void GUI::EstimateGlobalMovement(int frame, const std::vector<bool>& flags, Eigen::MatrixXd& R, Eigen::VectorXd& T) {
    // Identity and zero are set first, so that each early return below leaves a transform that
    // changes nothing.
    R = Eigen::MatrixXd::Identity(3, 3);
    T = Eigen::VectorXd::Zero(3);
    if (frame < 0 || frame >= static_cast<int>(markerPointLocArray.size())) {
        logger().warn("Global movement: frame {} has no marker positions; global movement not removed.", frame);
        return;
    }
    // Frame 0 is the reference: exactly the identity, so that its stored positions are the ones the
    // cages and the mesh were built on (a fit would leave rounding in them).
    if (frame == 0) return;
    const Eigen::MatrixXd& cur = markerPointLocArray[static_cast<size_t>(frame)];
    const Eigen::MatrixXd& ref = markerPointLocArray[0];
    std::vector<Eigen::Index> rows;
    for (size_t i = 0; i < flags.size(); ++i)
        if (flags[i] && static_cast<Eigen::Index>(i) < cur.rows() && static_cast<Eigen::Index>(i) < ref.rows())
            rows.push_back(static_cast<Eigen::Index>(i));
    const Eigen::Index m = static_cast<Eigen::Index>(rows.size());
    const bool threeColumns = cur.cols() == 3 && ref.cols() == 3;
    // Positions without three columns leave X and Y with no rows. The plane test then rejects
    // them, so this case needs no return of its own.
    Eigen::MatrixXd X(threeColumns ? m : 0, 3), Y(threeColumns ? m : 0, 3);
    for (Eigen::Index j = 0; j < X.rows(); ++j) {
        X.row(j) = cur.row(rows[static_cast<size_t>(j)]);
        Y.row(j) = ref.row(rows[static_cast<size_t>(j)]);
    }

    // A rotation needs three markers that span a plane, in both frames.
    const auto spansPlane = [](const Eigen::MatrixXd& Z) {
        if (Z.rows() < 3) return false;
        // Centring makes the test independent of where the points lie: a line that misses the
        // origin would otherwise show two non-zero singular values and pass as a plane.
        const Eigen::MatrixXd centred = Z.rowwise() - Z.colwise().mean();
        const Eigen::VectorXd sv = Eigen::JacobiSVD<Eigen::MatrixXd>(centred).singularValues();
        // Eigen sorts singular values in decreasing order, so sv(1) measures the spread across the
        // main direction. Points at x = 1, 2, 3 on one line centre to -1, 0, 1 and give sv(0) =
        // 1.414 and sv(1) = 0, which is refused. A flat sheet has sv(2) = 0 and still passes.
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
    // The scale is folded into R, so the caller has one matrix and one vector to apply whatever s
    // holds.
    R = s * rot;
    T = t;
}


// Draws the stage-8 panel with its overlays and runs the work behind a button within the same
// call. ImGui rebuilds the widgets on each pass, so the static locals carry choices and status
// texts from one pass to the next. In analysis mode the positions and triangles come from
// analysisV and analysisF, and the Displacement and Save & Export sections are left out.
void GUI::DrawStage8() {
    static int pointSize = 7;
    static std::string calcDispStr;
    static bool logEnergy = false;
    // Marker count at the moment each cage was generated. It is passed on as vertCnt, which
    // separates marker rows from cap rows, and so must change together with its cage.
    static int baseVa = 0;
    static int baseVb = 0;
    // True means that the estimate is up to date: changing upsample sets it to false, and outside
    // analysis mode the next pass estimates again.
    static bool re_estimate_meanL = false;
    static int analysisFrameBegin = 1;
    static int analysisFrameEnd = 0;
    static bool analysisFrameEndSet = false;
    static std::string runAnalysisStr;
    static std::string saveStr;
    static int cellChannel = -1;
    static bool saveMarkerImage = true;
    static bool saveCellImage = true;
    static bool saveMeshPoint = false;
    static bool saveMeshCell = false;
    static bool meshPointSaveFlag = false;
    static bool meshCellSaveFlag = false;
    static bool onlySaveFirstFrameMesh = true;
    static bool saveAccumulativeDisplacement = true;
    static bool saveAccumulativeDisplacement_relative = true;
    static bool saveIncrementalDisplacement = true;
    static bool saveIncrementalDisplacement_relative = true;
    static const Eigen::MatrixXd areaColor = (Eigen::MatrixXd(1, 3) << 0.77, 0.28, 0.24).finished();
    static const Eigen::MatrixXd flowColor = (Eigen::MatrixXd(1, 3) << 0.91, 0.69, 0.01).finished();

    const bool analysisMode = !analysisInputPath.empty();
    const float third = ImGui::GetWindowWidth() / 3;

    // V  N x 3 marker positions (display coordinates, pixels), F  M x 3 triangles. Three times the
    // volume of the regular tetrahedron whose edge is the mean edge length halved upsample times
    // (cubic pixels). Without triangles the previous max_tet_vol stays.
    const auto EstimateMaxTetVolume = [this](const Eigen::MatrixXd& V, const Eigen::MatrixXi& F, int up) {
        // The test for no rows must come first, because an index matrix without rows has no
        // minimum or maximum. The same branch serves a wrong column count and corners outside V.
        if (F.rows() == 0 || F.cols() != 3 || V.cols() != 3 || F.minCoeff() < 0 || F.maxCoeff() >= V.rows()) {
            logger().warn("Max tetrahedral volume not estimated: the marker mesh has no triangles; it stays {}.",
                          max_tet_vol);
            return max_tet_vol;
        }
        // Edges are summed per triangle, so an edge shared by two triangles counts twice and a
        // boundary edge once; the divisor 3 * F.rows() counts them the same way.
        double sum = 0;
        for (Eigen::Index t = 0; t < F.rows(); ++t)
            sum += (V.row(F(t, 1)) - V.row(F(t, 2))).norm() + (V.row(F(t, 0)) - V.row(F(t, 2))).norm() +
                   (V.row(F(t, 0)) - V.row(F(t, 1))).norm();
        // Each upsampling step halves the edges. A mean edge of 8 with up = 2 gives L = 8 / 4 = 2,
        // v = 8 / 8.485 = 0.943 and a returned limit of 2.828.
        const double L = sum / (3.0 * static_cast<double>(F.rows())) / std::pow(2.0, up);
        logger().info("Mean edge length after upsample = {}", L);
        const double v = L * L * L / (6.0 * std::sqrt(2.0));
        logger().info("Regular tetrahedron of this edge length has volume = {}", v);
        return 3.0 * v;
    };
    // firstPositions hands out a reference, so the empty fallback has to be a named object that
    // outlives the call; a temporary would dangle.
    const Eigen::MatrixXd noPositions(0, 3);
    const auto firstPositions = [&]() -> const Eigen::MatrixXd& {
        if (analysisMode) return analysisV.empty() ? noPositions : analysisV[0];
        return markerPointLocArray.empty() ? noPositions : markerPointLocArray[0];
    };

    // ---- Overlays ----
    crop_t& area = cropArea[1];
    // The rectangle follows a drag to the right and downwards in display coordinates, where y
    // grows upwards. The max and min hold it at zero width or height when the cursor goes to the
    // other side of the starting point.
    if (area.mouseCrop && area.mouseDown)
        DrawRect(area.downLoc[0], area.downLoc[1], std::max(area.curLoc[0], area.downLoc[0]),
                 std::min(area.curLoc[1], area.downLoc[1]), areaColor);
    // Rows count downwards and display y upwards, hence imgRows - r. With imgRows = 100, r0 = 10
    // and r1 = 40 the edges are at y = 90 and 60; unset bounds give 100 and 0.
    if (area.showCropArea && framesLoaded > 0)
        DrawRect(area.c0 == -1 ? 0 : area.c0, area.r0 == -1 ? imgRows : imgRows - area.r0,
                 area.c1 == -1 ? imgCols : area.c1, area.r1 == -1 ? 0 : imgRows - area.r1, areaColor);
    ImGui::Separator();
    if (showMarkerCenters) {
        viewer.data().point_size = static_cast<float>(pointSize);
        const auto addFrame = [&](Eigen::Index f) {
            if (f >= 0 && f < static_cast<Eigen::Index>(markerPointLocArray.size()) &&
                markerPointLocArray[static_cast<size_t>(f)].rows() > 0)
                viewer.data().add_points(markerPointLocArray[static_cast<size_t>(f)], markerPointColor);
        };
        if (!markerPointLocArray.empty()) {
            if (markerManualOverride) {
                for (Eigen::Index f = 0; f < markerPointStatus.size(); ++f)
                    if (markerPointStatus(f)) addFrame(f);
            } else {
                addFrame(frameToShow);
            }
        }
    }
    PlotBadDCPoints();
    DrawMarkerMesh();
    if (showOpticalFlow) {
        viewer.data().point_size = static_cast<float>(pointSize);
        // The max keeps a negative frameToShow from wrapping to a huge size_t; the condition below
        // then rejects the negative value itself.
        const size_t f = static_cast<size_t>(std::max(frameToShow, 0));
        if (frameToShow >= 0 && f < opticalFlowCorrection.size() && f < markerPointLocArray.size() &&
            opticalFlowCorrection[f].rows() == markerPointLocArray[f].rows() && markerPointLocArray[f].rows() > 0) {
            const Eigen::MatrixXd& P = markerPointLocArray[f];
            const auto& flow = opticalFlowCorrection[f];
            Eigen::MatrixXd moved(P.rows(), 3);
            moved.col(0) = P.col(0) + flow.col(1);  // flow x runs along rows, display x along columns
            // The sign flips because display y runs against the row direction. A flow of (2, 1, 0)
            // takes a marker at (10, 50, 3) to (11, 48, 3).
            moved.col(1) = P.col(1) - flow.col(0);
            moved.col(2) = P.col(2) + flow.col(2);
            viewer.data().add_points(moved, flowColor);
        }
    }
    MarkerDragVisualization();
    DrawReferenceDots();
    DrawAnalysisCage();
    ImGui::Separator();

    // ---- Displacement ----
    if (!analysisMode && ImGui::CollapsingHeader("Displacement", ImGuiTreeNodeFlags_DefaultOpen)) {
        if (ImGui::TreeNode("Advanced depth correction")) {
            ImGui::PushItemWidth(third);
            // ImGui sliders return true when the value changed. The status text is cleared then,
            // since it describes a result obtained with the earlier setting.
            if (ImGui::SliderFloat("DC gap", &dcGap, 0.0f, 0.3f, "%.3f pixels")) calcDispStr.clear();
            PanelTooltip(showTooltip, "Depth search gap in pixels");
            if (ImGui::SliderInt("DC trial numbers", &dcTrialNum, 0, 50, "%d * gap")) calcDispStr.clear();
            PanelTooltip(showTooltip,
                         "Depth search trial numbers. A vertical interval of length [2*num+1]x[gap] pixels will be "
                         "searched to determine whether the depth should be modified.");
            if (ImGui::SliderFloat("Max XY displacement", &maxXYDisplacement, 0.5f, 9.0f, "%.2f pixels"))
                calcDispStr.clear();
            PanelTooltip(showTooltip, "Maximum displacement in XY plane during depth correction");
            ImGui::Checkbox("Second round DC", &secondRoundDC);
            PanelTooltip(showTooltip, "Increase depth search precision but time-consuming");
            ImGui::Checkbox("Log energy matrix", &logEnergy);
            PanelTooltip(showTooltip, "[Debug purpose] whether log the energy for all depth trials");
            ImGui::PopItemWidth();
            ImGui::Separator();
            ImGui::TreePop();
        }
        if (ImGui::Button("Calculate Displacement")) {
            try {
                // The window is not redrawn until the tracking returns; the depth correction logs
                // each frame it works on.
                logger().info("Calculate Displacement: tracking frames 1 to {} of {}", framesLoaded - 1, framesLoaded);
                calcDispStr = OptimizeAllFrames(logEnergy) ? "Successful" : "exception: see log";
                logger().debug("   <button> Calculate Displacement");
            } catch (const std::exception& e) {
                const char* text = "   <button> [Calculate Displacement] Fatal error encountered.";
                logger().error("{}", text);
                logger().error("   {}", e.what());
                std::cerr << text << std::endl;
                calcDispStr = "Fatal error";
            }
        }
        PanelTooltip(showTooltip, "Calculate displacement for all loaded frames");
        ImGui::SameLine();
        ImGui::Text("%s", calcDispStr.c_str());
        ImGui::Separator();
        if (ImGui::TreeNode("Advanced visualization     ")) {
            ImGui::PushItemWidth(third);
            ImGui::Checkbox("Show background image", &showBackgroundImage);
            ImGui::Checkbox("Show marker centers", &showMarkerCenters);
            ImGui::Checkbox("Show mesh", &showMarkerMesh);
            ImGui::SliderInt("Point size", &pointSize, 1, 30, "%d");
            ImGui::SliderFloat("Line width", &lineWidth, 1.0f, 16.0f, "%.3f");
            ImGui::PopItemWidth();
            ImGui::TreePop();
        }
        ImGui::Separator();
        RenderMarkerDragGUI();
    }

    // ---- Analysis ----
    ImGui::Separator();
    if (ImGui::CollapsingHeader("Analysis", ImGuiTreeNodeFlags_DefaultOpen)) {
        const auto cageButtons = [&](Eigen::MatrixXd& cageV, Eigen::MatrixXi& cageF, int& baseV, bool above) {
            // The cage itself is the state: rows in cageV mean one exists and turn the button into
            // Undo. A refused ComputeCage leaves no rows, so the Generate button stays.
            if (cageV.rows() > 0) {
                if (ImGui::Button(above ? "Undo (above)" : "Undo (below)")) {
                    cageV.resize(0, 3);
                    cageF.resize(0, 3);
                }
            } else if (ImGui::Button(above ? "Generate Cage (above)" : "Generate Cage (below)")) {
                const Eigen::MatrixXd& V0 = firstPositions();
                cage::ComputeCage(V0, analysisMode ? analysisF : markerMeshF, cageV, cageF, above);
                baseV = static_cast<int>(V0.rows());
            }
        };
        cageButtons(cageVa, cageFa, baseVa, true);
        cageButtons(cageVb, cageFb, baseVb, false);
        ImGui::Spacing();

        if (!analysisMode) {
            // The checkbox returns true only on a click. Switching it on also shows the area;
            // switching it off leaves the drawn area and its bounds as they are.
            if (ImGui::Checkbox("[Mouse] global disp area", &area.mouseCrop)) {
                if (area.mouseCrop) {
                    logger().debug("[Mouse] global disp area: activated.");
                    area.showCropArea = true;
                } else {
                    logger().debug("[Mouse] global disp area: de-activated.");
                }
            }
            PanelTooltip(showTooltip,
                         "Crop an area that will be used to estimate the global displacement.\nGlobal displacement "
                         "will be removed in analysis. By default use the entire image.");
        }
        ImGui::Separator();

        // Runs on the first pass and after a change of upsample, not on every pass, so a volume
        // typed into the field below is kept until then. In analysis mode the value is left alone
        // here and estimated only when upsample changes.
        if (!analysisMode && !re_estimate_meanL) {
            max_tet_vol = EstimateMaxTetVolume(firstPositions(), markerMeshF, upsample);
            re_estimate_meanL = true;
        }
        // Done once: repeating it on each pass would undo the end frame chosen with the slider.
        if (!analysisFrameEndSet) {
            analysisFrameEnd = framesLoaded - 1;
            analysisFrameEndSet = true;
        }

        if (ImGui::TreeNode("Advanced analysis")) {
            ImGui::PushItemWidth(third);
            if (ImGui::InputInt("upsample", &upsample, 1, 100)) {
                re_estimate_meanL = false;
                if (analysisMode) max_tet_vol = EstimateMaxTetVolume(firstPositions(), analysisF, upsample);
            }
            PanelTooltip(showTooltip, "Density of the tetrahedral mesh");
            ImGui::InputDouble("max tetrahedral volume", &max_tet_vol, 0.0, 0.0, "%.6f");
            PanelTooltip(showTooltip, "Maximum tetrahedral volume in TetGen");
            ImGui::InputDouble("E (Young's modulus)", &E, 0.0, 0.0, "%.6f");
            PanelTooltip(showTooltip, "Young's Modulus [Pascal]");
            ImGui::InputDouble("nu (Poisson's ratio)", &nu, 0.0, 0.0, "%.6f");
            ImGui::InputInt("discretization order", &discr_order, 1, 100);
            PanelTooltip(showTooltip, "Tetrahedron degree");
            ImGui::InputInt("#refine", &n_refs, 1, 100);
            PanelTooltip(showTooltip, "Number of mesh uniform refinements");
            ImGui::InputDouble("vismesh_rel_area", &vismesh_rel_area, 0.0, 0.0, "%.6f");
            PanelTooltip(showTooltip, "Desnsity of the output visualization");
            ImGui::PopItemWidth();
            ImGui::TreePop();
        }

        if (analysisMode) {
            ImGui::SliderInt("Start Frame", &analysisFrameBegin, 1, analysisFrameEnd, "%d");
            PanelTooltip(showTooltip, "Analysis starts from this frame.\nFrame 0 is the reference frame.");
            ImGui::SliderInt("End Frame", &analysisFrameEnd, analysisFrameBegin, framesLoaded - 1, "%d");
            PanelTooltip(showTooltip, "Analysis ends at this frame.\nFrame 0 is the reference frame.");
        }

        if (ImGui::Button("Run analysis")) {
            try {
                // An empty text means that no reason for not running was recorded; the line after
                // both branches then fills in Done or Failed from ok.
                runAnalysisStr.clear();
                bool ok = false;
                if (analysisMode) {
                    // Copies, because AddCageForAll appends to both; with the members themselves
                    // each run would add the caps once more.
                    std::vector<Eigen::MatrixXd> V = analysisV;
                    Eigen::MatrixXi F = analysisF;
                    // Both counts are taken before the cages are appended, so they keep describing
                    // the sheet alone: the leading rows of V and F.
                    const int nV = analysisV.empty() ? 0 : static_cast<int>(analysisV[0].rows());
                    const int nF = static_cast<int>(analysisF.rows());
                    // The caps are appended in a fixed order. With 100 markers the upper cap takes
                    // rows 100 to 199 and the lower one 200 to 299; if only one cage exists, its
                    // cap starts at 100.
                    const bool above = cage::AddCageForAll(cageVa, cageFa, V, F, baseVa);
                    const bool below = cage::AddCageForAll(cageVb, cageFb, V, F, baseVb);
                    if (!above && !below) {
                        runAnalysisStr = "No cage";
                    } else {
                        logger().info("Run analysis: frames {} to {} of {}; the window waits until they are solved",
                                      analysisFrameBegin, analysisFrameEnd, framesLoaded);
                        ok = compute_analysis(V, F, nV, nF, analysisInputPath, E, nu, max_tet_vol, discr_order,
                                              is_linear, n_refs, vismesh_rel_area, upsample, markerRCMap, imgRows,
                                              imgCols, layerPerImg, resolutionX, resolutionY, resolutionZ, false, above,
                                              below, analysisFrameBegin, analysisFrameEnd);
                    }
                } else {
                    // The frame count is tested first because MarkerSetProblem finds nothing wrong
                    // with zero frames, while V[0] below needs one.
                    const std::string problem = framesLoaded < 1 ? std::string("no frame is loaded")
                                                                 : MarkerSetProblem(*this, MeshUse::required);
                    if (!problem.empty()) {
                        logger().error("Run analysis: not run: {}.", problem);
                        runAnalysisStr = framesLoaded < 1         ? "No frame loaded"
                                         : markerMeshF.rows() == 0 ? "No marker mesh"
                                                                   : "Markers inconsistent";
                    } else {
                        std::vector<bool> inArea;
                        GetMarkersInAvgDispArea(inArea);
                        std::vector<Eigen::MatrixXd> V(static_cast<size_t>(framesLoaded));
                        for (int f = 0; f < framesLoaded; ++f) {
                            Eigen::MatrixXd R;
                            Eigen::VectorXd T;
                            EstimateGlobalMovement(f, inArea, R, T);
                            logger().debug("frame {} global R=[{} {} {}; {} {} {}; {} {} {}], T=[{} {} {}]", f, R(0, 0),
                                           R(0, 1), R(0, 2), R(1, 0), R(1, 1), R(1, 2), R(2, 0), R(2, 1), R(2, 2),
                                           T(0), T(1), T(2));
                            const Eigen::MatrixXd& P = markerPointLocArray[static_cast<size_t>(f)];
                            // Positions are rows, so the rotation is applied from the right and T
                            // is added as a row. All markers are moved, not just the flagged ones.
                            V[static_cast<size_t>(f)] = (P * R).rowwise() + T.transpose();
                        }
                        const std::string basePath = GetFileName(imagePath, -1, "", "analysis");
                        const int nV = static_cast<int>(V[0].rows());
                        const int nF = static_cast<int>(markerMeshF.rows());
                        Eigen::MatrixXi F = markerMeshF;
                        // Appended after the movement is removed. The same cap rows, computed from
                        // the first frame's positions, go to every frame, so the caps keep still
                        // and only the sheet moves.
                        const bool above = cage::AddCageForAll(cageVa, cageFa, V, F, baseVa);
                        const bool below = cage::AddCageForAll(cageVb, cageFb, V, F, baseVb);
                        if (!above && !below) {
                            runAnalysisStr = "No cage";
                        } else {
                            logger().info("Run analysis: frames 1 to {} of {}; the window waits until they are solved",
                                          framesLoaded - 1, framesLoaded);
                            ok = compute_analysis(V, F, nV, nF, basePath, E, nu, max_tet_vol, discr_order, is_linear,
                                                  n_refs, vismesh_rel_area, upsample, markerRCMap, imgRows, imgCols,
                                                  layerPerImg, resolutionX, resolutionY, resolutionZ, true, above,
                                                  below, -1, -1);
                        }
                    }
                }
                if (runAnalysisStr.empty()) runAnalysisStr = ok ? "Done" : "Failed";
            } catch (const std::exception& e) {
                const char* text = "   <button> [Run analysis] Fatal error encountered.";
                logger().error("{}", text);
                logger().error("   {}", e.what());
                std::cerr << text << std::endl;
                runAnalysisStr = "Fatal error";
            }
        }
        PanelTooltip(showTooltip, "Run simulation and save result to analysis VTU file");
        ImGui::SameLine();
        ImGui::Text("%s", runAnalysisStr.c_str());
    }

    // ---- Optional export (analysis mode) ----
    if (analysisMode && ImGui::TreeNode("Optional export")) {
        // The button stands first in the condition because && stops at the first false operand:
        // with the frame test in front, the button would vanish when nothing is loaded.
        if (ImGui::Button("Save Marker Disp") && framesLoaded > 0 && !analysisV.empty()) {
            for (int i = 0; i < framesLoaded && i < static_cast<int>(analysisV.size()); ++i) {
                const std::string path = analysisInputPath + "-frame" + std::to_string(i) + ".markerDisp.vtu";
                try {
                    // The writer and the try block sit inside the loop, so a frame that fails is
                    // logged and the next one is still attempted with a fresh writer.
                    fem::VTUWriter writer(true);
                    writer.add_field("displacement", analysisV[static_cast<size_t>(i)] - analysisV[0]);
                    if (!writer.write_mesh(path, analysisV[static_cast<size_t>(i)], analysisF))
                        logger().error("Save Marker Disp: {} not written: {}", path, writer.error());
                } catch (const std::exception& e) {
                    logger().error("Save Marker Disp: {} not written: {}", path, e.what());
                }
            }
        }
        PanelTooltip(showTooltip,
                     "Save marker position (without refinement) to a VTU file.\nThe position has already had global "
                     "displacement subtracted.");
        ImGui::TreePop();
    }

    // ---- Cell channel, once ----
    if (cellChannel < 0) {
        // A stack with one channel has no separate cell channel, so the cell export is switched
        // off. Otherwise the first channel other than the loaded one is taken: channelToLoad 0
        // gives 1, channelToLoad 2 gives 0.
        if (channelPerSlice <= 1) {
            cellChannel = 0;
            saveCellImage = false;
        } else {
            cellChannel = channelToLoad != 0 ? 0 : 1;
        }
    }

    // ---- Save & Export ----
    if (analysisMode) return;
    ImGui::Separator();
    if (ImGui::CollapsingHeader("Save & Export", ImGuiTreeNodeFlags_DefaultOpen)) {
        if (ImGui::Button("Export TIFF (and VTU)")) {
            // The TIFF stacks are written whatever the VTU exports do (they log why they refuse).
            meshPointSaveFlag = meshCellSaveFlag = true;
            // An export that is not ticked leaves its flag true and so counts as a success in the
            // status text.
            if (saveMeshPoint)
                meshPointSaveFlag = SaveMeshToVTU_point(onlySaveFirstFrameMesh, saveAccumulativeDisplacement,
                                                        saveAccumulativeDisplacement_relative,
                                                        saveIncrementalDisplacement,
                                                        saveIncrementalDisplacement_relative);
            if (saveMeshCell) meshCellSaveFlag = SaveMeshToVTU_cell(onlySaveFirstFrameMesh);
            // Stored before it is combined: as the last operand of && the call would be skipped
            // after a failed VTU export.
            const bool t = SaveImageToTIFF(saveMarkerImage, saveCellImage, cellChannel);
            saveStr = meshPointSaveFlag && meshCellSaveFlag && t ? "Data saved" : "Save failed";
            logger().debug("   <button> Export VTU & TIFF");
        }
        PanelTooltip(showTooltip,
                     "Export the cropped area as new TIFF images. (Optional) Save the raw displacements and the "
                     "moving mesh. ");
        ImGui::SameLine();
        ImGui::Text("%s", saveStr.c_str());

        if (ImGui::TreeNode("Advanced export")) {
            ImGui::PushItemWidth(third);
            ImGui::Checkbox("Save cropped image (marker channel)", &saveMarkerImage);
            ImGui::Checkbox("Save cropped image (cell channel)", &saveCellImage);
            ImGui::SliderInt("Cell channel", &cellChannel, 0, channelPerSlice - 1, "%d");
            PanelTooltip(showTooltip,
                         "The channel with cell image.\nNote: the loaded channel is the one with marker information.");
            ImGui::Separator();
            // Affects the combined button only; the separate button for point data writes its
            // files whether or not this is ticked.
            ImGui::Checkbox("Save mesh as VTU", &saveMeshPoint);
            PanelTooltip(showTooltip,
                         "If checked, save the mesh (moving or fixed) as VTU along with any combination of displacement "
                         "configurations as shown below.");
            ImGui::Separator();
            ImGui::Checkbox("Only save first frame mesh", &onlySaveFirstFrameMesh);
            PanelTooltip(showTooltip,
                         "If checked, VTU file will always use the first-frame mesh location for all frames.\nOtherwise "
                         "the mesh will move in different frames.");
            ImGui::Checkbox("Save accumulative displacement (absolute)", &saveAccumulativeDisplacement);
            PanelTooltip(showTooltip, "Save the displacement relative to the first frame");
            ImGui::Checkbox("Save accumulative displacement (relative)", &saveAccumulativeDisplacement_relative);
            PanelTooltip(showTooltip,
                         "Save the displacement relative to the first frame. The mean of all the displacements will be "
                         "subtracted.");
            ImGui::Checkbox("Save incremental displacement (absolute)", &saveIncrementalDisplacement);
            PanelTooltip(showTooltip, "Save the displacement relative to the previous frame");
            ImGui::Checkbox("Save incremental displacement (relative)", &saveIncrementalDisplacement_relative);
            PanelTooltip(showTooltip,
                         "Save the displacement relative to the previous frame. The mean of all the displacements will "
                         "be subtracted.");
            ImGui::Checkbox("Save jacobian", &saveMeshCell);
            PanelTooltip(showTooltip, "Save the jacobian of the moving mesh to VTU file (DEBUG ONLY)");
            ImGui::Separator();
            // The buttons from here on run one export each. They leave saveStr alone, so the
            // status beside the combined button keeps describing the last combined export.
            if (ImGui::Button("SaveMeshToVTU (point data)"))
                meshPointSaveFlag = SaveMeshToVTU_point(onlySaveFirstFrameMesh, saveAccumulativeDisplacement,
                                                        saveAccumulativeDisplacement_relative,
                                                        saveIncrementalDisplacement, saveIncrementalDisplacement_relative);
            if (ImGui::Button("SaveMeshToVTU (cell data)")) meshCellSaveFlag = SaveMeshToVTU_cell(onlySaveFirstFrameMesh);
            if (ImGui::Button("SaveImageToTiff")) SaveImageToTIFF(saveMarkerImage, saveCellImage, cellChannel);
            if (ImGui::Button("Export to OBJ")) SaveMeshToOBJ();
            PanelTooltip(showTooltip, "(DEBUG ONLY)");
            if (ImGui::Button("Export displacement to TXT")) SaveDisplacementToTXT();
            PanelTooltip(showTooltip,
                         "Raw displacement w.r.t. the first frame, without subtracting mean global movement. (DEBUG "
                         "ONLY)");
            ImGui::PopItemWidth();
            ImGui::TreePop();
            ImGui::Separator();
        }
    }
}

}  // namespace veltrim
