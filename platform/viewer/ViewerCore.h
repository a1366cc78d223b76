#pragma once
// A camera and viewport of the viewer: projection, rotation, zoom and translation, and the drawing
// of data layers through it.
//
// World -> eye: view = look_at(camera_eye, camera_center, camera_up) * scale(camera_zoom * camera_base_zoom)
//                      * rotation(trackball_angle) * translation(camera_translation + camera_base_translation).
// Both projections show a height of 2 tan(camera_view_angle / 2) |camera_eye - camera_center| at the centre
// distance, so a mesh fitted by align_camera_center fills about half of the viewport height in either.

#include <Eigen/Core>
#include <Eigen/Geometry>

namespace veltrim::viewer {

class ViewerData;

class ViewerCore {
public:
    enum RotationType {
        ROTATION_TYPE_TRACKBALL = 0,
        ROTATION_TYPE_TWO_AXIS_VALUATOR_FIXED_UP = 1,
        ROTATION_TYPE_NO_ROTATION = 2,
        NUM_ROTATION_TYPES = 3
    };

    ViewerCore();

    // Sets camera_base_zoom and camera_base_translation so the mesh fills the view, and object_scale
    // to the diagonal of its bounding box. The user's camera_zoom and camera_translation stay.
    // V  #V by 3 (or 2); F  #F by 3 (may be empty: the points of V are used; else the vertices of F).
    void align_camera_center(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F);
    void align_camera_center(const Eigen::MatrixXd& V);
    // zoom = 2 / largest extent of the bounding box (1 when it is a point), shift = -its centre.
    // Leaves zoom and shift unchanged when there is no (finite) vertex.
    void get_scale_and_shift_to_fit_mesh(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F, float& zoom,
                                         Eigen::Vector3f& shift) const;

    // Sets rotation_type (values outside the enumeration are ignored); the rotation itself stays.
    void set_rotation_type(RotationType value);

    // Recomputes view, proj and norm from the camera members and the viewport.
    void update_matrices();

    // GL: clears the viewport with the background colour; draws one layer.
    void clear_framebuffers();
    void draw(ViewerData& data, bool update_matrices = true);

    // World position -> window position (x right, y up from the bottom, z depth in [0, 1]), through the
    // matrices of the last update_matrices.
    Eigen::Vector3f project(const Eigen::Vector3f& world) const;
    // Window position (x right, y up, depth z in [0, 1]) -> world position.
    Eigen::Vector3f unproject(const Eigen::Vector3f& win) const;

    unsigned id = 1;
    Eigen::Vector4f background_color{0.3f, 0.3f, 0.5f, 1.f};
    Eigen::Vector3f light_position{0.f, 0.3f, 0.f};  // eye coordinates, relative to the camera
    float lighting_factor = 1.f;                     // 0: flat diffuse colour, 1: full lighting

    RotationType rotation_type = ROTATION_TYPE_TRACKBALL;
    Eigen::Quaternionf trackball_angle = Eigen::Quaternionf::Identity();

    float camera_base_zoom = 1.f;
    float camera_zoom = 1.f;
    bool orthographic = false;
    Eigen::Vector3f camera_base_translation{0.f, 0.f, 0.f};
    Eigen::Vector3f camera_translation{0.f, 0.f, 0.f};
    Eigen::Vector3f camera_eye{0.f, 0.f, 5.f};
    Eigen::Vector3f camera_up{0.f, 1.f, 0.f};
    Eigen::Vector3f camera_center{0.f, 0.f, 0.f};
    float camera_view_angle = 45.f;  // degrees, vertical
    float camera_dnear = 1.f;
    float camera_dfar = 100.f;
    float object_scale = 1.f;  // diagonal of the last aligned mesh's bounding box

    bool depth_test = true;

    Eigen::Vector4f viewport{0.f, 0.f, 0.f, 0.f};  // x, y, width, height in framebuffer pixels
    Eigen::Matrix4f view = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f proj = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f norm = Eigen::Matrix4f::Identity();
};

}  // namespace veltrim::viewer
