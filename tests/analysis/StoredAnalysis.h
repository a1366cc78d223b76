#pragma once
// An analysis input file written by the program's own writer: a 4 x 4 marker sheet over three
// frames, with cage rows appended to every frame (they are not stored).

#include "analysis/Cage.h"
#include "analysis/write_analysis_input.h"
#include "tests/analysis/MarkerSheet.h"

#include <string>
#include <vector>

namespace veltrim::test {

struct StoredAnalysis {
    MarkerSheet sheet = MakeMarkerSheet(4, 4, 9.0, 20.0, 0.0, 0.0, 1.0);
    std::vector<Eigen::MatrixXd> frames;  // markers only

    void Write(const std::string& path) {
        std::vector<Eigen::MatrixXd> positions;
        for (int f = 0; f < 3; ++f) positions.push_back((sheet.V.array() + 0.2 * f).matrix());
        frames = positions;
        Eigen::MatrixXi faces = sheet.F;
        Eigen::MatrixXd CV;
        Eigen::MatrixXi CF;
        cage::ComputeCage(sheet.V, sheet.F, CV, CF, false);
        cage::AddCageForAll(CV, CF, positions, faces, int(sheet.V.rows()));
        AnalysisInputScalars s;
        s.E = 566.7, s.nu = 0.45, s.max_tet_vol = 20.0, s.discr_order = 1, s.is_linear = true;
        s.vismesh_rel_area = 1e-5, s.upsample = 2, s.imgRows = 64, s.imgCols = 64, s.layerPerImg = 40;
        s.resolutionX = 0.325, s.resolutionY = 0.325, s.resolutionZ = 0.4;
        write_analysis_input(path, positions, faces, int(sheet.V.rows()), int(sheet.F.rows()), s, {{0, {0, 0}}});
    }
};

}  // namespace veltrim::test
