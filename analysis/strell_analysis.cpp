#include "analysis/strell_analysis.h"

#include "analysis/write_analysis_input.h"
#include "app/AnalysisInputFile.h"
#include "app/Logger.h"
#include "platform/fem/AvailableMemory.h"
#include "platform/fem/State.h"
#include "platform/fem/VTUWriter.h"
#include "platform/geometry/AABB.h"
#include "platform/geometry/barycenter.h"
#include "platform/geometry/boundary_loop.h"
#include "platform/geometry/doublearea.h"
#include "platform/geometry/point_mesh_squared_distance.h"
#include "platform/geometry/remove_unreferenced.h"
#include "platform/geometry/tetrahedralize.h"
#include "platform/geometry/winding_number.h"

#include <Eigen/Geometry>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <map>
#include <stdexcept>

namespace veltrim {

namespace strell {

std::string tetgen_switches(double max_tet_vol) { return "QpYq1.414a" + fmt::format("{:.100f}", max_tet_vol); }

double enclosed_volume(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F0, int Nverts) {
    const Eigen::Index rows = V.rows();
    const Eigen::Index caps = Nverts > 0 ? rows / Nverts - 1 : 0;
    bool prisms = Nverts > 0 && caps >= 1 && rows == Nverts * (caps + 1) && F0.rows() > 0;
    for (Eigen::Index c = 1; prisms && c <= caps; ++c)
        prisms = (V.block(c * Nverts, 2, Nverts, 1).array() == V(c * Nverts, 2)).all();
    if (!prisms) {
        const Eigen::RowVector3d extent = V.colwise().maxCoeff() - V.colwise().minCoeff();
        return rows > 0 ? extent.prod() : 0.0;
    }
    // Each cap is a flat copy of the markers joined by vertical walls: the region between the sheet
    // and a cap is one prism per sheet triangle, its projected area times the mean height over it.
    double volume = 0;
    for (Eigen::Index c = 1; c <= caps; ++c) {
        const double h = V(c * Nverts, 2);
        for (Eigen::Index t = 0; t < F0.rows(); ++t) {
            const Eigen::RowVector3d a = V.row(F0(t, 0)), b = V.row(F0(t, 1)), d = V.row(F0(t, 2));
            const double area = 0.5 * std::abs((b.x() - a.x()) * (d.y() - a.y()) - (b.y() - a.y()) * (d.x() - a.x()));
            volume += area * std::abs((a.z() + b.z() + d.z()) / 3.0 - h);
        }
    }
    return volume;
}

SizeEstimate estimate_size(double volume, Eigen::Index boundaryFaces, double max_tet_vol, int discr_order,
                           int n_refs) {
    SizeEstimate e;
    // Every tetrahedron holds at most max_tet_vol, and the surface needs at least about one per
    // face; TetGen's meshes at radius-edge ratio 1.414 hold about 1.75 times the volume bound's
    // count (measured 1.7 to 1.8 on marker sheets of 250 to 4500 markers). Each uniform refinement
    // splits every tetrahedron into 8. (A volume that is not a number comes from positions that
    // TetGen refuses with its own message.)
    const double byVolume = max_tet_vol > 0 && volume >= 0 ? 1.75 * volume / max_tet_vol : 0.0;
    e.meshed = std::max(byVolume, double(boundaryFaces));
    e.tetrahedra = e.meshed * std::pow(8.0, std::max(0, n_refs));
    // Nodes per tetrahedron: about 0.18 vertices (P1), 1.4 vertices and edge midpoints (P2).
    e.unknowns = 3.0 * e.tetrahedra * (discr_order >= 2 ? 1.4 : 0.18);
    // The least the solve takes (conjugate gradients: stiffness, coarse factor, basis, mesh),
    // measured at about 14 kB per P2 and 3 kB per P1 tetrahedron; TetGen about 0.5 kB per
    // tetrahedron it makes.
    e.solveBytes = e.tetrahedra * (discr_order >= 2 ? 14e3 : 3e3);
    e.tetgenBytes = e.meshed * 500.0;
    return e;
}

std::string size_problem(const SizeEstimate& e, double available, double max_tet_vol, int discr_order, int n_refs) {
    const double need = std::max(e.solveBytes, e.tetgenBytes);
    if (!std::isfinite(e.tetrahedra) || e.tetrahedra > 2e9 || (available >= 0 && need > available)) {
        const auto gib = [](double b) { return fmt::format("{:.2f} GiB", b / double(1 << 30)); };
        return fmt::format("the mesh would hold about {:.3g} tetrahedra (max_tet_vol {}, n_refs {}) and the system "
                           "about {:.3g} unknowns at P{}, which need at least about {} of memory, but only {} is "
                           "available; raise max_tet_vol (fewer tetrahedra), lower n_refs (now {}) or discr_order "
                           "(now {})",
                           e.tetrahedra, max_tet_vol, n_refs, e.unknowns, discr_order, gib(need),
                           available >= 0 ? gib(available) : std::string("an unknown amount"), n_refs, discr_order);
    }
    return "";
}

void layered_walls(const Eigen::MatrixXd& V, const Eigen::MatrixXi& faces, int Nverts, int nF, Eigen::MatrixXd& W,
                   Eigen::MatrixXi& G) {
    W = V;
    G = faces;
    if (Nverts <= 0 || nF < 0 || nF > faces.rows() || faces.cols() != 3) return;
    // The flat copy of a marker on each cap: the cap vertex of a wall triangle with its x and y.
    std::map<int, int> capToMarker;
    std::vector<Eigen::Index> walls;
    for (Eigen::Index f = nF; f < faces.rows(); ++f) {
        int markers = 0;
        for (int k = 0; k < 3; ++k) markers += faces(f, k) < Nverts;
        if (markers == 0) continue;  // a cap triangle
        walls.push_back(f);
        for (int a = 0; a < 3; ++a)
            for (int b = 0; b < 3; ++b) {
                const int m = faces(f, a), c = faces(f, b);
                if (m < Nverts && c >= Nverts && V(m, 0) == V(c, 0) && V(m, 1) == V(c, 1)) capToMarker[c] = m;
            }
    }
    if (walls.empty()) return;
    // Each wall quad (markers q, s; caps cq, cs) from its triangle with two markers.
    struct Quad {
        int q, s, cq, cs;
    };
    std::vector<Quad> quads;
    for (const Eigen::Index f : walls) {
        int m[3], c[3], nm = 0, nc = 0;
        for (int k = 0; k < 3; ++k) (faces(f, k) < Nverts ? m[nm++] : c[nc++]) = faces(f, k);
        if (nm == 2 && nc == 1) {
            const auto it = capToMarker.find(c[0]);
            if (it == capToMarker.end() || (it->second != m[0] && it->second != m[1])) return;  // not a cage wall
            const int q = it->second, s = q == m[0] ? m[1] : m[0];
            quads.push_back({q, s, c[0], -1});
        } else if (!(nm == 1 && nc == 2)) {
            return;
        }
    }
    // The cap copy of s in the same cage: the cap vertex of the other triangle of the quad.
    std::map<std::pair<int, int>, int> partner;  // (cq, s) -> cs
    for (const Eigen::Index f : walls) {
        int m = -1, c[2], nc = 0;
        for (int k = 0; k < 3; ++k) {
            const int i = faces(f, k);
            if (i < Nverts) m = i;
            else if (nc < 2) c[nc++] = i;
        }
        if (nc != 2) continue;
        for (int k = 0; k < 2; ++k) {
            const auto it = capToMarker.find(c[k]);
            if (it != capToMarker.end() && it->second == m) partner[{c[1 - k], m}] = c[k];
        }
    }
    for (Quad& w : quads) {
        const auto it = partner.find({w.cq, w.s});
        if (it == partner.end()) return;
        w.cs = it->second;
    }
    // Layers about as high as the sheet's boundary edges are long, per cap.
    std::map<int, std::pair<double, double>> heightAndEdge;  // cap height (rounded) -> sums of heights, edges
    for (const Quad& w : quads) {
        const int key = int(std::lround(V(w.cq, 2) * 1e3));
        auto& acc = heightAndEdge[key];
        acc.first += std::abs(V(w.cq, 2) - V(w.q, 2));
        acc.second += (V.row(w.q) - V.row(w.s)).norm();
    }
    std::map<int, int> layers;
    for (const auto& [key, acc] : heightAndEdge)
        layers[key] = std::max(1, int(std::lround(acc.first / std::max(acc.second, 1e-300))));
    std::vector<Eigen::RowVector3d> added;
    std::map<std::pair<int, int>, std::vector<int>> column;  // (marker, cap) -> vertex per layer
    const auto vertical = [&](int m, int c, int n) -> const std::vector<int>& {
        std::vector<int>& col = column[{m, c}];
        if (!col.empty()) return col;
        col.push_back(m);
        for (int j = 1; j < n; ++j) {
            const double t = double(j) / n;
            added.emplace_back(V(m, 0), V(m, 1), V(m, 2) + t * (V(c, 2) - V(m, 2)));
            col.push_back(int(V.rows() + Eigen::Index(added.size()) - 1));
        }
        col.push_back(c);
        return col;
    };
    std::vector<Eigen::RowVector3i> tris;
    for (const Quad& w : quads) {
        const int n = layers[int(std::lround(V(w.cq, 2) * 1e3))];
        const std::vector<int> a = vertical(w.q, w.cq, n);
        const std::vector<int>& b = vertical(w.s, w.cs, n);
        for (int j = 0; j < n; ++j) {
            tris.emplace_back(a[size_t(j + 1)], a[size_t(j)], b[size_t(j)]);
            tris.emplace_back(b[size_t(j)], b[size_t(j + 1)], a[size_t(j + 1)]);
        }
    }
    std::vector<char> isWall(size_t(faces.rows()), 0);
    for (const Eigen::Index f : walls) isWall[size_t(f)] = 1;
    W.conservativeResize(V.rows() + Eigen::Index(added.size()), 3);
    for (size_t i = 0; i < added.size(); ++i) W.row(V.rows() + Eigen::Index(i)) = added[i];
    G.resize(faces.rows() - Eigen::Index(walls.size()) + Eigen::Index(tris.size()), 3);
    Eigen::Index r = 0;
    for (Eigen::Index f = 0; f < faces.rows(); ++f)
        if (!isWall[size_t(f)]) G.row(r++) = faces.row(f);
    for (const auto& t : tris) G.row(r++) = t;
}

geometry::TetrahedralizeLimits tetgen_limits(const SizeEstimate& e, double available) {
    geometry::TetrahedralizeLimits limits;
    // The helper may take most of what is left, never the whole machine.
    if (available > 0) limits.memoryBytes = std::max(0.8 * available, 256.0 * (1 << 20));
    // TetGen makes tens of thousands of tetrahedra a second even on a loaded machine.
    limits.seconds = std::min(3600.0, 120.0 + 1e-4 * e.meshed);
    return limits;
}

bool to_analysis_coordinates(Eigen::MatrixXd& V, double resolutionX, double resolutionY, double resolutionZ) {
    if (!(resolutionZ > 0 && resolutionY > 0 && resolutionX > 0)) return false;
    V.col(0) *= resolutionY;  // display x runs along the columns
    V.col(1) *= resolutionX;  // display y along the rows
    V.col(2) *= resolutionZ;
    return true;
}

ContactSurface contact_surface(const Eigen::MatrixXd& TV, const Eigen::MatrixXi& TT, const Eigen::MatrixXd& V0,
                               const Eigen::MatrixXi& F0, bool aboveCage, bool belowCage) {
    ContactSurface out;
    out.CV.resize(0, 3);
    out.CF.resize(0, 3);
    if (TT.rows() == 0 || F0.rows() == 0) return out;
    const geometry::AABB tree(V0, F0);
    Eigen::VectorXd d2;
    Eigen::VectorXi I;
    Eigen::MatrixXd C;
    geometry::point_mesh_squared_distance(tree, TV, d2, I, C);
    std::vector<char> onSheet(size_t(TV.rows()));
    for (Eigen::Index v = 0; v < TV.rows(); ++v) onSheet[size_t(v)] = d2(v) < 1e-14;

    std::vector<int> kept;
    for (Eigen::Index t = 0; t < TT.rows(); ++t) {
        double w = std::numeric_limits<double>::quiet_NaN();
        for (int k = 0; k < 4; ++k) {
            int a = TT(t, (k + 1) % 4), b = TT(t, (k + 2) % 4);
            const int c = TT(t, (k + 3) % 4);
            if (!(onSheet[size_t(a)] && onSheet[size_t(b)] && onSheet[size_t(c)])) continue;
            const Eigen::Vector3d centre = (TV.row(a) + TV.row(b) + TV.row(c)).transpose() / 3.0;
            int face = -1;
            Eigen::Vector3d closest;
            if (!(tree.squared_distance(centre, face, closest) <= 1e-14)) continue;
            if (std::isnan(w)) {
                const Eigen::RowVector3d bc = 0.25 * (TV.row(TT(t, 0)) + TV.row(TT(t, 1)) + TV.row(TT(t, 2)) + TV.row(TT(t, 3)));
                w = geometry::winding_number(V0, F0, bc);
            }
            const bool keep = aboveCage ? w < 0 : (belowCage && w > 0);
            if (!keep) {
                ++out.inverted;
                continue;
            }
            const Eigen::RowVector3d ab = TV.row(b) - TV.row(a), ac = TV.row(c) - TV.row(a);
            if (!(ab.x() * ac.y() - ab.y() * ac.x() > 0)) std::swap(a, b);
            kept.insert(kept.end(), {a, b, c});
        }
    }
    const Eigen::MatrixXi faces = Eigen::Map<const Eigen::Matrix<int, Eigen::Dynamic, 3, Eigen::RowMajor>>(
        kept.data(), Eigen::Index(kept.size() / 3), 3);
    if (faces.rows() == 0) return out;
    Eigen::VectorXi J;
    geometry::remove_unreferenced(TV, faces, out.CV, out.CF, I, J);
    return out;
}

bool contact_area_matches(double A, double B) { return !(std::abs(A - B) > 1e-10); }

double doubled_area(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F) {
    std::vector<double> areas(size_t(F.rows()));
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        // The corners in one order whatever the face's winding and first corner.
        std::array<Eigen::RowVector3d, 3> p = {V.row(F(f, 0)), V.row(F(f, 1)), V.row(F(f, 2))};
        std::sort(p.begin(), p.end(), [](const Eigen::RowVector3d& a, const Eigen::RowVector3d& b) {
            return std::lexicographical_compare(a.data(), a.data() + 3, b.data(), b.data() + 3);
        });
        areas[size_t(f)] = (p[1] - p[0]).cross(p[2] - p[0]).norm();
    }
    // In ascending order: the same triangles give the same sum in whatever order they come.
    std::sort(areas.begin(), areas.end());
    double sum = 0;
    for (const double a : areas) sum += a;
    return sum;
}

BoundaryIds::BoundaryIds(const Eigen::MatrixXd& CB, double zLow, double zHigh) : zLow_(zLow), zHigh_(zHigh) {
    std::vector<Eigen::Index> order(size_t(CB.rows()));
    for (size_t i = 0; i < order.size(); ++i) order[i] = Eigen::Index(i);
    std::sort(order.begin(), order.end(), [&CB](Eigen::Index a, Eigen::Index b) { return CB(a, 0) < CB(b, 0); });
    centres_.resize(CB.rows(), 3);
    for (size_t i = 0; i < order.size(); ++i) centres_.row(Eigen::Index(i)) = CB.row(order[i]);
}

int BoundaryIds::operator()(const Eigen::RowVector3d& p, bool isBoundary) const {
    // The nearest centre is closer than 0.1 (squared 0.01) only if some centre is within 0.1 in x.
    const Eigen::Index n = centres_.rows();
    Eigen::Index lo = 0, hi = n;
    while (lo < hi) {
        const Eigen::Index mid = (lo + hi) / 2;
        if (centres_(mid, 0) < p.x() - 0.1) lo = mid + 1;
        else hi = mid;
    }
    for (Eigen::Index i = lo; i < n && centres_(i, 0) <= p.x() + 0.1; ++i)
        if ((centres_.row(i) - p).squaredNorm() < 0.01) return 2;
    if (isBoundary && (std::abs(p.z() - zLow_) < 0.01 || std::abs(p.z() - zHigh_) < 0.01)) return 1;
    return 0;
}

void face_to_vertex(const Eigen::MatrixXd& P, const Eigen::MatrixXi& G, const Eigen::MatrixXd& T,
                    const Eigen::MatrixXd& S, const Eigen::MatrixXd& M, Eigen::MatrixXd& Th, Eigen::MatrixXd& Sh,
                    Eigen::MatrixXd& Mh) {
    const Eigen::Index n = P.rows();
    Th = Eigen::MatrixXd::Zero(n, 3);
    Sh = Eigen::MatrixXd::Zero(n, 9);
    Mh = Eigen::MatrixXd::Zero(n, 1);
    Eigen::VectorXd w = Eigen::VectorXd::Zero(n);
    const Eigen::VectorXd a = G.rows() > 0 ? geometry::doublearea(P, G) : Eigen::VectorXd();
    for (Eigen::Index f = 0; f < G.rows(); ++f)
        for (int k = 0; k < 3; ++k) {
            const int v = G(f, k);
            Th.row(v) += a(f) * T.row(f);
            Sh.row(v) += a(f) * S.row(f);
            Mh.row(v) += a(f) * M.row(f);
            w(v) += a(f);
        }
    for (Eigen::Index v = 0; v < n; ++v) {
        Th.row(v) /= w(v);
        Sh.row(v) /= w(v);
        Mh.row(v) /= w(v);
    }
}

void write_contact_surface(const std::string& path, const fem::State& state, const Eigen::MatrixXd& P,
                           const Eigen::MatrixXi& G, bool aboveCage, bool belowCage) {
    Eigen::MatrixXi Gr = G;
    Gr.col(0) = G.col(1);
    Gr.col(1) = G.col(0);
    const Eigen::MatrixXd D = state.interpolate_boundary_function_at_vertices(P, G, state.sol);
    Eigen::MatrixXd Tb, Sb, Mb, Ta, Sa, Ma;
    auto side = [&](const Eigen::MatrixXi& faces, Eigen::MatrixXd& Th, Eigen::MatrixXd& Sh, Eigen::MatrixXd& Mh) {
        Eigen::MatrixXd T, S, M;
        state.interpolate_boundary_tensor_function(P, faces, state.sol, D, true, T, S, M);
        face_to_vertex(P, G, T, S, M, Th, Sh, Mh);
    };
    if (belowCage) side(G, Tb, Sb, Mb);
    if (aboveCage) side(Gr, Ta, Sa, Ma);
    Eigen::MatrixXd T, S, M;
    std::string suffix;
    if (aboveCage && belowCage) {
        T = (Tb + Ta) * 0.5;
        S = (Sb + Sa) * 0.5;
        M = (Mb + Ma) * 0.5;
        suffix = "_avg";
    } else if (aboveCage) {
        T = Ta, S = Sa, M = Ma;
        suffix = "_above";
    } else {
        T = Tb, S = Sb, M = Mb;
        suffix = "_below";
    }
    fem::VTUWriter writer(true);
    writer.add_field("displacement", D);
    writer.add_field("traction_forces" + suffix, T);
    for (int i = 0; i < 3; ++i)
        for (int j = 0; j < 3; ++j) writer.add_field(fmt::format("stress{}_{}{}", suffix, i, j), S.col(3 * i + j));
    writer.add_field("von_mises" + suffix, M);
    if (!writer.write_mesh(path, P, G)) throw std::runtime_error(writer.error());
}

}  // namespace strell

namespace {

using Clock = std::chrono::steady_clock;
double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Why the inputs do not fit together, or "" when they do.
std::string input_problem(const std::vector<Eigen::MatrixXd>& positions, const Eigen::MatrixXi& faces, int Nverts,
                          int nF, int first, int last) {
    if (positions.empty()) return "the position list holds no frame";
    const Eigen::Index rows = positions[0].rows();
    for (size_t f = 0; f < positions.size(); ++f) {
        if (positions[f].cols() != 3)
            return fmt::format("frame {} has {} columns of positions, expected 3", f, positions[f].cols());
        if (positions[f].rows() != rows)
            return fmt::format("frame {} has {} rows of positions, frame 0 has {}", f, positions[f].rows(), rows);
    }
    if (Nverts < 1 || Nverts > rows)
        return fmt::format("Nverts = {} does not fit the {} rows of a frame", Nverts, rows);
    if (faces.rows() > 0 && faces.cols() != 3) return fmt::format("the faces have {} columns, expected 3", faces.cols());
    if (nF < 1 || nF > faces.rows()) return fmt::format("nF = {} does not fit the {} faces", nF, faces.rows());
    if (faces.minCoeff() < 0 || faces.maxCoeff() >= rows)
        return fmt::format("the faces index rows outside 0..{} of a frame", rows - 1);
    if (faces.topRows(nF).maxCoeff() >= Nverts)
        return fmt::format("the {} marker triangles index rows outside the {} markers", nF, Nverts);
    const int frames = int(positions.size());
    if (first <= last && (first < 0 || last > frames - 1))
        return fmt::format("the frame range {}..{} lies outside the {} frames 0..{}", first, last, frames, frames - 1);
    return "";
}

// Turns the kit's export switch back on however the solve ends.
struct ExportSwitchOff {
    fem::State& s;
    explicit ExportSwitchOff(fem::State& state) : s(state) {
        s.solution_frames.clear();
        s.solve_export_to_file = false;
    }
    ~ExportSwitchOff() { s.solve_export_to_file = true; }
};

}  // namespace

bool compute_analysis(const std::vector<Eigen::MatrixXd>& positions, const Eigen::MatrixXi& faces, int Nverts,
                      int nF, const std::string& basePath, double E, double nu, double max_tet_vol,
                      int discr_order, bool is_linear, int n_refs, double vismesh_rel_area, int upsample,
                      const std::map<int, std::array<int, 2>>& markerRCMap, int imgRows, int imgCols,
                      int layerPerImg, double resolutionX, double resolutionY, double resolutionZ,
                      bool saveInput, bool aboveCage, bool belowCage, int frameBegin, int frameEnd,
                      AnalysisReport* report) {
    // An analysis needs at least one cage.
    if (!aboveCage && !belowCage) return false;

    const int frames = int(positions.size());
    const int first = frameBegin == -1 ? 1 : frameBegin;
    const int last = frameEnd == -1 ? frames - 1 : frameEnd;
    const std::string problem = input_problem(positions, faces, Nverts, nF, first, last);
    if (!problem.empty()) {
        std::cerr << "[ERROR] compute_analysis: " << problem << "; nothing was written" << std::endl;
        return false;
    }

    AnalysisInputScalars s;
    s.E = E, s.nu = nu, s.max_tet_vol = max_tet_vol, s.discr_order = discr_order, s.is_linear = is_linear;
    s.n_refs = n_refs, s.vismesh_rel_area = vismesh_rel_area, s.upsample = upsample;
    s.imgRows = imgRows, s.imgCols = imgCols, s.layerPerImg = layerPerImg;
    s.resolutionX = resolutionX, s.resolutionY = resolutionY, s.resolutionZ = resolutionZ;
    // The reader's own rules: a value it would refuse is refused here, before any file exists.
    try {
        CheckAnalysisParameters(s);
    } catch (const std::runtime_error& e) {
        logger().error("Run analysis: not run: {}; nothing was written", e.what());
        std::cerr << "[ERROR] compute_analysis: " << e.what() << "; nothing was written" << std::endl;
        return false;
    }

    std::vector<Eigen::MatrixXd> Vc = positions;
    if (saveInput)
        write_analysis_input(analysis_input_file_name(basePath), positions, faces, Nverts, nF, s, markerRCMap);

    bool converted = true;
    for (Eigen::MatrixXd& V : Vc) converted = strell::to_analysis_coordinates(V, resolutionX, resolutionY, resolutionZ);
    if (!converted) std::cout << "Analysis using pixel unit" << std::endl;

    const Eigen::MatrixXd V0 = Vc[0].topRows(Nverts);
    const Eigen::MatrixXi F0 = faces.topRows(nF);

    // Before TetGen: a mesh and a system that cannot fit into the memory left are refused.
    const strell::SizeEstimate size = strell::estimate_size(strell::enclosed_volume(Vc[0], F0, Nverts), faces.rows(),
                                                            max_tet_vol, discr_order, n_refs);
    const double available = fem::available_memory_bytes();
    if (const std::string tooLarge = strell::size_problem(size, available, max_tet_vol, discr_order, n_refs);
        !tooLarge.empty()) {
        std::cerr << "[ERROR] compute_analysis: " << tooLarge << std::endl;
        return false;
    }

    const Clock::time_point meshStart = Clock::now();
    Eigen::MatrixXd TV;
    Eigen::MatrixXi TT, TF;
    std::string message;
    // The input surface is kept as it is: the long side walls go in as layers of near-square
    // panels, or their large triangles would keep TetGen from adding points near them.
    Eigen::MatrixXd W;
    Eigen::MatrixXi G;
    strell::layered_walls(Vc[0], faces, Nverts, nF, W, G);
    const int status = geometry::tetrahedralize(W, G, Eigen::MatrixXd(0, 3), strell::tetgen_switches(max_tet_vol), TV,
                                                TT, TF, message, strell::tetgen_limits(size, available));
    const double tetgenSeconds = seconds_since(meshStart);
    if (status != geometry::TetrahedralizeSuccess || TT.rows() == 0) {
        std::cerr << "[ERROR] TetGen could not mesh the region between the markers and the cage: " << message
                  << std::endl;
        return false;
    }

    const strell::ContactSurface contact = strell::contact_surface(TV, TT, V0, F0, aboveCage, belowCage);
    std::cout << "bm_v.size = " << Nverts << " result_v.size = " << contact.CV.rows() << "\n";
    std::cout << "bm_f.size = " << nF << " result_f.size = " << contact.CF.rows()
              << " | invert.size = " << contact.inverted << std::endl;

    const double A = strell::doubled_area(V0, F0);
    const double B = strell::doubled_area(contact.CV, contact.CF);
    if (!strell::contact_area_matches(A, B)) {
        std::cerr << "[WARNING] bm_area = " << A << " result_area = " << B << std::endl;
        return false;
    }

    const Eigen::MatrixXd CB = geometry::barycenter(contact.CV, contact.CF);
    const double zLow = Vc[0].col(2).minCoeff(), zHigh = Vc[0].col(2).maxCoeff();

    fem::State state;
    state.mesh = std::make_unique<fem::Mesh3D>();
    state.mesh->build_from_matrices(TV, TT);
    state.args["normalize_mesh"] = false;
    state.args["n_refs"] = n_refs;
    state.args["vismesh_rel_area"] = vismesh_rel_area;
    state.load_mesh();
    state.mesh->compute_boundary_ids(strell::BoundaryIds(CB, zLow, zHigh));

    if (report) {
        *report = AnalysisReport{};
        report->tetrahedra = int(TT.rows());
        report->meshVertices = int(TV.rows());
        report->contactVertices = int(contact.CV.rows());
        report->contactFaces = int(contact.CF.rows());
        report->inverted = contact.inverted;
        report->meshing = seconds_since(meshStart);
        report->tetgen = tetgenSeconds;
    }

    // The faces of the contact surface that do not touch its outer boundary loop.
    Eigen::VectorXi loop;
    geometry::boundary_loop(contact.CF, loop);
    std::vector<char> onLoop(size_t(contact.CV.rows()), 0);
    for (Eigen::Index k = 0; k < loop.size(); ++k) onLoop[size_t(loop(k))] = 1;
    std::vector<int> inner;
    for (Eigen::Index f = 0; f < contact.CF.rows(); ++f)
        if (!onLoop[size_t(contact.CF(f, 0))] && !onLoop[size_t(contact.CF(f, 1))] && !onLoop[size_t(contact.CF(f, 2))])
            inner.push_back(int(f));
    Eigen::MatrixXi CFi(Eigen::Index(inner.size()), 3);
    for (size_t i = 0; i < inner.size(); ++i) CFi.row(Eigen::Index(i)) = contact.CF.row(inner[i]);

    const nlohmann::json frameArgs = {{"tensor_formulation", is_linear ? "LinearElasticity" : "NeoHookean"},
                                      {"discr_order", discr_order},
                                      {"params", {{"E", E / 1000000.0}, {"nu", nu}}},
                                      {"problem", "PointBasedTensor"}};
    for (int f = first; f <= last; ++f) {
        logger().info("Traction analysis: frame {} ({} of {})", f, f - first + 1, last - first + 1);
        try {
            const Clock::time_point t0 = Clock::now();
            const Eigen::MatrixXd U = Vc[size_t(f)].topRows(Nverts) - V0;
            state.init(frameArgs);
            state.problem->add_constant(1, Eigen::RowVector3d::Zero(), {true, true, true}, false);
            state.problem->add_function(2, U, V0, "thin-plate", 10.0, -1, {true, true, true}, false);
            state.compute_mesh_stats();
            state.build_basis();
            state.assemble_rhs();
            state.assemble_stiffness_mat();
            const Clock::time_point t1 = Clock::now();
            {
                ExportSwitchOff off(state);
                state.solve_problem();
            }
            if (!state.sol.allFinite()) throw std::runtime_error("the solution holds values that are not finite");
            const Clock::time_point t2 = Clock::now();

            const std::string prefix = basePath + "-frame" + std::to_string(f);
            strell::write_contact_surface(prefix + ".withBoundary.vtu", state, contact.CV, contact.CF, aboveCage,
                                          belowCage);
            strell::write_contact_surface(prefix + ".vtu", state, contact.CV, CFi, aboveCage, belowCage);
            state.save_vtu(prefix + ".all.vtu", 0.0);
            state.save_surface(prefix + ".surf.vtu");
            std::cout << prefix << "  analysis and export done!" << std::endl;
            if (report) {
                report->frames.push_back(f);
                report->assembly.push_back(std::chrono::duration<double>(t1 - t0).count());
                report->solve.push_back(std::chrono::duration<double>(t2 - t1).count());
                report->outputs.push_back(seconds_since(t2));
                report->unknowns = 3 * state.n_bases();
            }
        } catch (const std::exception& e) {
            throw std::runtime_error("compute_analysis: frame " + std::to_string(f) + ": " + e.what());
        }
    }
    return true;
}

}  // namespace veltrim
