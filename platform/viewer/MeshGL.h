#pragma once
// GPU side of one viewer layer: shader programs, vertex buffers and texture, filled from a ViewerData
// and drawn through a camera. Every call needs the layer's GL context current; the destructor makes no
// GL call (free() releases the GL objects).

#include "platform/viewer/opengl.h"

#include <Eigen/Core>

namespace veltrim::viewer {

class ViewerData;

class MeshGL {
public:
    // Camera and light of one draw call.
    struct Camera {
        Eigen::Matrix4f view, proj;
        Eigen::Vector2f viewport_size;  // framebuffer pixels
        Eigen::Vector3f light_position;  // eye coordinates
        float lighting_factor;
        bool orthographic;
    };

    MeshGL() = default;
    MeshGL(const MeshGL&) = delete;
    MeshGL& operator=(const MeshGL&) = delete;

    // Compiles the programs and creates the buffers once; false (message on standard error) on failure.
    bool init();
    void free();
    bool ready() const { return ready_; }

    // Uploads the parts of data named by dirty (ViewerData::DirtyFlags).
    void upload(const ViewerData& data, unsigned dirty);

    void draw_faces(const ViewerData& data, const Camera& cam);
    void draw_wireframe(const ViewerData& data, const Camera& cam);
    void draw_edges(const ViewerData& data, const Camera& cam);
    void draw_points(const ViewerData& data, const Camera& cam);

private:
    void upload_mesh(const ViewerData& data);
    void upload_texture(const ViewerData& data);
    void upload_points(const ViewerData& data);
    void upload_edges(const ViewerData& data);
    void draw_lines(GLuint vao, GLsizei count, const ViewerData& data, const Camera& cam, bool uniform_color);

    bool ready_ = false, failed_ = false;
    GLuint prog_mesh_ = 0, prog_lines_ = 0, prog_points_ = 0;

    GLuint vao_mesh_ = 0, vbo_mesh_ = 0;  // interleaved position, normal, uv per triangle corner
    GLsizei mesh_count_ = 0;
    bool uploaded_face_based_ = false;
    bool has_uv_ = false;

    GLuint vao_wire_ = 0, vbo_wire_ = 0;  // unique mesh edges, positions
    GLsizei wire_count_ = 0;

    GLuint vao_edges_ = 0, vbo_edges_ = 0;  // overlay edges: position, colour
    GLsizei edges_count_ = 0;

    GLuint vao_points_ = 0, vbo_points_ = 0;  // overlay points: position, colour
    GLsizei points_count_ = 0;

    GLuint texture_ = 0;
    bool has_texture_ = false;
    // What the texture holds: layers that hand over the same image every frame upload it once.
    Eigen::Matrix<unsigned char, Eigen::Dynamic, Eigen::Dynamic> uploaded_R_, uploaded_G_, uploaded_B_, uploaded_A_;
};

}  // namespace veltrim::viewer
