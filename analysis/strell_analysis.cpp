#include "analysis/strell_analysis.h"

namespace veltrim {

bool compute_analysis(const std::vector<Eigen::MatrixXd>& /*positions*/, const Eigen::MatrixXi& /*faces*/,
                      int /*Nverts*/, int /*nF*/, const std::string& /*basePath*/, double /*E*/, double /*nu*/,
                      double /*max_tet_vol*/, int /*discr_order*/, bool /*is_linear*/, int /*n_refs*/,
                      double /*vismesh_rel_area*/, int /*upsample*/,
                      const std::map<int, std::array<int, 2>>& /*markerRCMap*/, int /*imgRows*/, int /*imgCols*/,
                      int /*layerPerImg*/, double /*resolutionX*/, double /*resolutionY*/, double /*resolutionZ*/,
                      bool /*saveInput*/, bool aboveCage, bool belowCage, int /*frameBegin*/, int /*frameEnd*/) {
    // An analysis needs at least one cage.
    if (!aboveCage && !belowCage) return false;
    // The finite-element analysis itself is not built yet.
    return false;
}

}  // namespace veltrim
