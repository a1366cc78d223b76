#pragma once
// Helpers of the tests that draw into a real window: a scene of a textured quad, points, a thick edge and
// a label; framebuffer read-back; checks that each part shows where the camera puts it; PNG artefacts.

#include "platform/viewer/ViewerCore.h"
#include "platform/viewer/ViewerData.h"
#include "platform/viewer/opengl.h"
#include "platform/viewer/unproject_onto_mesh.h"

#include <gtest/gtest.h>
#include <stb_image_write.h>

#include <Eigen/Core>

#include <cmath>
#include <string>
#include <vector>

namespace veltrim::viewer::test {

// The back buffer, bottom row first (x right, y up as ViewerCore::project returns).
struct Image {
    int width = 0, height = 0;
    std::vector<unsigned char> rgb;
    bool inside(int x, int y) const { return x >= 0 && y >= 0 && x < width && y < height; }
    Eigen::Vector3i at(int x, int y) const {
        if (!inside(x, y)) return Eigen::Vector3i(-1000, -1000, -1000);
        const size_t k = 3 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
        return Eigen::Vector3i(rgb[k], rgb[k + 1], rgb[k + 2]);
    }
    // Pixel containing the window position p (x right, y up).
    Eigen::Vector3i at(const Eigen::Vector3f& p) const {
        return at(static_cast<int>(std::floor(p(0))), static_cast<int>(std::floor(p(1))));
    }
};

inline Image read_back(int width, int height) {
    Image img;
    img.width = width;
    img.height = height;
    img.rgb.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 3, 0);
    glReadBuffer(GL_BACK);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, img.rgb.data());
    return img;
}

// Top row first in the file.
inline bool write_png(const Image& img, const std::string& path) {
    const int stride = 3 * img.width;
    return stbi_write_png(path.c_str(), img.width, img.height, 3,
                          img.rgb.data() + static_cast<size_t>(img.height - 1) * static_cast<size_t>(stride),
                          -stride) != 0;
}

inline bool near_color(const Eigen::Vector3i& a, const Eigen::Vector3i& b, int tol) {
    return (a - b).cwiseAbs().maxCoeff() <= tol;
}

inline Eigen::Vector3i rgb255(double r, double g, double b) {
    return Eigen::Vector3i(static_cast<int>(std::lround(r * 255)), static_cast<int>(std::lround(g * 255)),
                           static_cast<int>(std::lround(b * 255)));
}

// The scene, in world units: a 4 x 4 quad at z = 0 carrying a 4 x 4 texture, overlays 0.1 above it.
struct Scene {
    static Eigen::MatrixXd quad_V() {
        Eigen::MatrixXd V(4, 3);
        V << 0, 0, 0, 4, 0, 0, 4, 4, 0, 0, 4, 0;
        return V;
    }
    static Eigen::MatrixXi quad_F() {
        Eigen::MatrixXi F(2, 3);
        F << 0, 1, 2, 2, 3, 0;
        return F;
    }
    // Texel (i, j) covers x in [i, i + 1], y in [j, j + 1].
    static Eigen::Vector3i texel(int i, int j) { return Eigen::Vector3i(40 + 60 * i, 40 + 60 * j, 200); }

    static Eigen::Vector3d red_point() { return {1, 3, 0.1}; }
    static Eigen::Vector3d green_point() { return {3, 3, 0.1}; }
    static Eigen::Vector3d edge_a() { return {0.5, 2, 0.1}; }
    static Eigen::Vector3d edge_b() { return {3.5, 2, 0.1}; }
    static Eigen::Vector3d label_pos() { return {2, 1, 0.1}; }
    static constexpr float point_size = 14.f;
    static constexpr float line_width = 5.f;

    // The quad with the image-viewer material (ambient = diffuse, no specular), texture on, no wireframe.
    static void set_quad(ViewerData& d) {
        d.set_mesh(quad_V(), quad_F());
        Eigen::MatrixXd UV(4, 2);
        UV << 0, 0, 1, 0, 1, 1, 0, 1;
        d.set_uv(UV);
        ViewerData::Texture R(4, 4), G(4, 4), B(4, 4);
        for (int i = 0; i < 4; ++i) {
            for (int j = 0; j < 4; ++j) {
                const Eigen::Vector3i c = texel(i, j);
                R(i, j) = static_cast<unsigned char>(c(0));
                G(i, j) = static_cast<unsigned char>(c(1));
                B(i, j) = static_cast<unsigned char>(c(2));
            }
        }
        d.set_texture(R, G, B);
        const Eigen::Vector3d c(146 / 255.0, 172 / 255.0, 178 / 255.0);
        d.uniform_colors(c, c, Eigen::Vector3d::Zero());
        d.show_texture = true;
        d.show_faces = true;
        d.show_lines = false;
    }

    static void set_overlays(ViewerData& d) {
        Eigen::MatrixXd P(2, 3), C(2, 3);
        P << red_point().transpose(), green_point().transpose();
        C << 1, 0, 0, 0, 1, 0;
        d.add_points(P, C);
        d.add_edges(edge_a().transpose(), edge_b().transpose(), Eigen::RowVector3d(0, 0, 1));
        d.add_label(label_pos(), "Veltrim");
        d.point_size = point_size;
        d.line_width = line_width;
        d.round_points = true;
        d.show_custom_labels = true;
    }
};

inline Eigen::Vector3f at_world(const ViewerCore& core, const Eigen::Vector3d& w) { return core.project(w.cast<float>()); }

inline int count_if_near(const Image& img, int x0, int y0, int x1, int y1, const Eigen::Vector3i& c, int tol) {
    int n = 0;
    for (int y = y0; y <= y1; ++y)
        for (int x = x0; x <= x1; ++x) n += near_color(img.at(x, y), c, tol) ? 1 : 0;
    return n;
}

// Every part of the scene where the core's camera puts it (the core's matrices of the grabbed frame).
inline void expect_scene(const Image& img, const ViewerCore& core) {
    // Texel centres, through the image material: the texture's own colours.
    for (int i = 0; i < 4; ++i) {
        for (int j = 0; j < 4; ++j) {
            const Eigen::Vector3f p = at_world(core, {i + 0.5, j + 0.5, 0});
            EXPECT_TRUE(near_color(img.at(p), Scene::texel(i, j), 3))
                << "texel " << i << "," << j << " at pixel " << p.head<2>().transpose() << " shows "
                << img.at(p).transpose();
        }
    }
    // Round points of diameter 14: the centre and 4 px off are in; the pixel 6 px off along both axes
    // (centre 7.8 to 9.2 px away, inside the 14 px square) is out.
    const Eigen::Vector3i red(255, 0, 0), green(0, 255, 0);
    for (const auto& [pos, col] : {std::pair{Scene::red_point(), red}, std::pair{Scene::green_point(), green}}) {
        const Eigen::Vector3f p = at_world(core, pos);
        const int x = static_cast<int>(std::floor(p(0))), y = static_cast<int>(std::floor(p(1)));
        EXPECT_TRUE(near_color(img.at(x, y), col, 10)) << "point centre shows " << img.at(x, y).transpose();
        EXPECT_TRUE(near_color(img.at(x + 4, y), col, 10));
        EXPECT_TRUE(near_color(img.at(x, y - 4), col, 10));
        EXPECT_FALSE(near_color(img.at(x + 6, y + 6), col, 60)) << "points are round";
        EXPECT_FALSE(near_color(img.at(x + 10, y), col, 60)) << "points are 14 px wide";
    }
    // The edge, 5 px wide: a column across it holds 4 to 6 blue pixels.
    const Eigen::Vector3f m = at_world(core, 0.5 * (Scene::edge_a() + Scene::edge_b()));
    const int mx = static_cast<int>(std::floor(m(0))), my = static_cast<int>(std::floor(m(1)));
    const int blue = count_if_near(img, mx, my - 10, mx, my + 10, Eigen::Vector3i(0, 0, 255), 90);
    EXPECT_GE(blue, 4) << "edge thinner than its line width";
    EXPECT_LE(blue, 6) << "edge thicker than its line width";
    // The label: dark text pixels around its anchor (the texture there is bright).
    const Eigen::Vector3f l = at_world(core, Scene::label_pos());
    const int lx = static_cast<int>(std::floor(l(0))), ly = static_cast<int>(std::floor(l(1)));
    const int dark = count_if_near(img, lx - 30, ly - 10, lx + 30, ly + 10, Eigen::Vector3i(0, 0, 10), 60);
    EXPECT_GE(dark, 15) << "no label text around " << lx << "," << ly;
}

// Picks the quad at the pixel over world point (2.5, 1.5): face 0, weights (0.375, 0.25, 0.375).
inline void expect_pick(const Image& img, const ViewerCore& core) {
    const Eigen::Vector3f p = at_world(core, {2.5, 1.5, 0});
    int fid = -1;
    Eigen::Vector3f bc;
    ASSERT_TRUE(unproject_onto_mesh(p.head<2>(), core.view, core.proj, core.viewport, Scene::quad_V(),
                                    Scene::quad_F(), fid, bc));
    EXPECT_EQ(fid, 0);
    EXPECT_NEAR(bc(0), 0.375f, 1e-4f);
    EXPECT_NEAR(bc(1), 0.25f, 1e-4f);
    EXPECT_NEAR(bc(2), 0.375f, 1e-4f);
    // The centre of the pixel under it: within a pixel's worth of the same weights, and texel (2, 1) shown.
    const Eigen::Vector2f c(std::floor(p(0)) + 0.5f, std::floor(p(1)) + 0.5f);
    ASSERT_TRUE(unproject_onto_mesh(c, core.view, core.proj, core.viewport, Scene::quad_V(), Scene::quad_F(), fid, bc));
    EXPECT_EQ(fid, 0);
    EXPECT_NEAR(bc(2), 0.375f, 0.02f);
    EXPECT_TRUE(near_color(img.at(p), Scene::texel(2, 1), 3));
}

}  // namespace veltrim::viewer::test
