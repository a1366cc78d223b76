/*
 * Meshes the region around a marker sheet once, from frame 0, and then solves one elasticity
 * problem per requested frame to get displacement, traction and stress on the sheet.
 * compute_analysis drives it: it checks the inputs, scales the positions, builds tetrahedra, finds
 * the sheet again among their faces with contact_surface and compares the areas. BoundaryIds then
 * labels the mesh boundary so that a frame can prescribe its marker displacements, and
 * write_contact_surface exports the results. The frames share the mesh, labels and contact
 * surface, so that setup must come before the frame loop.
 */
#include "analysis/strell_analysis.h"

#include "analysis/write_analysis_input.h"
#include "app/AnalysisInputFile.h"
#include "app/Logger.h"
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

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <iostream>
#include <limits>
#include <stdexcept>

namespace veltrim {

namespace strell {

// Fixed notation with 100 decimals keeps a very small volume bound from printing as zero, as 1e-9
// would with six decimals, and keeps an exponent out of the switch string.
std::string tetgen_switches(double max_tet_vol) { return "Qpq1.414a" + fmt::format("{:.100f}", max_tet_vol); }

bool to_analysis_coordinates(Eigen::MatrixXd& V, double resolutionX, double resolutionY, double resolutionZ) {
    if (!(resolutionZ > 0 && resolutionY > 0 && resolutionX > 0)) return false;
    V.col(0) *= resolutionY;  // display x runs along the columns
    V.col(1) *= resolutionX;  // display y along the rows
    V.col(2) *= resolutionZ;
    return true;
}

// Every tetrahedron offers its four faces, and those lying on the marker sheet (V0, F0) are
// candidates. A sheet face between two tetrahedra turns up twice, once from each side, so the sign
// of the winding number at the tetrahedron's centre picks one: negative when there is a cage
// above, positive when there is only one below. Rejected copies are counted in inverted.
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
    // The distances are squared, so 1e-14 accepts vertices within 1e-7 of the sheet.
    for (Eigen::Index v = 0; v < TV.rows(); ++v) onSheet[size_t(v)] = d2(v) < 1e-14;

    std::vector<int> kept;
    for (Eigen::Index t = 0; t < TT.rows(); ++t) {
        // NaN means not computed yet: the winding number is evaluated only once a face of this
        // tetrahedron proves to lie on the sheet, and its other faces reuse it.
        double w = std::numeric_limits<double>::quiet_NaN();
        for (int k = 0; k < 4; ++k) {
            int a = TT(t, (k + 1) % 4), b = TT(t, (k + 2) % 4);
            const int c = TT(t, (k + 3) % 4);
            if (!(onSheet[size_t(a)] && onSheet[size_t(b)] && onSheet[size_t(c)])) continue;
            const Eigen::Vector3d centre = (TV.row(a) + TV.row(b) + TV.row(c)).transpose() / 3.0;
            int face = -1;
            Eigen::Vector3d closest;
            // Three corners on the sheet do not suffice: where the sheet bends, a face can span
            // the bend with its corners on it and its middle off it.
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
            // The expression is the z component of the face normal; swapping a and b makes it
            // point towards +z. For a = (0,0), b = (0,1), c = (1,0) it is 0*0 - 1*1 = -1, so the
            // corners are swapped.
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
    // Binary search, relying on the constructor's sort by x, for the first centre with x at or
    // above p.x - 0.1; the scan after it stops past p.x + 0.1. For p.x = 5 only centres with x
    // from 4.9 to 5.1 are measured.
    while (lo < hi) {
        const Eigen::Index mid = (lo + hi) / 2;
        if (centres_(mid, 0) < p.x() - 0.1) lo = mid + 1;
        else hi = mid;
    }
    // Tested before the z planes, so a contact face gets 2 even at zLow or zHigh. An offset of
    // (0.06, 0.06, 0) squares to 0.0072 and matches; (0.08, 0.08, 0) gives 0.0128 and does not.
    for (Eigen::Index i = lo; i < n && centres_(i, 0) <= p.x() + 0.1; ++i)
        if ((centres_.row(i) - p).squaredNorm() < 0.01) return 2;
    if (isBoundary && (std::abs(p.z() - zLow_) < 0.01 || std::abs(p.z() - zHigh_) < 0.01)) return 1;
    return 0;
}

// Area-weighted mean of the face values around each vertex. Doubled areas serve as weights because
// the factor 2 cancels: faces with doubled areas 1 and 3 and values 2 and 6 give (1*2 + 3*6) / 4 =
// 5.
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
    // A vertex that no face uses has weight 0, and 0 / 0 leaves NaN in its rows.
    for (Eigen::Index v = 0; v < n; ++v) {
        Th.row(v) /= w(v);
        Sh.row(v) /= w(v);
        Mh.row(v) /= w(v);
    }
}

void write_contact_surface(const std::string& path, const fem::State& state, const Eigen::MatrixXd& P,
                           const Eigen::MatrixXi& G, bool aboveCage, bool belowCage) {
    // Swapping two corners reverses the orientation of each face; the reversed list is what the
    // side above is evaluated with.
    Eigen::MatrixXi Gr = G;
    Gr.col(0) = G.col(1);
    Gr.col(1) = G.col(0);
    const Eigen::MatrixXd D = state.interpolate_boundary_function_at_vertices(P, G, state.sol);
    Eigen::MatrixXd Tb, Sb, Mb, Ta, Sa, Ma;
    auto side = [&](const Eigen::MatrixXi& faces, Eigen::MatrixXd& Th, Eigen::MatrixXd& Sh, Eigen::MatrixXd& Mh) {
        Eigen::MatrixXd T, S, M;
        state.interpolate_boundary_tensor_function(P, faces, state.sol, D, true, T, S, M);
        // G serves both sides here: the reversal changes neither the order of the faces nor their
        // areas and corner sets, so row f of T, S and M still belongs to row f of G.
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
    // S holds a row-major 3 x 3 tensor per vertex, written as one scalar field per entry: i = 1, j
    // = 2 takes column 5 and is named "stress_avg_12" when both cages are present.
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
    // The order of the checks matters: frame 0 is read only once the list is known to hold it, and
    // the nF check guarantees at least one face before minCoeff and maxCoeff, which need a
    // non-empty matrix.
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
    // An empty range (first > last) passes. A single frame with default limits gives 1..0, so the
    // mesh is built and no frame is solved.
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

// Returns false when a check, the meshing or the area comparison fails before any frame is solved,
// and throws once a frame fails. Files of frames already exported are not removed then.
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
    // Frame 0 is the undeformed reference, so the default range starts at 1.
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

    // The scaling below works in place, so it gets a copy; the saved input takes the positions as
    // passed, and is written before the meshing can fail.
    std::vector<Eigen::MatrixXd> Vc = positions;
    if (saveInput)
        write_analysis_input(analysis_input_file_name(basePath), positions, faces, Nverts, nF, s, markerRCMap);

    bool converted = true;
    for (Eigen::MatrixXd& V : Vc) converted = strell::to_analysis_coordinates(V, resolutionX, resolutionY, resolutionZ);
    if (!converted) std::cout << "Analysis using pixel unit" << std::endl;

    const Eigen::MatrixXd V0 = Vc[0].topRows(Nverts);
    const Eigen::MatrixXi F0 = faces.topRows(nF);

    const Clock::time_point meshStart = Clock::now();
    Eigen::MatrixXd TV;
    Eigen::MatrixXi TT, TF;
    std::string message;
    const int status = geometry::tetrahedralize(Vc[0], faces, strell::tetgen_switches(max_tet_vol), TV, TT, TF, message);
    if (status != geometry::TetrahedralizeSuccess || TT.rows() == 0) {
        std::cerr << "[ERROR] TetGen could not mesh the region between the markers and the cage: " << message
                  << std::endl;
        return false;
    }

    const strell::ContactSurface contact = strell::contact_surface(TV, TT, V0, F0, aboveCage, belowCage);
    std::cout << "bm_v.size = " << Nverts << " result_v.size = " << contact.CV.rows() << "\n";
    std::cout << "bm_f.size = " << nF << " result_f.size = " << contact.CF.rows()
              << " | invert.size = " << contact.inverted << std::endl;

    const double A = geometry::doublearea(V0, F0).sum();
    const double B = contact.CF.rows() > 0 ? geometry::doublearea(contact.CV, contact.CF).sum() : 0.0;
    // TetGen may split the marker triangles, which keeps their total area, whereas a face missed
    // or kept twice changes it. Equal areas are therefore taken as the sign of a complete contact
    // surface.
    if (!strell::contact_area_matches(A, B)) {
        std::cerr << "[WARNING] bm_area = " << A << " result_area = " << B << std::endl;
        return false;
    }

    const Eigen::MatrixXd CB = geometry::barycenter(contact.CV, contact.CF);
    const double zLow = Vc[0].col(2).minCoeff(), zHigh = Vc[0].col(2).maxCoeff();

    fem::State state;
    state.mesh = std::make_unique<fem::Mesh3D>();
    state.mesh->build_from_matrices(TV, TT);
    // The labels and the marker displacements are matched to the mesh by position, so it has to
    // keep the coordinates that CB, zLow, zHigh and V0 are given in.
    state.args["normalize_mesh"] = false;
    state.args["n_refs"] = n_refs;
    state.args["vismesh_rel_area"] = vismesh_rel_area;
    state.load_mesh();
    state.mesh->compute_boundary_ids(strell::BoundaryIds(CB, zLow, zHigh));

    // Filled only from here on, so a run that returned false leaves the caller's report untouched.
    if (report) {
        *report = AnalysisReport{};
        report->tetrahedra = int(TT.rows());
        report->meshVertices = int(TV.rows());
        report->contactVertices = int(contact.CV.rows());
        report->contactFaces = int(contact.CF.rows());
        report->inverted = contact.inverted;
        report->meshing = seconds_since(meshStart);
    }

    // The faces of the contact surface that do not touch its outer boundary loop.
    Eigen::VectorXi loop;
    geometry::boundary_loop(contact.CF, loop);
    std::vector<char> onLoop(size_t(contact.CV.rows()), 0);
    for (Eigen::Index k = 0; k < loop.size(); ++k) onLoop[size_t(loop(k))] = 1;
    std::vector<int> inner;
    // One corner on the loop is enough to drop a face. The kept faces still index contact.CV, so
    // both exports share the same points.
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
            // Displacement is measured from frame 0, not from the frame before, so each frame is
            // solved on its own and the range may start anywhere.
            const Eigen::MatrixXd U = Vc[size_t(f)].topRows(Nverts) - V0;
            state.init(frameArgs);
            // Labels from BoundaryIds: 1 is held at zero displacement, 2 follows the markers
            // through values interpolated from U at V0.
            state.problem->add_constant(1, Eigen::RowVector3d::Zero(), {true, true, true}, false);
            state.problem->add_function(2, U, V0, "thin-plate", 10.0, -1, {true, true, true}, false);
            state.compute_mesh_stats();
            state.build_basis();
            state.assemble_rhs();
            state.assemble_stiffness_mat();
            const Clock::time_point t1 = Clock::now();
            {
                // The inner scope ends before the exports, so the switch is on again when they
                // run, and also when the solve throws.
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
            // Appended after all exports of the frame, so the lists grow together and entry i of
            // each belongs to frames[i].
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
