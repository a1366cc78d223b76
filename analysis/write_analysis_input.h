#pragma once
// Writer of the analysis input file: the 19 root datasets from which an analysis can be run again
// (read back by GUI::LoadAnalysisInputFile).

#include "app/AnalysisInputScalars.h"

#include <Eigen/Core>

#include <array>
#include <map>
#include <string>
#include <vector>

namespace veltrim {

// basePath + "-AnalysisInput.h5"
std::string analysis_input_file_name(const std::string& basePath);

// path       the file; opened read-write (created when missing, an existing file keeps what it holds)
// positions  one matrix per frame, at least Nverts rows x 3 (display coordinates, voxels); only
//            rows 0..Nverts-1 are stored ("V": frames * Nverts x 3, frame after frame)
// faces      at least nF rows x 3; only rows 0..nF-1 are stored ("F")
// markerRCMap  marker index -> (pattern row, pattern column), stored in key order
// Every dataset is created (never overwritten). The file appears under path only whole, with all
// 19 datasets: it is built in memory and written to a temporary in the same folder that is renamed
// onto path after every write, the flush and the close succeeded; on failure nothing is left under
// path (an existing file keeps its old content). A file that already holds any of the datasets is
// refused before anything is written (h5::Error naming the file and the dataset). Bad sizes throw
// std::invalid_argument; HDF5 and disk failures h5::Error with the file and the system's reason.
void write_analysis_input(const std::string& path, const std::vector<Eigen::MatrixXd>& positions,
                          const Eigen::MatrixXi& faces, int Nverts, int nF, const AnalysisInputScalars& s,
                          const std::map<int, std::array<int, 2>>& markerRCMap);

}  // namespace veltrim
