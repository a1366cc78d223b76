#pragma once
// Finite-element traction analysis of the region between the marker sheet and the cages.

#include <Eigen/Core>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace veltrim {

// positions  per frame, Nverts marker rows (display coordinates, voxels) then the cage rows
// faces      nF marker triangles, then the cage faces
// Returns false (writing nothing) without a cage or when the contact surface fails its area check.
bool compute_analysis(const std::vector<Eigen::MatrixXd>& positions, const Eigen::MatrixXi& faces, int Nverts,
                      int nF, const std::string& basePath, double E, double nu, double max_tet_vol,
                      int discr_order, bool is_linear, int n_refs, double vismesh_rel_area, int upsample,
                      const std::map<int, std::array<int, 2>>& markerRCMap, int imgRows, int imgCols,
                      int layerPerImg, double resolutionX, double resolutionY, double resolutionZ,
                      bool saveInput, bool aboveCage, bool belowCage, int frameBegin, int frameEnd);

}  // namespace veltrim
