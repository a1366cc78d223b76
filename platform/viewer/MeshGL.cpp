/*
 * Draws one viewer layer with OpenGL 3.3: its faces, wireframe, coloured line segments and points.
 * init links three shader programs and creates a vertex array and buffer for each kind of
 * primitive. upload then turns the matrices of ViewerData into interleaved float buffers,
 * rebuilding what the dirty bits name, and records a vertex count for each. The draw calls set
 * uniforms and draw from those counts, so they do nothing before init has succeeded or while a
 * buffer is empty. The GL context must be current for init, upload, drawing and free, because all
 * of them issue GL calls.
 */
#include "platform/viewer/MeshGL.h"

#include "platform/viewer/ViewerData.h"

#include <Eigen/Geometry>

#include <algorithm>
#include <array>
#include <initializer_list>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace veltrim::viewer {

namespace {

// Attribute locations 0, 1 and 2 must agree with the list init passes to make_vao for the mesh.
// Position and normal are handed on in eye space, where the camera sits at the origin, so the
// fragment shader can light without knowing the camera's world position.
const char* const kMeshVS = R"(#version 330 core
uniform mat4 view;
uniform mat4 proj;
layout(location = 0) in vec3 position;
layout(location = 1) in vec3 normal;
layout(location = 2) in vec2 texcoord;
out vec3 position_eye;
out vec3 normal_eye;
out vec2 texcoord_v;
void main() {
    vec4 p = view * vec4(position, 1.0);
    position_eye = p.xyz;
    normal_eye = mat3(view) * normal;  // rotation times uniform scale
    texcoord_v = texcoord;
    gl_Position = proj * p;
}
)";

// lighting_factor blends between plain diffuse colour (0) and the fully lit colour (1), and alpha
// comes from diffuse alone. A zero normal, which upload_mesh emits for degenerate faces, falls
// back to +z, since normalizing it would be undefined. The exponent is kept at 1 or more because
// pow(0, 0) is undefined. The texture multiplies the result after lighting.
const char* const kMeshFS = R"(#version 330 core
uniform vec4 ambient;
uniform vec4 diffuse;
uniform vec4 specular;
uniform float shininess;
uniform vec3 light_position_eye;
uniform float lighting_factor;
uniform bool orthographic;
uniform bool use_texture;
uniform sampler2D tex;
in vec3 position_eye;
in vec3 normal_eye;
in vec2 texcoord_v;
out vec4 out_color;
void main() {
    vec3 n = length(normal_eye) > 0.0 ? normalize(normal_eye) : vec3(0.0, 0.0, 1.0);
    if (!gl_FrontFacing) n = -n;  // both sides lit
    vec3 l = normalize(light_position_eye - position_eye);
    vec3 v = orthographic ? vec3(0.0, 0.0, 1.0) : normalize(-position_eye);
    float d = max(dot(n, l), 0.0);
    float s = d > 0.0 ? pow(max(dot(reflect(-l, n), v), 0.0), max(shininess, 1.0)) : 0.0;
    vec3 lit = ambient.rgb + diffuse.rgb * d + specular.rgb * s;
    vec4 c = vec4(clamp(mix(diffuse.rgb, lit, lighting_factor), 0.0, 1.0), diffuse.a);
    if (use_texture) c *= texture(tex, texcoord_v);
    out_color = c;
}
)";

// The geometry shader that follows clips each segment at the near plane (z + w = 0) before
// dividing by w, since an end behind the eye would project to the wrong side. With d0 = -1 and d1
// = 3, t = -1 / (-1 - 3) = 0.25, so p0 moves a quarter of the way to p1 and its colour is
// interpolated alike.
const char* const kLinesVS = R"(#version 330 core
uniform mat4 view;
uniform mat4 proj;
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
out vec4 color_vs;
void main() {
    gl_Position = proj * view * vec4(position, 1.0);
    color_vs = color;
}
)";

// Each segment becomes a screen-aligned quad line_width pixels wide (core profiles draw no wide lines),
// extended by half the width at both ends so that wireframe corners close.
const char* const kLinesGS = R"(#version 330 core
layout(lines) in;
layout(triangle_strip, max_vertices = 4) out;
uniform vec2 viewport_size;
uniform float line_width;
in vec4 color_vs[];
out vec4 color_gs;
void main() {
    vec4 p0 = gl_in[0].gl_Position;
    vec4 p1 = gl_in[1].gl_Position;
    vec4 c0 = color_vs[0];
    vec4 c1 = color_vs[1];
    float d0 = p0.z + p0.w;
    float d1 = p1.z + p1.w;
    if (d0 < 0.0 && d1 < 0.0) return;
    if (d0 < 0.0) {
        float t = d0 / (d0 - d1);
        p0 = mix(p0, p1, t);
        c0 = mix(c0, c1, t);
    } else if (d1 < 0.0) {
        float t = d1 / (d1 - d0);
        p1 = mix(p1, p0, t);
        c1 = mix(c1, c0, t);
    }
    if (p0.w <= 0.0 || p1.w <= 0.0) return;
    vec2 half_size = 0.5 * viewport_size;
    vec2 s0 = p0.xy / p0.w * half_size;
    vec2 s1 = p1.xy / p1.w * half_size;
    vec2 dir = s1 - s0;
    float len = length(dir);
    dir = len > 1e-6 ? dir / len : vec2(1.0, 0.0);
    float hw = 0.5 * max(line_width, 1.0);
    vec2 a = vec2(-dir.y, dir.x) * hw / half_size;
    vec2 e = dir * hw / half_size;
    gl_Position = vec4(p0.xy + (-e + a) * p0.w, p0.zw); color_gs = c0; EmitVertex();
    gl_Position = vec4(p0.xy + (-e - a) * p0.w, p0.zw); color_gs = c0; EmitVertex();
    gl_Position = vec4(p1.xy + (e + a) * p1.w, p1.zw); color_gs = c1; EmitVertex();
    gl_Position = vec4(p1.xy + (e - a) * p1.w, p1.zw); color_gs = c1; EmitVertex();
    EndPrimitive();
}
)";

const char* const kLinesFS = R"(#version 330 core
in vec4 color_gs;
out vec4 out_color;
void main() { out_color = color_gs; }
)";

// gl_PointSize takes effect only while GL_PROGRAM_POINT_SIZE is enabled, which draw_points does.
const char* const kPointsVS = R"(#version 330 core
uniform mat4 view;
uniform mat4 proj;
uniform float point_size;
layout(location = 0) in vec3 position;
layout(location = 1) in vec4 color;
out vec4 color_vs;
void main() {
    gl_Position = proj * view * vec4(position, 1.0);
    gl_PointSize = point_size;
    color_vs = color;
}
)";

const char* const kPointsFS = R"(#version 330 core
uniform bool round_points;
in vec4 color_vs;
out vec4 out_color;
void main() {
    if (round_points && length(gl_PointCoord - vec2(0.5)) > 0.5) discard;
    out_color = color_vs;
}
)";

// Returns 0 on failure, after printing the driver's log, so the caller has nothing to delete in
// that case.
GLuint compile(GLenum type, const char* src, const char* name) {
    const GLuint s = glCreateShader(type);
    if (s == 0) return 0;
    glShaderSource(s, 1, &src, nullptr);
    glCompileShader(s);
    GLint ok = GL_FALSE;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (ok != GL_TRUE) {
        std::array<char, 4096> log{};
        glGetShaderInfoLog(s, static_cast<GLsizei>(log.size()), nullptr, log.data());
        std::cerr << "Viewer: the " << name << " shader does not compile: " << log.data() << std::endl;
        glDeleteShader(s);
        return 0;
    }
    return s;
}

// Builds a program from two or three stages; a null source, as gs is for meshes and points, leaves
// that stage out. Returns 0 if a stage fails to compile or the program fails to link.
GLuint link(const char* vs, const char* gs, const char* fs, const char* name) {
    std::vector<GLuint> shaders;
    bool ok = true;
    const std::pair<GLenum, const char*> stages[] = {{GL_VERTEX_SHADER, vs}, {GL_GEOMETRY_SHADER, gs},
                                                     {GL_FRAGMENT_SHADER, fs}};
    for (const auto& [type, src] : stages) {
        if (!src) continue;
        const GLuint s = compile(type, src, name);
        // The loop goes on after a failure, so the errors of all stages are printed in one run.
        ok = ok && s != 0;
        if (s) shaders.push_back(s);
    }
    GLuint p = 0;
    if (ok) {
        p = glCreateProgram();
        for (GLuint s : shaders) glAttachShader(p, s);
        glLinkProgram(p);
        GLint linked = GL_FALSE;
        glGetProgramiv(p, GL_LINK_STATUS, &linked);
        if (linked != GL_TRUE) {
            std::array<char, 4096> log{};
            glGetProgramInfoLog(p, static_cast<GLsizei>(log.size()), nullptr, log.data());
            std::cerr << "Viewer: the " << name << " program does not link: " << log.data() << std::endl;
            glDeleteProgram(p);
            p = 0;
        }
    }
    // On success the shaders are still attached, so GL only marks them and frees them together
    // with the program. After a failure they are deleted here, so nothing leaks.
    for (GLuint s : shaders) glDeleteShader(s);
    return p;
}

// glUniform writes to the program in use, so glUseProgram(prog) must come first. GL_FALSE means
// the matrices are passed untransposed, in column-major order.
void set_camera_uniforms(GLuint prog, const MeshGL::Camera& cam) {
    glUniformMatrix4fv(glGetUniformLocation(prog, "view"), 1, GL_FALSE, cam.view.data());
    glUniformMatrix4fv(glGetUniformLocation(prog, "proj"), 1, GL_FALSE, cam.proj.data());
}

// A VAO over one buffer of interleaved floats; attributes given as (location, component count).
void make_vao(GLuint& vao, GLuint& vbo, std::initializer_list<std::pair<GLuint, GLint>> attributes) {
    glGenVertexArrays(1, &vao);
    glGenBuffers(1, &vbo);
    glBindVertexArray(vao);
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    GLint stride = 0;
    // The stride is the sum of the component counts. For the mesh, 3 + 3 + 2 = 8 floats or 32
    // bytes, with the attributes at byte offsets 0, 12 and 24.
    for (const auto& a : attributes) stride += a.second;
    size_t offset = 0;
    for (const auto& a : attributes) {
        glEnableVertexAttribArray(a.first);
        // The vertex array records the buffer bound at this moment, so vbo has to be bound before
        // this call. fill can later replace the buffer's contents without touching the vertex
        // array.
        glVertexAttribPointer(a.first, a.second, GL_FLOAT, GL_FALSE, stride * static_cast<GLint>(sizeof(float)),
                              reinterpret_cast<const void*>(offset * sizeof(float)));
        offset += static_cast<size_t>(a.second);
    }
    glBindVertexArray(0);
}

// Replaces the whole storage of the buffer. Empty data leaves a buffer of size zero, and the
// matching count of 0 then makes the draw calls return early.
void fill(GLuint vbo, const std::vector<float>& data) {
    glBindBuffer(GL_ARRAY_BUFFER, vbo);
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(data.size() * sizeof(float)),
                 data.empty() ? nullptr : data.data(), GL_DYNAMIC_DRAW);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

template <class M>
bool same(const M& a, const M& b) {
    // The shapes are compared first because Eigen asserts when == is given matrices of different
    // sizes.
    return a.rows() == b.rows() && a.cols() == b.cols() && (a.size() == 0 || a == b);
}

// True if all three indices of face f name an existing row of V. F must have three columns, which
// upload_mesh ensures by looping over no faces otherwise.
bool valid_face(const ViewerData& d, Eigen::Index f) {
    for (int k = 0; k < 3; ++k)
        if (d.F(f, k) < 0 || d.F(f, k) >= d.V.rows()) return false;
    return true;
}

}  // namespace

// Can be called repeatedly: once it has succeeded or failed, it returns the earlier result without
// touching GL.
bool MeshGL::init() {
    if (ready_ || failed_) return ready_;
    prog_mesh_ = link(kMeshVS, nullptr, kMeshFS, "mesh");
    prog_lines_ = link(kLinesVS, kLinesGS, kLinesFS, "line");
    prog_points_ = link(kPointsVS, nullptr, kPointsFS, "point");
    if (!prog_mesh_ || !prog_lines_ || !prog_points_) {
        failed_ = true;  // reported once; the layer is then not drawn
        // Deletes the programs that did link. free leaves failed_ set, so later calls do not
        // compile and report again.
        free();
        return false;
    }
    // The counts here fix the layout the upload functions must write: position, normal, uv for the
    // mesh, and position, rgba for edges and points. The wireframe stores positions only.
    make_vao(vao_mesh_, vbo_mesh_, {{0, 3}, {1, 3}, {2, 2}});
    make_vao(vao_wire_, vbo_wire_, {{0, 3}});
    make_vao(vao_edges_, vbo_edges_, {{0, 3}, {1, 4}});
    make_vao(vao_points_, vbo_points_, {{0, 3}, {1, 4}});
    glGenTextures(1, &texture_);
    ready_ = true;
    return true;
}

// Each name is zeroed after deletion, so a second call deletes nothing. The counts drop to 0 as
// well, so after a new init nothing is drawn until upload fills the buffers again.
void MeshGL::free() {
    for (GLuint* p : {&prog_mesh_, &prog_lines_, &prog_points_}) {
        if (*p) glDeleteProgram(*p);
        *p = 0;
    }
    for (GLuint* v : {&vao_mesh_, &vao_wire_, &vao_edges_, &vao_points_}) {
        if (*v) glDeleteVertexArrays(1, v);
        *v = 0;
    }
    for (GLuint* b : {&vbo_mesh_, &vbo_wire_, &vbo_edges_, &vbo_points_}) {
        if (*b) glDeleteBuffers(1, b);
        *b = 0;
    }
    if (texture_) glDeleteTextures(1, &texture_);
    texture_ = 0;
    // The cached channels must go with the texture. Otherwise upload_texture would find them equal
    // to the layer's and leave a newly created texture without an image.
    for (auto* t : {&uploaded_R_, &uploaded_G_, &uploaded_B_, &uploaded_A_}) t->resize(0, 0);
    mesh_count_ = wire_count_ = edges_count_ = points_count_ = 0;
    has_texture_ = has_uv_ = false;
    ready_ = false;
}

void MeshGL::upload(const ViewerData& data, unsigned dirty) {
    if (!ready_) return;
    // Normals are baked into the vertex buffer, so switching face_based rebuilds the mesh even
    // when no dirty bit is set.
    if (dirty & (ViewerData::DIRTY_MESH | ViewerData::DIRTY_UV) || uploaded_face_based_ != data.face_based)
        upload_mesh(data);
    if (dirty & ViewerData::DIRTY_TEXTURE) upload_texture(data);
    if (dirty & ViewerData::DIRTY_POINTS) upload_points(data);
    if (dirty & ViewerData::DIRTY_LINES) upload_edges(data);
}

// Writes three separate vertices per face instead of using an index buffer, so that a vertex
// shared by several faces can carry a different normal in each. Faces with an index out of range
// are skipped in both passes.
void MeshGL::upload_mesh(const ViewerData& d) {
    uploaded_face_based_ = d.face_based;
    // Texture coordinates count only if there is one row per vertex; otherwise zeros are written
    // and draw_faces leaves the texture off.
    has_uv_ = d.V_uv.rows() == d.V.rows() && d.V_uv.cols() >= 2 && d.V.rows() > 0;
    const bool faces_ok = d.F.cols() == 3 && d.V.cols() >= 3;
    // With unsuitable matrix shapes nf is 0, so both buffers are emptied and the previous mesh
    // disappears.
    const Eigen::Index nf = faces_ok ? d.F.rows() : 0;

    // Face normals (area-weighted) and their sums at the vertices.
    Eigen::MatrixXd FN = Eigen::MatrixXd::Zero(nf, 3);
    Eigen::MatrixXd VN = Eigen::MatrixXd::Zero(d.V.rows(), 3);
    for (Eigen::Index f = 0; f < nf; ++f) {
        if (!valid_face(d, f)) continue;
        const Eigen::RowVector3d a = d.V.row(d.F(f, 0)).head<3>(), b = d.V.row(d.F(f, 1)).head<3>(),
                                 c = d.V.row(d.F(f, 2)).head<3>();
        // The cross product is as long as twice the triangle's area, so larger faces weigh more in
        // the vertex sums. For corners (0,0,0), (2,0,0), (0,2,0) it is (0,0,4), and the area is 2.
        FN.row(f) = (b - a).cross(c - a);
        for (int k = 0; k < 3; ++k) VN.row(d.F(f, k)) += FN.row(f);
    }

    std::vector<float> buf;
    buf.reserve(static_cast<size_t>(nf) * 3 * 8);
    std::vector<std::pair<int, int>> edges;
    edges.reserve(static_cast<size_t>(nf) * 3);
    for (Eigen::Index f = 0; f < nf; ++f) {
        if (!valid_face(d, f)) continue;
        for (int k = 0; k < 3; ++k) {
            const int v = d.F(f, k);
            Eigen::RowVector3d n = d.face_based ? Eigen::RowVector3d(FN.row(f)) : Eigen::RowVector3d(VN.row(v));
            // A degenerate face, or vertex normals that cancel out, stays at zero length here;
            // dividing by that length would give NaN.
            if (n.norm() > 0) n.normalize();
            for (int i = 0; i < 3; ++i) buf.push_back(static_cast<float>(d.V(v, i)));
            for (int i = 0; i < 3; ++i) buf.push_back(static_cast<float>(n(i)));
            buf.push_back(has_uv_ ? static_cast<float>(d.V_uv(v, 0)) : 0.f);
            buf.push_back(has_uv_ ? static_cast<float>(d.V_uv(v, 1)) : 0.f);
            const int w = d.F(f, (k + 1) % 3);
            // Storing the smaller index first makes an edge look the same from both neighbouring
            // faces: 5 to 2 and 2 to 5 both become (2, 5).
            edges.emplace_back(std::min(v, w), std::max(v, w));
        }
    }
    fill(vbo_mesh_, buf);
    mesh_count_ = static_cast<GLsizei>(buf.size() / 8);

    // unique removes only adjacent duplicates, so the sort has to come first. Two triangles
    // sharing an edge give 6 entries, of which 5 remain.
    std::sort(edges.begin(), edges.end());
    edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
    std::vector<float> wire;
    wire.reserve(edges.size() * 6);
    for (const auto& [a, b] : edges) {
        for (int v : {a, b})
            for (int i = 0; i < 3; ++i) wire.push_back(static_cast<float>(d.V(v, i)));
    }
    fill(vbo_wire_, wire);
    wire_count_ = static_cast<GLsizei>(wire.size() / 3);
}

void MeshGL::upload_texture(const ViewerData& d) {
    const Eigen::Index w = d.texture_R.rows(), h = d.texture_R.cols();
    // All four channels must be non-empty and of equal size. If not, has_texture_ turns off
    // texturing, and the GL image and cached copies stay as they were.
    has_texture_ = w > 0 && h > 0 && d.texture_G.rows() == w && d.texture_G.cols() == h &&
                   d.texture_B.rows() == w && d.texture_B.cols() == h && d.texture_A.rows() == w &&
                   d.texture_A.cols() == h;
    if (!has_texture_) return;
    // The cached copies spare an upload and a new mipmap chain when the texture was marked dirty
    // but its pixels did not change.
    if (same(uploaded_R_, d.texture_R) && same(uploaded_G_, d.texture_G) && same(uploaded_B_, d.texture_B) &&
        same(uploaded_A_, d.texture_A))
        return;
    uploaded_R_ = d.texture_R;
    uploaded_G_ = d.texture_G;
    uploaded_B_ = d.texture_B;
    uploaded_A_ = d.texture_A;
    // Texel (i, j) -> row j of the GL image (v), column i (u): the channels' column-major order.
    std::vector<unsigned char> rgba(static_cast<size_t>(w * h) * 4);
    // k runs through column-major storage, so k = i + w * j. With w = 4, texel (1, 1) is k = 5 and
    // fills bytes 20 to 23.
    for (Eigen::Index k = 0; k < w * h; ++k) {
        rgba[4 * k + 0] = d.texture_R.data()[k];
        rgba[4 * k + 1] = d.texture_G.data()[k];
        rgba[4 * k + 2] = d.texture_B.data()[k];
        rgba[4 * k + 3] = d.texture_A.data()[k];
    }
    glBindTexture(GL_TEXTURE_2D, texture_);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, static_cast<GLsizei>(w), static_cast<GLsizei>(h), 0, GL_RGBA,
                 GL_UNSIGNED_BYTE, rgba.data());
    // Has to follow glTexImage2D, as it derives the smaller levels from level 0. The mipmapped
    // minification filter needs the complete chain.
    glGenerateMipmap(GL_TEXTURE_2D);
    // Magnified texels stay sharp squares (image pixels); minification averages them.
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR_MIPMAP_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void MeshGL::upload_points(const ViewerData& d) {
    std::vector<float> buf;
    // Columns 0 to 2 are the position and 3 to 5 the colour; further columns are ignored. With
    // fewer than six, the buffer is emptied.
    if (d.points.cols() >= 6) {
        buf.reserve(static_cast<size_t>(d.points.rows()) * 7);
        for (Eigen::Index i = 0; i < d.points.rows(); ++i) {
            for (int k = 0; k < 6; ++k) buf.push_back(static_cast<float>(d.points(i, k)));
            buf.push_back(1.f);
        }
    }
    fill(vbo_points_, buf);
    points_count_ = static_cast<GLsizei>(buf.size() / 7);
}

void MeshGL::upload_edges(const ViewerData& d) {
    std::vector<float> buf;
    if (d.lines.cols() >= 9) {
        buf.reserve(static_cast<size_t>(d.lines.rows()) * 14);
        // Each row holds the start in columns 0 to 2, the end in 3 to 5 and one colour for both in
        // 6 to 8. It becomes two vertices of 7 floats, so 10 rows give 140 floats and edges_count_
        // = 20.
        for (Eigen::Index i = 0; i < d.lines.rows(); ++i) {
            for (int end = 0; end < 2; ++end) {
                for (int k = 0; k < 3; ++k) buf.push_back(static_cast<float>(d.lines(i, 3 * end + k)));
                for (int k = 6; k < 9; ++k) buf.push_back(static_cast<float>(d.lines(i, k)));
                buf.push_back(1.f);
            }
        }
    }
    fill(vbo_edges_, buf);
    edges_count_ = static_cast<GLsizei>(buf.size() / 7);
}

void MeshGL::draw_faces(const ViewerData& d, const Camera& cam) {
    if (!ready_ || mesh_count_ == 0) return;
    glUseProgram(prog_mesh_);
    set_camera_uniforms(prog_mesh_, cam);
    glUniform4fv(glGetUniformLocation(prog_mesh_, "ambient"), 1, d.ambient.data());
    glUniform4fv(glGetUniformLocation(prog_mesh_, "diffuse"), 1, d.diffuse.data());
    glUniform4fv(glGetUniformLocation(prog_mesh_, "specular"), 1, d.specular.data());
    glUniform1f(glGetUniformLocation(prog_mesh_, "shininess"), d.shininess);
    glUniform3fv(glGetUniformLocation(prog_mesh_, "light_position_eye"), 1, cam.light_position.data());
    glUniform1f(glGetUniformLocation(prog_mesh_, "lighting_factor"), cam.lighting_factor);
    glUniform1i(glGetUniformLocation(prog_mesh_, "orthographic"), cam.orthographic ? 1 : 0);
    // Texturing needs the layer's switch, a valid image and usable coordinates together; otherwise
    // the shader shows the lit colour alone.
    const bool textured = d.show_texture && has_texture_ && has_uv_;
    glUniform1i(glGetUniformLocation(prog_mesh_, "use_texture"), textured ? 1 : 0);
    glUniform1i(glGetUniformLocation(prog_mesh_, "tex"), 0);
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, textured ? texture_ : 0);
    // Faces sit slightly behind lines and overlays drawn in their plane.
    glEnable(GL_POLYGON_OFFSET_FILL);
    glPolygonOffset(1.f, 1.f);
    glBindVertexArray(vao_mesh_);
    glDrawArrays(GL_TRIANGLES, 0, mesh_count_);
    glBindVertexArray(0);
    // The offset is global GL state, so it is switched off again to keep it from shifting fills
    // drawn later.
    glDisable(GL_POLYGON_OFFSET_FILL);
    glBindTexture(GL_TEXTURE_2D, 0);
}

// Shared by wireframe and edges. viewport_size lets the geometry shader convert line_width from
// pixels to clip space, so it has to match the viewport being drawn to.
void MeshGL::draw_lines(GLuint vao, GLsizei count, const ViewerData& d, const Camera& cam, bool uniform_color) {
    if (!ready_ || count == 0) return;
    glUseProgram(prog_lines_);
    set_camera_uniforms(prog_lines_, cam);
    glUniform2fv(glGetUniformLocation(prog_lines_, "viewport_size"), 1, cam.viewport_size.data());
    glUniform1f(glGetUniformLocation(prog_lines_, "line_width"), d.line_width);
    glBindVertexArray(vao);
    // The wireframe buffer has no colour array: the constant attribute value applies.
    if (uniform_color) glVertexAttrib4fv(1, d.line_color.data());
    // GL_LINES takes the vertices in pairs, which is how upload_mesh and upload_edges write them.
    glDrawArrays(GL_LINES, 0, count);
    glBindVertexArray(0);
}

void MeshGL::draw_wireframe(const ViewerData& d, const Camera& cam) {
    // Passes true because this buffer holds positions only, so the colour comes from line_color.
    draw_lines(vao_wire_, wire_count_, d, cam, true);
}

void MeshGL::draw_edges(const ViewerData& d, const Camera& cam) {
    // Passes false because every vertex carries its own colour from the lines matrix.
    draw_lines(vao_edges_, edges_count_, d, cam, false);
}

void MeshGL::draw_points(const ViewerData& d, const Camera& cam) {
    if (!ready_ || points_count_ == 0) return;
    glUseProgram(prog_points_);
    set_camera_uniforms(prog_points_, cam);
    // Sizes below 1 are raised to one pixel, so points with a zero or negative size still show.
    glUniform1f(glGetUniformLocation(prog_points_, "point_size"), std::max(d.point_size, 1.f));
    glUniform1i(glGetUniformLocation(prog_points_, "round_points"), d.round_points ? 1 : 0);
    glEnable(GL_PROGRAM_POINT_SIZE);
    glBindVertexArray(vao_points_);
    glDrawArrays(GL_POINTS, 0, points_count_);
    glBindVertexArray(0);
}

}  // namespace veltrim::viewer
