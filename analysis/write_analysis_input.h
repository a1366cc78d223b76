#pragma once
// Writer of the analysis input file: the 19 root datasets from which an analysis can be run again
// (read back by GUI::LoadAnalysisInputFile).

#include <Eigen/Core>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace veltrim {

// The scalar datasets, stored as given (E in pascals, max_tet_vol unscaled, resolutions in
// micrometres).
struct AnalysisInputScalars {
    double E = 0, nu = 0, max_tet_vol = 0;
    int discr_order = 1;
    bool is_linear = true;
    int n_refs = 0;
    double vismesh_rel_area = 0;
    int upsample = 0, imgRows = 0, imgCols = 0, layerPerImg = 0;
    double resolutionX = 0, resolutionY = 0, resolutionZ = 0;
};

// basePath + "-AnalysisInput.h5"
std::string analysis_input_file_name(const std::string& basePath);

// path       the file; opened read-write (created when missing, an existing file is not emptied)
// positions  one matrix per frame, at least Nverts rows x 3 (display coordinates, voxels); only
//            rows 0..Nverts-1 are stored ("V": frames * Nverts x 3, frame after frame)
// faces      at least nF rows x 3; only rows 0..nF-1 are stored ("F")
// markerRCMap  marker index -> (pattern row, pattern column), stored in key order
// Every dataset is created (never overwritten) and the file flushed after each one. A file that
// already holds any of the datasets is refused before anything is written (h5::Error naming the
// file and the dataset). Bad sizes throw std::invalid_argument; HDF5 failures h5::Error.
void write_analysis_input(const std::string& path, const std::vector<Eigen::MatrixXd>& positions,
                          const Eigen::MatrixXi& faces, int Nverts, int nF, const AnalysisInputScalars& s,
                          const std::map<int, std::array<int, 2>>& markerRCMap);

}  // namespace veltrim
