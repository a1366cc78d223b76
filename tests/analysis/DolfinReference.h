#pragma once
// The independent FEniCS solve of one analysed frame (tests/analysis/dolfin_reference.py, system
// Python with python3-dolfin) and its JSON summary.

#include <Eigen/Core>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

namespace veltrim::test {

inline std::string Num(double x) {
    char b[64];
    std::snprintf(b, sizeof b, "%.17g", x);
    return b;
}

struct DolfinResult {
    bool ok = false;
    nlohmann::json json;
    std::string text;
};

// all, contact: the ".all.vtu" and ".withBoundary.vtu" files of the frame; E in the analysis' unit
// (megapascals); markers: the markers' frame-0 positions and displacements (x y z ux uy uz a line),
// the sheet's boundary data between the vertices for P2.
inline DolfinResult Dolfin(const std::string& all, const std::string& contact, int order, double E, double nu,
                           const std::string& markers) {
    const std::string cache = std::filesystem::absolute("dijitso-cache").string();
    const std::string cmd = "DIJITSO_CACHE_DIR='" + cache + "' " VELTRIM_SYSTEM_PYTHON " '" VELTRIM_SOURCE_DIR
                            "/tests/analysis/dolfin_reference.py' '" + all + "' '" + contact + "' " +
                            std::to_string(order) + " " + Num(E) + " " + Num(nu) + " '" + markers + "' 2>dolfin.err";
    DolfinResult r;
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return r;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) r.text.append(buf, n);
    r.ok = pclose(p) == 0;
    if (r.ok) r.json = nlohmann::json::parse(r.text.substr(r.text.rfind('{')));
    return r;
}

// One marker a line: its frame-0 position V0 and its displacement U (analysis units).
inline void WriteMarkers(const std::string& path, const Eigen::MatrixXd& V0, const Eigen::MatrixXd& U) {
    std::ofstream out(path);
    out.precision(17);
    for (Eigen::Index i = 0; i < V0.rows(); ++i) out << V0.row(i) << " " << U.row(i) << "\n";
}

}  // namespace veltrim::test
