#pragma once
// Finite-element traction analysis of the region between the marker sheet and the cages.

#include <Eigen/Core>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace veltrim {

namespace fem {
class State;
}

// What one call did, for benchmarks and diagnostics (seconds of wall time).
struct AnalysisReport {
    int tetrahedra = 0, meshVertices = 0, contactVertices = 0, contactFaces = 0, inverted = 0, unknowns = 0;
    double meshing = 0;  // TetGen, contact surface, State set-up and boundary ids (once)
    std::vector<int> frames;                                 // analysed frames, in order
    std::vector<double> assembly, solve, outputs;            // per analysed frame
};

// positions  per frame, Nverts marker rows (display coordinates, voxels) then the cage rows; every
//            frame the same rows x 3
// faces      nF marker triangles, then the cage faces (indices into one frame's rows)
// E in pascals (the results are in megapascals); max_tet_vol in analysis units cubed (micrometres
// when resolutionX, resolutionY and resolutionZ are all positive, voxels otherwise).
// frameBegin, frameEnd: the analysed frames; -1 stands for frame 1 and for the last frame.
// Writes, when saveInput, basePath + "-AnalysisInput.h5" first; then per analysed frame f the files
// basePath + "-frame" + f + ".withBoundary.vtu", ".vtu", ".all.vtu" and ".surf.vtu".
// Returns false, writing nothing, without a cage, for inputs that do not fit together (frame
// sizes, Nverts, nF, face indices, frame range; said on standard error) and for parameters the
// analysis input file's reader refuses (CheckAnalysisParameters: logged and said on standard error
// with the value and why); false after the input file
// when TetGen fails or the contact surface fails its area check; true otherwise. A frame whose solve
// or output fails throws std::runtime_error naming the frame (the files of earlier frames stay).
bool compute_analysis(const std::vector<Eigen::MatrixXd>& positions, const Eigen::MatrixXi& faces, int Nverts,
                      int nF, const std::string& basePath, double E, double nu, double max_tet_vol,
                      int discr_order, bool is_linear, int n_refs, double vismesh_rel_area, int upsample,
                      const std::map<int, std::array<int, 2>>& markerRCMap, int imgRows, int imgCols,
                      int layerPerImg, double resolutionX, double resolutionY, double resolutionZ,
                      bool saveInput, bool aboveCage, bool belowCage, int frameBegin, int frameEnd,
                      AnalysisReport* report = nullptr);

// The steps of compute_analysis, each on plain matrices.
namespace strell {

// "Qpq1.414a" + max_tet_vol in fixed notation with 100 decimals.
std::string tetgen_switches(double max_tet_vol);

// Scales column 0 by resolutionY, column 1 by resolutionX and column 2 by resolutionZ (micrometres)
// when all three are positive and returns true; leaves V in voxels and returns false otherwise.
bool to_analysis_coordinates(Eigen::MatrixXd& V, double resolutionX, double resolutionY, double resolutionZ);

// The faces of the tetrahedra (TV #TV x 3, TT #TT x 4) that lie on the marker sheet (V0, F0), seen
// from the cage side: kept where the winding number of the sheet at the tetrahedron's centroid is
// negative (with aboveCage) or positive (only belowCage); every kept face turns counter-clockwise
// seen from +z. CV: the used mesh vertices in ascending order; CF: the kept faces into CV.
struct ContactSurface {
    Eigen::MatrixXd CV;
    Eigen::MatrixXi CF;
    int inverted = 0;  // sheet faces skipped by the side test
};
ContactSurface contact_surface(const Eigen::MatrixXd& TV, const Eigen::MatrixXi& TT, const Eigen::MatrixXd& V0,
                               const Eigen::MatrixXi& F0, bool aboveCage, bool belowCage);

// True when the doubled areas of the sheet (A) and of the contact surface (B) agree: |A - B| <= 1e-10.
bool contact_area_matches(double A, double B);

// Boundary ids of the mesh faces: 2 within squared distance 0.01 of a centre in CB (#CB x 3), else
// 1 for a boundary face within 0.01 of the plane z = zLow or z = zHigh, else 0 (all strict).
class BoundaryIds {
public:
    BoundaryIds(const Eigen::MatrixXd& CB, double zLow, double zHigh);
    int operator()(const Eigen::RowVector3d& p, bool isBoundary) const;

private:
    Eigen::MatrixXd centres_;  // CB sorted by x
    double zLow_, zHigh_;
};

// Area-weighted face-to-vertex averaging over (P #P x 3, G #G x 3) of per-face traction T (#G x 3),
// stress S (#G x 9) and von Mises M (#G x 1); a vertex in no face gets NaN (0 / 0).
void face_to_vertex(const Eigen::MatrixXd& P, const Eigen::MatrixXi& G, const Eigen::MatrixXd& T,
                    const Eigen::MatrixXd& S, const Eigen::MatrixXd& M, Eigen::MatrixXd& Th, Eigen::MatrixXd& Sh,
                    Eigen::MatrixXd& Mh);

// Writes the surface file of the solved state on (P, G): "displacement", "traction_forces" + suffix,
// "stress" + suffix + "_ij" (i, j = 0..2), "von_mises" + suffix; suffix "_avg" with both cages,
// "_above" or "_below" with one. Throws std::runtime_error when the file cannot be written.
void write_contact_surface(const std::string& path, const fem::State& state, const Eigen::MatrixXd& P,
                           const Eigen::MatrixXi& G, bool aboveCage, bool belowCage);

}  // namespace strell

}  // namespace veltrim
