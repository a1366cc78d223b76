/*
 * Checks the viewer's camera arithmetic and its set of axis-aligned views against values worked
 * out by hand. The camera tests fit a ViewerCore to a small quad with align_camera_center, then
 * build the matrices with update_matrices and compare projected points with pixel positions. The
 * matrices do not follow the public fields by themselves, so update_matrices comes after each
 * change and before project or unproject. The last test looks at the canonical rotations and at
 * the snapping to the nearest of them.
 */
#include "platform/viewer/ViewerCore.h"
#include "platform/viewer/canonical_view.h"

#include <gtest/gtest.h>

#include <cmath>
#include <set>

namespace veltrim::viewer {
namespace {

// A 200 x 100 image quad at z = 0, like the image plane of the program.
Eigen::MatrixXd image_quad() {
    Eigen::MatrixXd V(4, 3);
    V << 0, 0, 0, 200, 0, 0, 200, 100, 0, 0, 100, 0;
    return V;
}

// Two triangles sharing the edge 0-2; together they use all four corners, so the box of the faces
// is the box of the quad.
Eigen::MatrixXi quad_faces() {
    Eigen::MatrixXi F(2, 3);
    F << 0, 1, 2, 2, 3, 0;
    return F;
}

TEST(ViewerCore, AlignCameraCenterFitsTheBoundingBox) {
    ViewerCore core;
    core.camera_zoom = 3.f;
    core.camera_translation << 1, 2, 3;
    core.align_camera_center(image_quad(), quad_faces());
    EXPECT_FLOAT_EQ(core.camera_base_zoom, 0.01f);  // 2 / largest extent (200)
    EXPECT_TRUE(core.camera_base_translation.isApprox(Eigen::Vector3f(-100, -50, 0)));
    // The object's scale is the diagonal of its box, about 223.6, while the zoom goes by the
    // longest side.
    EXPECT_NEAR(core.object_scale, std::sqrt(200.0 * 200.0 + 100.0 * 100.0), 1e-3);
    // The user's own zoom and pan stay.
    EXPECT_FLOAT_EQ(core.camera_zoom, 3.f);
    EXPECT_TRUE(core.camera_translation.isApprox(Eigen::Vector3f(1, 2, 3)));

    // With faces, vertices that no face uses do not count; without faces every vertex does.
    Eigen::MatrixXd V = image_quad();
    V.conservativeResize(5, 3);
    // Counted in, this vertex stretches the box to x 0..1000, y -1000..100, z 0..50. The longest
    // side is then 1100 and the centre (500, -450, 25), which the translation negates.
    V.row(4) << 1000, -1000, 50;
    core.align_camera_center(V, quad_faces());
    EXPECT_FLOAT_EQ(core.camera_base_zoom, 0.01f);
    core.align_camera_center(V);
    EXPECT_FLOAT_EQ(core.camera_base_zoom, 2.f / 1100.f);
    EXPECT_TRUE(core.camera_base_translation.isApprox(Eigen::Vector3f(-500, 450, -25)));
}

TEST(ViewerCore, FitOfDegenerateInputs) {
    ViewerCore core;
    // Values that no fit below produces, so an unwanted change by the empty input shows.
    core.camera_base_zoom = 0.5f;
    core.camera_base_translation << 7, 7, 7;
    core.align_camera_center(Eigen::MatrixXd(0, 3));  // nothing to fit: unchanged
    EXPECT_FLOAT_EQ(core.camera_base_zoom, 0.5f);
    EXPECT_TRUE(core.camera_base_translation.isApprox(Eigen::Vector3f(7, 7, 7)));
    Eigen::MatrixXd one(1, 3);
    one << 4, 5, 6;
    // A single point has a box of size zero, for which 2 / extent has no finite value.
    core.align_camera_center(one);  // a single point: centred, zoom 1
    EXPECT_FLOAT_EQ(core.camera_base_zoom, 1.f);
    EXPECT_TRUE(core.camera_base_translation.isApprox(Eigen::Vector3f(-4, -5, -6)));
    Eigen::MatrixXd flat(2, 2);  // 2D vertices: z = 0
    flat << 0, 0, 10, 4;
    core.align_camera_center(flat);
    // The box is 10 x 4, so the zoom is 2 / 10 and the centre (5, 2, 0).
    EXPECT_FLOAT_EQ(core.camera_base_zoom, 0.2f);
    EXPECT_TRUE(core.camera_base_translation.isApprox(Eigen::Vector3f(-5, -2, 0)));
}

// The fitted quad's corner (200, 100) sits at model (1, 0.5) and eye (1, 0.5, -5); the half height of
// the view at the eye distance 5 is 5 tan(22.5 deg) in both projections.
TEST(ViewerCore, ProjectsTheFittedQuadTheSameInBothProjections) {
    const double hh = 5.0 * std::tan(22.5 * M_PI / 180.0), aspect = 800.0 / 600.0;
    // With hh about 2.071 the corner lands near pixel (544.85, 372.43). The width is divided by
    // the aspect ratio as well, so that pixels stay square.
    const double x = 400 + 400 * (1.0 / (hh * aspect)), y = 300 + 300 * (0.5 / hh);
    for (bool ortho : {true, false}) {
        SCOPED_TRACE(ortho ? "orthographic" : "perspective");
        ViewerCore core;
        // Both projections must agree here because the whole quad lies at the eye distance, where
        // their views are equally high.
        core.orthographic = ortho;
        core.viewport << 0, 0, 800, 600;
        core.align_camera_center(image_quad(), quad_faces());
        core.update_matrices();
        const Eigen::Vector3f corner = core.project(Eigen::Vector3f(200, 100, 0));
        EXPECT_NEAR(corner(0), x, 1e-2);
        EXPECT_NEAR(corner(1), y, 1e-2);
        const Eigen::Vector3f centre = core.project(Eigen::Vector3f(100, 50, 0));
        EXPECT_NEAR(centre(0), 400, 1e-3);
        EXPECT_NEAR(centre(1), 300, 1e-3);
        // Strictly between 0 and 1 means that the quad lies between the near and far planes and is
        // not clipped.
        EXPECT_GT(centre(2), 0.f);
        EXPECT_LT(centre(2), 1.f);
        // unproject inverts project.
        const Eigen::Vector3f back = core.unproject(corner);
        EXPECT_TRUE(back.isApprox(Eigen::Vector3f(200, 100, 0), 1e-3f)) << back.transpose();
        // The user's zoom scales about the centre.
        core.camera_zoom = 2.f;
        // The zoom takes effect only with new matrices. The corner's distance from the middle
        // doubles from 144.85 to 289.7 pixels, and the tolerance doubles with it.
        core.update_matrices();
        EXPECT_NEAR(core.project(Eigen::Vector3f(200, 100, 0))(0), 400 + 2 * (x - 400), 2e-2);
    }
}

TEST(ViewerCore, SetRotationTypeLeavesTheRotationAlone) {
    ViewerCore core;
    // A turn about a tilted axis tips the up direction sideways, so straightening the view on the
    // change to the fixed-up type would be noticed.
    const Eigen::Quaternionf q(Eigen::AngleAxisf(0.7f, Eigen::Vector3f(1, 2, 3).normalized()));
    core.trackball_angle = q;
    core.set_rotation_type(ViewerCore::ROTATION_TYPE_NO_ROTATION);
    EXPECT_EQ(core.rotation_type, ViewerCore::ROTATION_TYPE_NO_ROTATION);
    core.set_rotation_type(ViewerCore::ROTATION_TYPE_TWO_AXIS_VALUATOR_FIXED_UP);
    EXPECT_TRUE(core.trackball_angle.isApprox(q));
    EXPECT_EQ(core.rotation_type, ViewerCore::ROTATION_TYPE_TWO_AXIS_VALUATOR_FIXED_UP);
    core.set_rotation_type(ViewerCore::NUM_ROTATION_TYPES);  // not a rotation type: ignored
    EXPECT_EQ(core.rotation_type, ViewerCore::ROTATION_TYPE_TWO_AXIS_VALUATOR_FIXED_UP);
}

TEST(CanonicalView, TwentyFourDistinctRotationsAndTheNearestOne) {
    // Rotations are compared as rounded matrices because q and -q are the same rotation, and
    // rounding removes float noise from the keys. A cube has 24 rotations: 6 faces to the front
    // times 4 quarter turns.
    std::set<std::array<int, 9>> seen;
    for (const Eigen::Quaternionf& q : canonical_view_quaternions()) {
        const Eigen::Matrix3f m = q.toRotationMatrix();
        std::array<int, 9> key{};
        for (int i = 0; i < 9; ++i) key[static_cast<size_t>(i)] = static_cast<int>(std::lround(m(i)));
        EXPECT_TRUE(m.isApprox(m.array().round().matrix(), 1e-5f)) << "not axis-aligned";
        seen.insert(key);
    }
    EXPECT_EQ(seen.size(), 24u);

    // 0.3 rad is about 17 degrees, much nearer to no rotation than to any quarter turn.
    const Eigen::Quaternionf near_identity(Eigen::AngleAxisf(0.3f, Eigen::Vector3f(1, 0.2f, 0).normalized()));
    EXPECT_TRUE(snap_to_canonical_view(near_identity).toRotationMatrix().isApprox(Eigen::Matrix3f::Identity(), 1e-5f));
    // About 101.5 degrees around z: the snap has to go back to 90 degrees and not on to 180.
    const Eigen::Quaternionf near_quarter(Eigen::AngleAxisf(float(M_PI / 2) + 0.2f, Eigen::Vector3f::UnitZ()));
    const Eigen::Matrix3f quarter = Eigen::AngleAxisf(float(M_PI / 2), Eigen::Vector3f::UnitZ()).toRotationMatrix();
    EXPECT_TRUE(snap_to_canonical_view(near_quarter).toRotationMatrix().isApprox(quarter, 1e-5f));
}

}  // namespace
}  // namespace veltrim::viewer
