#pragma once
// One data layer of the viewer: a triangle mesh (faces, wireframe, uniform colours, UV texture)
// plus per-frame overlays (points, edges, text labels). Plain data; drawing lives in ViewerCore.
// Setters mark what changed (dirty) so the next draw uploads only that; a copy of a layer owns no
// GPU buffers (gl = nullptr, everything dirty).

#include <Eigen/Core>

#include <string>
#include <vector>

namespace veltrim::viewer {

class MeshGL;  // GPU buffers of one layer (MeshGL.h)

class ViewerData {
public:
    ViewerData();
    // Releases the CPU side only: the GPU buffers must be freed with free_gl while the context is current
    // (Viewer::erase_mesh and Viewer::launch_shut do).
    ~ViewerData();
    ViewerData(const ViewerData&);
    ViewerData& operator=(const ViewerData&);
    ViewerData(ViewerData&&) noexcept;
    ViewerData& operator=(ViewerData&&) noexcept;

    // Empties mesh, overlays and texture (keeps the display flags).
    void clear();

    // V  #V by 3 vertex positions (#V by 2: z = 0); F  #F by 3 triangle indices into V.
    // Refused (message on standard error, layer unchanged) when F has another column count or an index
    // outside V.
    void set_mesh(const Eigen::MatrixXd& V, const Eigen::MatrixXi& F);
    // UV  #V by 2 texture coordinates in [0, 1] (per vertex); used while its row count matches V.
    void set_uv(const Eigen::MatrixXd& UV);
    // Texture channels, each width (rows) by height (columns), 0..255; A defaults to opaque.
    // Element (i, j) is texel u-index i, v-index j (u along rows, v along columns, v = 0 at the bottom).
    // Channels of different sizes are refused.
    using Texture = Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic>;
    void set_texture(const Texture& R, const Texture& G, const Texture& B);
    void set_texture(const Texture& R, const Texture& G, const Texture& B, const Texture& A);
    // Uniform material colours (RGB, alpha 1) of the faces.
    void uniform_colors(const Eigen::Vector3d& ambient, const Eigen::Vector3d& diffuse,
                        const Eigen::Vector3d& specular);
    void uniform_colors(const Eigen::Vector4d& ambient, const Eigen::Vector4d& diffuse,
                        const Eigen::Vector4d& specular);

    // P  #P by 3 positions (#P by 2: z = 0); C  #P by 3 colours in [0, 1], or 1 by 3 for all.
    // Mismatched sizes are refused (message on standard error, nothing added).
    void add_points(const Eigen::MatrixXd& P, const Eigen::MatrixXd& C);
    void set_points(const Eigen::MatrixXd& P, const Eigen::MatrixXd& C);
    void clear_points();
    // P1, P2  #E by 3 segment ends; C  #E by 3 colours, or 1 by 3 for all.
    void add_edges(const Eigen::MatrixXd& P1, const Eigen::MatrixXd& P2, const Eigen::MatrixXd& C);
    // P  #P by 3 positions; E  #E by 2 indices into P; C as for add_edges.
    void set_edges(const Eigen::MatrixXd& P, const Eigen::MatrixXi& E, const Eigen::MatrixXd& C);
    void clear_edges();
    // A text label drawn at a 3D position (by ImGuiMenu::draw_labels_window); missing coordinates are 0.
    void add_label(const Eigen::VectorXd& P, const std::string& str);
    void clear_labels();

    // Mesh
    Eigen::MatrixXd V;     // #V by 3
    Eigen::MatrixXi F;     // #F by 3
    Eigen::MatrixXd V_uv;  // #V by 2
    Texture texture_R, texture_G, texture_B, texture_A;
    Eigen::Vector4f ambient{0.2f, 0.2f, 0.2f, 1.f};
    Eigen::Vector4f diffuse{1.f, 0.85f, 0.3f, 1.f};
    Eigen::Vector4f specular{0.3f, 0.3f, 0.3f, 1.f};

    // Overlays
    Eigen::MatrixXd points;  // #P by 6: position, colour
    Eigen::MatrixXd lines;   // #L by 9: start, end, colour
    std::vector<Eigen::Vector3d> labels_positions;
    std::vector<std::string> labels_strings;

    // Display
    bool is_visible = true;
    bool show_faces = true;
    bool show_lines = true;
    bool show_texture = false;
    bool show_overlay = true;        // points and edges
    bool show_overlay_depth = true;  // points and edges hidden behind faces
    bool show_custom_labels = false;
    bool face_based = false;   // flat shading (one normal per face) instead of smooth vertex normals
    bool round_points = true;  // points as discs; square sprites otherwise
    float point_size = 30.f;   // diameter, framebuffer pixels
    float line_width = 0.5f;   // wireframe and edges, framebuffer pixels (drawn at least 1 pixel wide)
    float shininess = 35.f;
    Eigen::Vector4f line_color{0.f, 0.f, 0.f, 1.f};
    Eigen::Vector4f label_color{0.f, 0.f, 0.04f, 1.f};

    int id = -1;

    // What changed since the last upload (set by the setters above; set them by hand after editing
    // V, F, V_uv, the texture, points or lines directly).
    enum DirtyFlags : unsigned {
        DIRTY_NONE = 0,
        DIRTY_MESH = 1u << 0,
        DIRTY_UV = 1u << 1,
        DIRTY_TEXTURE = 1u << 2,
        DIRTY_COLOR = 1u << 3,
        DIRTY_POINTS = 1u << 4,
        DIRTY_LINES = 1u << 5,
        DIRTY_ALL = 0xFFFFu
    };
    unsigned dirty = DIRTY_ALL;

    // GPU side; created lazily by ViewerCore::draw on the thread that owns the GL context.
    MeshGL* gl = nullptr;
    // Frees the GPU buffers (needs the GL context current) and marks everything dirty.
    void free_gl();
};

}  // namespace veltrim::viewer
