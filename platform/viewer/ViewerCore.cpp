/*
 * Fits a mesh into view, turns the camera members and the viewport into matrices, and draws layers
 * through them. Fitting writes the base zoom, base translation and object scale; update_matrices
 * combines the first two with the user's zoom, rotation and translation into view, proj and norm.
 * Drawing, project and unproject read those stored matrices, so a changed camera member takes
 * effect at the next update_matrices, which draw runs itself unless told not to. Clearing and
 * drawing need the GL context current.
 */
#include "platform/viewer/ViewerCore.h"

#include "platform/viewer/MeshGL.h"
#include "platform/viewer/ViewerData.h"
#include "platform/viewer/camera_matrices.h"
#include "platform/viewer/opengl.h"

#include <Eigen/LU>

#include <algorithm>
#include <cmath>
#include <limits>

namespace veltrim::viewer {

namespace {

// Bounding box of the finite vertices of V (those used by F when F is not empty), z = 0 for 2D vertices.
// False when there is none.
bool bounding_box(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F, Eigen::Vector3d& lo, Eigen::Vector3d& hi) {
    // An inverted box: the first vertex taken replaces both bounds, and if none is taken lo stays
    // above hi.
    lo.setConstant(std::numeric_limits<double>::infinity());
    hi = -lo;
    if (V.rows() == 0 || V.cols() < 2) return false;
    const Eigen::Index nc = std::min<Eigen::Index>(3, V.cols());
    auto take = [&](Eigen::Index r) {
        // Indices outside V and vertices with NaN or infinite coordinates are skipped, so one of
        // them can't spoil the box.
        if (r < 0 || r >= V.rows() || !V.row(r).leftCols(nc).allFinite()) return;
        for (Eigen::Index c = 0; c < 3; ++c) {
            const double x = c < nc ? V(r, c) : 0.0;
            lo(c) = std::min(lo(c), x);
            hi(c) = std::max(hi(c), x);
        }
    };
    if (F.size() > 0) {
        // F is walked as a flat array, since min and max don't depend on order or on a vertex
        // shared by several faces.
        for (Eigen::Index i = 0; i < F.size(); ++i) take(F.data()[i]);
    } else {
        for (Eigen::Index r = 0; r < V.rows(); ++r) take(r);
    }
    // A taken vertex sets all three axes, so x alone tells whether there was one.
    return lo(0) <= hi(0);
}

}  // namespace

ViewerCore::ViewerCore() = default;

void ViewerCore::align_camera_center(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F) {
    get_scale_and_shift_to_fit_mesh(V, F, camera_base_zoom, camera_base_translation);
    Eigen::Vector3d lo, hi;
    if (bounding_box(V, F, lo, hi)) object_scale = static_cast<float>((hi - lo).norm());
}

void ViewerCore::align_camera_center(const Eigen::MatrixXd& V) { align_camera_center(V, Eigen::MatrixXi()); }

void ViewerCore::get_scale_and_shift_to_fit_mesh(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F, float& zoom,
                                                 Eigen::Vector3f& shift) const {
    Eigen::Vector3d lo, hi;
    if (!bounding_box(V, F, lo, hi)) return;
    shift = (-0.5 * (lo + hi)).cast<float>();
    // The longest side is scaled to 2. A box from (0, 0, 0) to (4, 1, 0) gives shift (-2, -0.5, 0)
    // and zoom 0.5, so x then runs from -1 to 1.
    const double extent = (hi - lo).maxCoeff();
    zoom = extent > 0 ? static_cast<float>(2.0 / extent) : 1.f;
}

void ViewerCore::set_rotation_type(RotationType value) {
    if (value < ROTATION_TYPE_TRACKBALL || value >= NUM_ROTATION_TYPES) return;
    rotation_type = value;
}

void ViewerCore::update_matrices() {
    const float w = viewport(2), h = viewport(3);
    const float aspect = (w > 0.f && h > 0.f) ? w / h : 1.f;

    // Each call multiplies on the right, so a point is translated first, then rotated, then
    // scaled. Rotating before the translation would swing an off-centre mesh around the origin.
    Eigen::Affine3f model = Eigen::Affine3f::Identity();
    model.scale(camera_zoom * camera_base_zoom);
    model.rotate(trackball_angle.normalized());
    model.translate(camera_translation + camera_base_translation);
    view = look_at(camera_eye, camera_center, camera_up) * model.matrix();
    // The inverse transpose keeps normals perpendicular to their surface. It carries the
    // reciprocal of the scale in view, so transformed normals are not of unit length.
    norm = view.inverse().transpose();

    // Half the vertical angle in radians: 45 degrees gives 0.3927, with tangent 0.414. For an eye
    // 5 away hh is 2.07; fh is 0.414 at near distance 1 and the frustum widens to the same 2.07 at
    // distance 5.
    const float half_angle = camera_view_angle / 360.f * static_cast<float>(M_PI);
    if (orthographic) {
        const float length = (camera_eye - camera_center).norm();
        const float hh = std::tan(half_angle) * length;
        proj = ortho(-hh * aspect, hh * aspect, -hh, hh, camera_dnear, camera_dfar);
    } else {
        const float fh = std::tan(half_angle) * camera_dnear;
        proj = frustum(-fh * aspect, fh * aspect, -fh, fh, camera_dnear, camera_dfar);
    }
}

void ViewerCore::clear_framebuffers() {
    const GLint x = static_cast<GLint>(viewport(0)), y = static_cast<GLint>(viewport(1));
    const GLsizei w = static_cast<GLsizei>(viewport(2)), h = static_cast<GLsizei>(viewport(3));
    if (w <= 0 || h <= 0) return;
    glViewport(x, y, w, h);
    glScissor(x, y, w, h);
    // glClear ignores glViewport but obeys the scissor box; without it the clear would wipe other
    // viewports in the same framebuffer.
    glEnable(GL_SCISSOR_TEST);
    glClearColor(background_color(0), background_color(1), background_color(2), background_color(3));
    // The depth mask also governs glClear, so depth would keep its old values if writing were off.
    glDepthMask(GL_TRUE);
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    glDisable(GL_SCISSOR_TEST);
}

void ViewerCore::draw(ViewerData& data, bool update) {
    if (viewport(2) <= 0.f || viewport(3) <= 0.f) return;
    if (update) update_matrices();
    if (!data.gl) {
        data.gl = new MeshGL();
        data.dirty = ViewerData::DIRTY_ALL;
    }
    // Returning here leaves dirty as it is, so the upload is still due at the next draw.
    if (!data.gl->init()) return;
    if (data.dirty != ViewerData::DIRTY_NONE) {
        data.gl->upload(data, data.dirty);
        data.dirty = ViewerData::DIRTY_NONE;
    } else {
        data.gl->upload(data, ViewerData::DIRTY_NONE);  // picks up a changed face_based
    }

    glViewport(static_cast<GLint>(viewport(0)), static_cast<GLint>(viewport(1)), static_cast<GLsizei>(viewport(2)),
               static_cast<GLsizei>(viewport(3)));
    if (depth_test) {
        glEnable(GL_DEPTH_TEST);
        // Equal depth passes, so lines drawn after the faces they lie on are not rejected by those
        // faces.
        glDepthFunc(GL_LEQUAL);
    } else {
        glDisable(GL_DEPTH_TEST);
    }
    glDepthMask(GL_TRUE);
    glDisable(GL_CULL_FACE);
    glEnable(GL_BLEND);
    // Alpha has its own source factor of 1, so an opaque background stays opaque: alpha 0.5 over 1
    // gives 0.5 + 0.5 = 1, where GL_SRC_ALPHA would give 0.75.
    glBlendFuncSeparate(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA, GL_ONE, GL_ONE_MINUS_SRC_ALPHA);

    MeshGL::Camera cam{view, proj, Eigen::Vector2f(viewport(2), viewport(3)), light_position, lighting_factor,
                       orthographic};
    if (data.show_faces) data.gl->draw_faces(data, cam);
    if (data.show_lines) data.gl->draw_wireframe(data, cam);
    if (data.show_overlay) {
        if (!data.show_overlay_depth) glDisable(GL_DEPTH_TEST);
        data.gl->draw_edges(data, cam);
        data.gl->draw_points(data, cam);
        if (!data.show_overlay_depth && depth_test) glEnable(GL_DEPTH_TEST);
    }
    glUseProgram(0);
}

Eigen::Vector3f ViewerCore::project(const Eigen::Vector3f& world) const {
    // The namespace is needed because the member of the same name hides the free function.
    return viewer::project(world, view, proj, viewport);
}

Eigen::Vector3f ViewerCore::unproject(const Eigen::Vector3f& win) const {
    return viewer::unproject(win, view, proj, viewport);
}

}  // namespace veltrim::viewer
