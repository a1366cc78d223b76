#pragma once
// The scalar datasets of the analysis input file, as stored (E in pascals, max_tet_vol unscaled,
// resolutions in micrometres); written by write_analysis_input, read by ReadAnalysisInput.

namespace veltrim {

struct AnalysisInputScalars {
    double E = 0, nu = 0, max_tet_vol = 0;
    int discr_order = 1;
    bool is_linear = true;
    int n_refs = 0;
    double vismesh_rel_area = 0;
    int upsample = 0, imgRows = 0, imgCols = 0, layerPerImg = 0;
    double resolutionX = 0, resolutionY = 0, resolutionZ = 0;
};

}  // namespace veltrim
