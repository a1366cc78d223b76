#include "analysis/strell_analysis.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "platform/h5/H5File.h"

#include <fmt/format.h>

#include <cmath>
#include <iostream>
#include <limits>
#include <utility>

namespace veltrim {

void GUI::ApplyCropPreset(int preset) {
    struct Preset {
        int id, layerBegin, layerEnd, r0, c0, r1, c1;
    };
    // -1 in the slice columns: leave the slice range alone.
    static const Preset presets[] = {
        {-1, 24, 40, 419, 516, 469, 556},
        {1, 24, 46, 356, 448, 507, 596},
        {2, 24, 46, 356, 448, 437, 556},
        {3, -1, -1, 80, 53, 126, 110},
    };
    for (const Preset& p : presets) {
        if (p.id != preset) continue;
        if (p.layerBegin >= 0) {
            layerBegin = p.layerBegin;
            layerEnd = p.layerEnd;
        }
        cropArea[0].r0 = p.r0;
        cropArea[0].c0 = p.c0;
        cropArea[0].r1 = p.r1;
        cropArea[0].c1 = p.c1;
    }
}

namespace {

// Everything an analysis input file holds, read and checked before any member changes.
struct AnalysisInput {
    double E, nu, max_tet_vol;
    int discr_order;
    bool is_linear;
    int n_refs;
    double vismesh_rel_area;
    int upsample, imgRows, imgCols, layerPerImg;
    double resolutionX, resolutionY, resolutionZ;
    int frames, Nverts;
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    Eigen::MatrixXi rcMap;
};

std::string Shown(double v) { return fmt::format("{}", v); }

// Stored parameters the analysis cannot run with are refused with the reason.
void CheckParameters(const AnalysisInput& in) {
    const std::pair<const char*, double> finite[] = {
        {"E", in.E},
        {"nu", in.nu},
        {"max_tet_vol", in.max_tet_vol},
        {"vismesh_rel_area", in.vismesh_rel_area},
        {"resolutionX", in.resolutionX},
        {"resolutionY", in.resolutionY},
        {"resolutionZ", in.resolutionZ},
    };
    for (const auto& [name, v] : finite)
        if (!std::isfinite(v)) throw h5::Error(fmt::format("\"{}\" is {}: not a finite number", name, Shown(v)));
    if (!(in.E > 0.0)) throw h5::Error("\"E\" is " + Shown(in.E) + ": Young's modulus must be positive");
    if (!(in.nu > -1.0 && in.nu < 0.5))
        throw h5::Error("\"nu\" is " + Shown(in.nu) + ": Poisson's ratio must lie between -1 and 0.5 (both excluded)");
    if (!(in.max_tet_vol > 0.0))
        throw h5::Error("\"max_tet_vol\" is " + Shown(in.max_tet_vol) + ": the tetrahedron volume must be positive");
    if (in.discr_order < 1 || in.discr_order > 2)
        throw h5::Error("\"discr_order\" is " + std::to_string(in.discr_order) + ": the order must be 1 or 2");
    if (in.n_refs < 0)
        throw h5::Error("\"n_refs\" is " + std::to_string(in.n_refs) + ": the refinement count cannot be negative");
}

// The triangles and the map hold at most this many rows per marker (a marker mesh has fewer than
// two triangles per marker; the map one row per marker, repeats allowed).
constexpr long long kRowsPerMarker = 8;
constexpr long long kMaxColumns = 16;

AnalysisInput ReadAnalysisInput(const std::string& path) {
    h5::File file(path, h5::File::ReadOnly);
    AnalysisInput in;
    in.E = h5::load<double>(file, "E");
    in.nu = h5::load<double>(file, "nu");
    in.max_tet_vol = h5::load<double>(file, "max_tet_vol");
    in.discr_order = h5::load<int>(file, "discr_order");
    in.is_linear = h5::load<bool>(file, "is_linear");
    in.n_refs = h5::load<int>(file, "n_refs");
    in.vismesh_rel_area = h5::load<double>(file, "vismesh_rel_area");
    in.upsample = h5::load<int>(file, "upsample");
    in.imgRows = h5::load<int>(file, "imgRows");
    in.imgCols = h5::load<int>(file, "imgCols");
    in.layerPerImg = h5::load<int>(file, "layerPerImg");
    in.resolutionX = h5::load<double>(file, "resolutionX");
    in.resolutionY = h5::load<double>(file, "resolutionY");
    in.resolutionZ = h5::load<double>(file, "resolutionZ");
    CheckParameters(in);
    in.frames = h5::load<int>(file, "frames");
    in.Nverts = h5::load<int>(file, "Nverts");

    // The counts bound every matrix before it is read.
    if (in.frames < 1) throw h5::Error("\"frames\" is " + std::to_string(in.frames) + ": the file stores no frame");
    if (in.Nverts < 1) throw h5::Error("\"Nverts\" is " + std::to_string(in.Nverts) + ": the file stores no marker");
    const long long rows = static_cast<long long>(in.frames) * in.Nverts;
    if (rows > std::numeric_limits<int>::max())
        throw h5::Error("\"frames\" x \"Nverts\" overflows (" + std::to_string(rows) + ")");
    in.V = h5::load_doubles(file, "V", rows, kMaxColumns);
    if (in.V.rows() != rows)
        throw h5::Error("\"V\" has " + std::to_string(in.V.rows()) + " rows, expected frames x Nverts = " +
                        std::to_string(rows));
    if (in.V.cols() < 3) throw h5::Error("\"V\" has fewer than 3 columns");
    if (!in.V.leftCols(3).allFinite()) throw h5::Error("\"V\" holds a position that is not a finite number");
    const long long maxRows = kRowsPerMarker * in.Nverts;
    in.F = h5::load_ints(file, "F", maxRows, kMaxColumns);
    if (in.F.rows() > 0 && in.F.cols() != 3) throw h5::Error("\"F\" does not have 3 columns");
    if (in.F.size() > 0 && (in.F.minCoeff() < 0 || in.F.maxCoeff() >= in.Nverts))
        throw h5::Error("\"F\" refers to markers outside 0.." + std::to_string(in.Nverts - 1));

    in.rcMap = h5::load_ints(file, "markerRCMap_mat", maxRows, kMaxColumns);
    if (in.rcMap.rows() > 0 && in.rcMap.cols() < 3) throw h5::Error("\"markerRCMap_mat\" has fewer than 3 columns");
    return in;
}

}  // namespace

bool GUI::LoadAnalysisInputFile(const std::string& path) {
    AnalysisInput in;
    try {
        in = ReadAnalysisInput(path);
    } catch (const std::exception& e) {
        logger().error("   Error when loading the analysis input file: {}", path);
        logger().error("   {}", e.what());
        std::cerr << "   Error when loading the analysis input file" << std::endl;
        std::cerr << "   " << e.what() << std::endl;
        return false;
    }

    E = in.E;
    nu = in.nu;
    max_tet_vol = in.max_tet_vol;
    discr_order = in.discr_order;
    is_linear = in.is_linear;
    n_refs = in.n_refs;
    vismesh_rel_area = in.vismesh_rel_area;
    upsample = in.upsample;
    imgRows = in.imgRows;
    imgCols = in.imgCols;
    layerPerImg = in.layerPerImg;
    resolutionX = in.resolutionX;
    resolutionY = in.resolutionY;
    resolutionZ = in.resolutionZ;
    analysisF = in.F;

    analysisV.clear();
    for (int f = 0; f < in.frames; ++f)
        analysisV.push_back(in.V.block(static_cast<Eigen::Index>(f) * in.Nverts, 0, in.Nverts, 3));
    analysisNumVerts = in.Nverts;

    for (Eigen::Index i = 0; i < in.rcMap.rows(); ++i)
        markerRCMap.insert({in.rcMap(i, 0), {in.rcMap(i, 1), in.rcMap(i, 2)}});

    analysisInputPath = path;
    imagePath = path;
    stage = 8;
    logger().info("Analysis input file loaded. Jump to analysis section.");
    return true;
}

bool GUI::init(std::string imagePathArg, std::string maskPathArg, std::string analysisPath, int cropPreset,
               bool guiDisabled) {
    if (!imagePathArg.empty()) {
        imagePath = imagePathArg;
        maskPath = maskPathArg;
        LoadPreviewImage(imagePath);
        showLogWindow = true;
        show3DImageViewer = true;
        showPropertyEditor = false;
    }

    ApplyCropPreset(cropPreset);

    const bool analysisLoaded = !analysisPath.empty() && LoadAnalysisInputFile(analysisPath);

    if (guiDisabled) {
        logger().info("GUI disabled. Try to re-compute analysis using the stored parameters...");
        if (!analysisLoaded) {
            std::cerr << "No analysis input file was loaded (-a); the batch run did nothing." << std::endl;
            return false;
        }
        const bool ran = compute_analysis(analysisV, analysisF, static_cast<int>(analysisV[0].rows()),
                                          static_cast<int>(analysisF.rows()), analysisInputPath, E, nu, max_tet_vol,
                                          discr_order, is_linear, n_refs, vismesh_rel_area, upsample, markerRCMap,
                                          imgRows, imgCols, layerPerImg, resolutionX, resolutionY, resolutionZ, false,
                                          false, false, -1, -1);
        if (!ran) {
            std::cerr << "The batch analysis needs a cage and the analysis input file stores none; "
                         "no analysis was run."
                      << std::endl;
        }
        return ran;
    }

    if (analysisLoaded) {
        showBackgroundImage = false;
        showPropertyEditor = false;
        showBadDCPoints = false;
        cropArea[1].showCropArea = false;
        UpdateAnalysisPointLocArray();
    }

    viewer.callback_mouse_down = [this](viewer::Viewer& v, int button, int modifier) {
        return MouseDownCallback(v, button, modifier);
    };
    viewer.callback_mouse_up = [this](viewer::Viewer& v, int button, int modifier) {
        return MouseUpCallback(v, button, modifier);
    };
    viewer.callback_mouse_move = [this](viewer::Viewer& v, int x, int y) { return MouseMoveCallback(v, x, y); };

    viewer.core().orthographic = true;
    viewer.core().set_rotation_type(viewer::ViewerCore::ROTATION_TYPE_NO_ROTATION);
    viewer.core().background_color << 0.7f, 0.7f, 0.75f, 1.0f;

    const size_t mainLayer = viewer.selected_data_index;
    markerMeshDataId = viewer.append_mesh();
    pointsDataId = viewer.append_mesh();
    cageDataId = viewer.append_mesh();
    viewer.selected_data_index = mainLayer;

    viewer.data().show_custom_labels = true;
    viewer.data(pointsDataId).show_custom_labels = true;
    viewer.data(pointsDataId).point_size = 6;

    viewer.plugins.push_back(this);

    if (viewer.launch(true, false, "Veltrim GUI", windowWidth, windowHeight) != 0) {
        logger().error("Cannot open the window \"Veltrim GUI\".");
        return false;
    }
    return true;
}

}  // namespace veltrim
