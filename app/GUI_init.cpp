/*
 * Prepares the application from the paths and options it is given, then either recomputes a stored
 * analysis or opens the window. init loads the preview stack, applies the crop preset, and loads
 * the analysis input file if there is a path for it. Without a GUI it passes the loaded fields to
 * compute_analysis and returns before touching the viewer. Otherwise it sets the mouse callbacks,
 * the camera and the extra mesh layers that the drawing code looks up by id, and launches.
 */
#include "analysis/strell_analysis.h"
#include "app/AnalysisInputFile.h"
#include "app/GUI.h"
#include "app/Logger.h"

#include <iostream>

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
    // An id that is not in the table, such as 0, changes nothing. Preset 1 sets slices 24 to 46
    // and the first crop area; preset 3 sets only the crop area.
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

bool GUI::LoadAnalysisInputFile(const std::string& path) {
    // Everything is read into a local first, so a file that throws leaves the members as they
    // were.
    AnalysisInput in;
    try {
        in = ReadAnalysisInputInHelper(path);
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
    // V holds the frames stacked on top of each other: with Nverts = 100, frame 2 is rows 200 to
    // 299. The index is widened before multiplying so that a long series cannot overflow int.
    for (int f = 0; f < in.frames; ++f)
        analysisV.push_back(in.V.block(static_cast<Eigen::Index>(f) * in.Nverts, 0, in.Nverts, 3));
    analysisNumVerts = in.Nverts;

    for (Eigen::Index i = 0; i < in.rcMap.rows(); ++i)
        markerRCMap.insert({in.rcMap(i, 0), {in.rcMap(i, 1), in.rcMap(i, 2)}});

    analysisInputPath = path;
    imagePath = path;
    // Goes straight to the analysis panel, past the locks in NextStage.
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

    // Has to follow LoadPreviewImage, which resets layerEnd to the last slice and would overwrite
    // the preset's range.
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
        // Copies the analysis meshes into the arrays DrawMarkerMesh reads; LoadAnalysisInputFile
        // alone does not make them visible.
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

    // The selection is saved and put back around the appends, so viewer.data() goes on meaning the
    // main layer that carries the image quad.
    const size_t mainLayer = viewer.selected_data_index;
    markerMeshDataId = viewer.append_mesh();
    pointsDataId = viewer.append_mesh();
    cageDataId = viewer.append_mesh();
    viewer.selected_data_index = mainLayer;

    viewer.data().show_custom_labels = true;
    viewer.data(pointsDataId).show_custom_labels = true;
    viewer.data(pointsDataId).point_size = 6;

    viewer.plugins.push_back(this);

    // In GUI mode the result reports only whether the launch worked; a preview or analysis file
    // that failed to load has been logged but does not make init fail.
    if (viewer.launch(true, false, "Veltrim GUI", windowWidth, windowHeight) != 0) {
        logger().error("Cannot open the window \"Veltrim GUI\".");
        return false;
    }
    return true;
}

}  // namespace veltrim
