/*
 * Sets up an analysis run from a marker sheet and reads result files back for comparison. The
 * AnalysisScenario constructor builds the frames, appends the requested cages and fills the marker
 * map; Run then passes all of it to compute_analysis together with the scalar fields, which a test
 * may change between the two. Vtu loads one file into matrices on construction and looks up named
 * fields later from the JSON it keeps.
 */
#pragma once
// A marker sheet with its cages, frames of marker positions and the compute_analysis call with the
// program's defaults, plus VTU files read back through VTK as Eigen matrices.

#include "analysis/Cage.h"
#include "analysis/strell_analysis.h"
#include "tests/analysis/MarkerSheet.h"
#include "tests/platform/fem/fem_test_support.h"

#include <Eigen/Core>

#include <functional>
#include <string>
#include <vector>

namespace veltrim::test {

struct AnalysisScenario {
    MarkerSheet sheet;
    bool above = false, below = true;
    std::vector<Eigen::MatrixXd> positions;  // markers then cage rows, per frame (voxels)
    Eigen::MatrixXi faces;
    // Counts of the sheet's own markers and triangles, without the cage entries that follow them
    // in positions and faces.
    int Nverts = 0, nF = 0;
    double E = 566.7, nu = 0.45, max_tet_vol = 20.0;
    int discr_order = 1;
    bool is_linear = true;
    int n_refs = 0;
    double resolutionX = 0.325, resolutionY = 0.325, resolutionZ = 0.4;
    std::map<int, std::array<int, 2>> rc;

    // frames: the markers of frame 0 moved by move(f, frame-0 markers) for f = 0..frames-1.
    AnalysisScenario(const MarkerSheet& s, bool withAbove, bool withBelow, int frames,
                     const std::function<Eigen::MatrixXd(int, const Eigen::MatrixXd&)>& move)
        : sheet(s), above(withAbove), below(withBelow) {
        Nverts = int(s.V.rows());
        nF = int(s.F.rows());
        // move returns a displacement that is added to the sheet, for f = 0 too, so frame 0 equals
        // the sheet only when move gives zero there.
        for (int f = 0; f < frames; ++f) positions.push_back(s.V + move(f, s.V));
        faces = s.F;
        Eigen::MatrixXd CV;
        Eigen::MatrixXi CF;
        if (above) {
            // The cage is computed from the unmoved sheet and added to all frames in one call.
            // With both flags set, the cage above goes in before the one below.
            cage::ComputeCage(s.V, s.F, CV, CF, true);
            cage::AddCageForAll(CV, CF, positions, faces, Nverts);
        }
        if (below) {
            cage::ComputeCage(s.V, s.F, CV, CF, false);
            cage::AddCageForAll(CV, CF, positions, faces, Nverts);
        }
        // Four markers to a row: marker 6 gets {1, 2}.
        for (int i = 0; i < Nverts; ++i) rc[i] = {i / 4, i % 4};
    }

    bool Run(const std::string& base, int frameBegin = -1, int frameEnd = -1, bool saveInput = false,
             AnalysisReport* report = nullptr) const {
        return compute_analysis(positions, faces, Nverts, nF, base, E, nu, max_tet_vol, discr_order, is_linear, n_refs,
                                1e-5, 2, rc, 64, 64, 40, resolutionX, resolutionY, resolutionZ, saveInput, above,
                                below, frameBegin, frameEnd, report);
    }

    // Frame-0 markers in micrometres.
    Eigen::MatrixXd MarkersMicrometres() const {
        Eigen::MatrixXd V = sheet.V;
        // Column 0 takes resolutionY and column 1 resolutionX, which shows only once a test sets
        // the two apart. With the default resolutionZ, z = 20 becomes 8.
        V.col(0) *= resolutionY;
        V.col(1) *= resolutionX;
        V.col(2) *= resolutionZ;
        return V;
    }
};

// A VTU file read back by VTK.
struct Vtu {
    Eigen::MatrixXd points;
    Eigen::MatrixXi cells;
    std::vector<int> types;
    std::vector<std::string> pointFieldNames, cellFieldNames;
    nlohmann::json raw;

    explicit Vtu(const std::string& path) : raw(fem::testing::read_vtu(path)) {
        const auto& p = raw["points"];
        points.resize(Eigen::Index(p.size()), 3);
        for (size_t i = 0; i < p.size(); ++i)
            for (int k = 0; k < 3; ++k) points(Eigen::Index(i), k) = p[i][size_t(k)].get<double>();
        const auto& c = raw["cells"];
        // The first cell sets the width for all of them, so the file must hold cells of one size.
        // Without cells the matrix is 0 x 3.
        const size_t nc = c.empty() ? 3 : c[0].size();
        cells.resize(Eigen::Index(c.size()), Eigen::Index(nc));
        for (size_t i = 0; i < c.size(); ++i)
            for (size_t k = 0; k < nc; ++k) cells(Eigen::Index(i), Eigen::Index(k)) = c[i][k].get<int>();
        for (const auto& t : raw["types"]) types.push_back(t.get<int>());
        for (const auto& a : raw["point_data"]) pointFieldNames.push_back(a["name"]);
        for (const auto& a : raw["cell_data"]) cellFieldNames.push_back(a["name"]);
    }
    // The constructor does not look at this flag, so a test has to check it itself.
    bool error() const { return raw["error"].get<bool>(); }
    // Field as rows x components (NaN where VTK read NaN); empty when absent.
    Eigen::MatrixXd field(const std::string& name, bool cell = false) const {
        const nlohmann::json a = fem::testing::find_array(raw[cell ? "cell_data" : "point_data"], name);
        if (a.is_null()) return Eigen::MatrixXd();
        const int nc = a["components"].get<int>();
        const std::vector<double> v = fem::testing::array_values(a);
        // Values lie tuple after tuple: 6 values of 3 components make a 2 x 3 matrix, with value 4
        // at (1, 1).
        Eigen::MatrixXd m(Eigen::Index(v.size() / size_t(nc)), nc);
        for (Eigen::Index i = 0; i < m.rows(); ++i)
            for (int k = 0; k < nc; ++k) m(i, k) = v[size_t(i * nc + k)];
        return m;
    }
};

}  // namespace veltrim::test
