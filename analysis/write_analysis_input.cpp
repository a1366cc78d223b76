/*
 * Flattens one analysis run into matrices and scalars and stores them as datasets of one HDF5
 * file. The size checks and the packing come before the file is opened, so bad sizes throw without
 * touching the disk. Each dataset is then created in turn through one small helper, after a check
 * that none of them exists yet.
 */
#include "analysis/write_analysis_input.h"

#include "platform/h5/H5File.h"

#include <stdexcept>

namespace veltrim {

std::string analysis_input_file_name(const std::string& basePath) { return basePath + "-AnalysisInput.h5"; }

namespace {

// Drives the check for an earlier analysis. A dataset added to the put calls below belongs here
// too, or a leftover of that name is noticed only halfway through the writing.
const char* const kDatasets[] = {"E",           "nu",          "max_tet_vol", "discr_order", "is_linear",
                                 "n_refs",      "vismesh_rel_area", "upsample", "imgRows", "imgCols",
                                 "layerPerImg", "resolutionX", "resolutionY", "resolutionZ", "frames",
                                 "Nverts",      "V",           "F",           "markerRCMap_mat"};

}  // namespace

void write_analysis_input(const std::string& path, const std::vector<Eigen::MatrixXd>& positions,
                          const Eigen::MatrixXi& faces, int Nverts, int nF, const AnalysisInputScalars& s,
                          const std::map<int, std::array<int, 2>>& markerRCMap) {
    // With nF = 0 the column count is not looked at, so an empty 0 x 0 face matrix is accepted.
    if (Nverts < 0 || nF < 0 || nF > faces.rows() || (nF > 0 && faces.cols() != 3))
        throw std::invalid_argument("analysis input file: " + std::to_string(nF) + " marker triangles asked of " +
                                    std::to_string(faces.rows()) + " faces");
    for (size_t f = 0; f < positions.size(); ++f)
        if (positions[f].rows() < Nverts || positions[f].cols() != 3)
            throw std::invalid_argument("analysis input file: frame " + std::to_string(f) + " has " +
                                        std::to_string(positions[f].rows()) + " x " +
                                        std::to_string(positions[f].cols()) + " positions, expected at least " +
                                        std::to_string(Nverts) + " x 3");

    // Eigen::Index keeps the row products below out of int arithmetic. With Nverts = 100, frame 2
    // fills rows 200..299 of V.
    const Eigen::Index n = Nverts;
    Eigen::MatrixXd V(Eigen::Index(positions.size()) * n, 3);
    for (size_t f = 0; f < positions.size(); ++f) V.middleRows(Eigen::Index(f) * n, n) = positions[f].topRows(n);
    // Without triangles F is still 0 x 3, whatever column count the caller's matrix has.
    Eigen::MatrixXi F = nF > 0 ? Eigen::MatrixXi(faces.topRows(nF)) : Eigen::MatrixXi(0, 3);
    Eigen::MatrixXi rc(Eigen::Index(markerRCMap.size()), 3);
    Eigen::Index r = 0;
    // An entry 7 -> {2, 5} becomes the row 7 2 5.
    for (const auto& [key, value] : markerRCMap) rc.row(r++) << key, value[0], value[1];

    h5::File file(path, h5::File::ReadWrite);
    // A second analysis into the same file (the name carries only a minute time stamp) must not mix
    // its datasets with the first one's.
    for (const char* name : kDatasets)
        if (file.exist(name))
            throw h5::Error("cannot write the analysis input file \"" + path + "\": it already holds the dataset \"" +
                            name + "\" of an earlier analysis (one analysis per file; run it again a minute later or "
                                   "move the file away)");

    auto put = [&file](const char* name, const auto& value) {
        h5::dump(file, name, value, h5::DumpMode::Create);
        file.flush();
    };
    put("E", s.E);
    put("nu", s.nu);
    put("max_tet_vol", s.max_tet_vol);
    put("discr_order", s.discr_order);
    put("is_linear", s.is_linear);
    put("n_refs", s.n_refs);
    put("vismesh_rel_area", s.vismesh_rel_area);
    put("upsample", s.upsample);
    put("imgRows", s.imgRows);
    put("imgCols", s.imgCols);
    put("layerPerImg", s.layerPerImg);
    put("resolutionX", s.resolutionX);
    put("resolutionY", s.resolutionY);
    put("resolutionZ", s.resolutionZ);
    put("frames", int(positions.size()));
    put("Nverts", Nverts);
    put("V", V);
    put("F", F);
    put("markerRCMap_mat", rc);
    // Closed explicitly, so that a failure in this last step still reaches the caller as an
    // exception.
    file.close();
}

}  // namespace veltrim
