#include "platform/viewer/unproject_onto_mesh.h"

#include <gtest/gtest.h>

namespace veltrim::viewer {
namespace {

// Quad (0,0)-(2,2) at height z as two triangles [0 1 2; 2 3 0] (vertex offset o).
void add_quad(Eigen::MatrixXd& V, Eigen::MatrixXi& F, double z) {
    const Eigen::Index o = V.rows(), f = F.rows();
    V.conservativeResize(o + 4, 3);
    V.bottomRows(4) << 0, 0, z, 2, 0, z, 2, 2, z, 0, 2, z;
    F.conservativeResize(f + 2, 3);
    F.bottomRows(2) << o + 0, o + 1, o + 2, o + 2, o + 3, o + 0;
}

// Orthographic camera looking down -z onto x, y in [0, 2], depth z in [-1, 1]; viewport 200 x 200.
struct Ortho {
    Eigen::Matrix4f view = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f proj;
    Eigen::Vector4f viewport{0, 0, 200, 200};
    Ortho() {
        proj << 1, 0, 0, -1,  //
            0, 1, 0, -1,      //
            0, 0, -1, 0,      //
            0, 0, 0, 1;
    }
};

// Perspective camera at (1, 1, 5) looking down -z, 90 degree field of view, near 1, far 10; 200 x 200.
struct Perspective {
    Eigen::Matrix4f view = Eigen::Matrix4f::Identity();
    Eigen::Matrix4f proj;
    Eigen::Vector4f viewport{0, 0, 200, 200};
    Perspective() {
        view.col(3) << -1, -1, -5, 1;
        proj << 1, 0, 0, 0,                  //
            0, 1, 0, 0,                      //
            0, 0, -11.f / 9.f, -20.f / 9.f,  //
            0, 0, -1, 0;
    }
};

struct PickCase {
    const char* name;
    bool perspective;
    Eigen::Vector2f pixel;
    int fid;
    Eigen::Vector3f bc;
};

TEST(UnprojectOntoMesh, HitsTheQuadWithHandWorkedWeights) {
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    add_quad(V, F, 0);
    const PickCase cases[] = {
        // pixel (150, 50) is world (1.5, 0.5): 0.25 (0,0) + 0.5 (2,0) + 0.25 (2,2)
        {"ortho lower triangle", false, {150, 50}, 0, {0.25f, 0.5f, 0.25f}},
        // pixel (50, 150) is world (0.5, 1.5): 0.25 (2,2) + 0.5 (0,2) + 0.25 (0,0)
        {"ortho upper triangle", false, {50, 150}, 1, {0.25f, 0.5f, 0.25f}},
        // eye ray through ndc (0.1, -0.1) meets z = 0 at world (1.5, 0.5)
        {"perspective lower triangle", true, {110, 90}, 0, {0.25f, 0.5f, 0.25f}},
        // ndc (-0.1, 0.1) meets z = 0 at world (0.5, 1.5)
        {"perspective upper triangle", true, {90, 110}, 1, {0.25f, 0.5f, 0.25f}},
    };
    for (const PickCase& c : cases) {
        SCOPED_TRACE(c.name);
        const Ortho o;
        const Perspective p;
        int fid = -2;
        Eigen::Vector3f bc;
        const bool hit = c.perspective ? unproject_onto_mesh(c.pixel, p.view, p.proj, p.viewport, V, F, fid, bc)
                                       : unproject_onto_mesh(c.pixel, o.view, o.proj, o.viewport, V, F, fid, bc);
        ASSERT_TRUE(hit);
        EXPECT_EQ(fid, c.fid);
        EXPECT_TRUE(bc.isApprox(c.bc, 1e-4f)) << bc.transpose();
    }
}

TEST(UnprojectOntoMesh, TakesTheNearestOfStackedFaces) {
    // The far quad (z = 0) is listed first; the near one (z = 1, closer to the eye at z = 5) wins.
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    add_quad(V, F, 0);
    add_quad(V, F, 1);
    const Perspective p;
    int fid = -1;
    Eigen::Vector3f bc;
    // ndc (0.1, -0.1) meets z = 1 (eye depth 4) at world (1.4, 0.6): 0.3 (0,0,1) + 0.4 (2,0,1) + 0.3 (2,2,1).
    ASSERT_TRUE(unproject_onto_mesh({110, 90}, p.view, p.proj, p.viewport, V, F, fid, bc));
    EXPECT_EQ(fid, 2);
    EXPECT_TRUE(bc.isApprox(Eigen::Vector3f(0.3f, 0.4f, 0.3f), 1e-4f)) << bc.transpose();

    // Orthographic: the eye looks from +z too, so z = 1 is nearer.
    const Ortho o;
    ASSERT_TRUE(unproject_onto_mesh({150, 50}, o.view, o.proj, o.viewport, V, F, fid, bc));
    EXPECT_EQ(fid, 2);
}

TEST(UnprojectOntoMesh, MissesAndBadInputGiveNoHit) {
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    add_quad(V, F, 0);
    const Ortho o;
    int fid = 7;
    Eigen::Vector3f bc(1, 1, 1);
    // Beside the quad.
    EXPECT_FALSE(unproject_onto_mesh({250, 50}, o.view, o.proj, o.viewport, V, F, fid, bc));
    EXPECT_EQ(fid, -1);
    EXPECT_EQ(bc, Eigen::Vector3f::Zero());
    // Beyond the far plane (z = -1 is the far end of the depth range).
    Eigen::MatrixXd Vfar = V;
    Vfar.col(2).setConstant(-1.5);
    EXPECT_FALSE(unproject_onto_mesh({150, 50}, o.view, o.proj, o.viewport, Vfar, F, fid, bc));
    // Faces with indices outside V are skipped, not read.
    Eigen::MatrixXi Fbad(2, 3);
    Fbad << 0, 1, 9, 2, 3, 0;
    EXPECT_FALSE(unproject_onto_mesh({150, 50}, o.view, o.proj, o.viewport, V, Fbad, fid, bc));
    EXPECT_TRUE(unproject_onto_mesh({50, 150}, o.view, o.proj, o.viewport, V, Fbad, fid, bc));
    EXPECT_EQ(fid, 1);
    // An empty viewport or a singular projection.
    EXPECT_FALSE(unproject_onto_mesh({50, 150}, o.view, o.proj, Eigen::Vector4f(0, 0, 0, 0), V, F, fid, bc));
    EXPECT_FALSE(unproject_onto_mesh({50, 150}, o.view, Eigen::Matrix4f::Zero(), o.viewport, V, F, fid, bc));
    // No mesh.
    EXPECT_FALSE(unproject_onto_mesh({50, 150}, o.view, o.proj, o.viewport, Eigen::MatrixXd(0, 3),
                                     Eigen::MatrixXi(0, 3), fid, bc));
}

TEST(UnprojectOntoMesh, RayStartsOnTheNearPlane) {
    const Ortho o;
    Eigen::Vector3f s, d;
    unproject_ray({150, 50}, o.view, o.proj, o.viewport, s, d);
    EXPECT_TRUE(s.isApprox(Eigen::Vector3f(1.5f, 0.5f, 1.f), 1e-5f)) << s.transpose();
    EXPECT_TRUE(d.isApprox(Eigen::Vector3f(0, 0, -1), 1e-5f)) << d.transpose();

    const Perspective p;
    unproject_ray({110, 90}, p.view, p.proj, p.viewport, s, d);
    // Near plane at eye depth 1: eye (0.1, -0.1, -1), world (1.1, 0.9, 4).
    EXPECT_TRUE(s.isApprox(Eigen::Vector3f(1.1f, 0.9f, 4.f), 1e-5f)) << s.transpose();
    EXPECT_TRUE(d.isApprox(Eigen::Vector3f(0.1f, -0.1f, -1.f).normalized(), 1e-5f)) << d.transpose();

    unproject_ray({110, 90}, p.view, p.proj, Eigen::Vector4f(0, 0, 0, 0), s, d);
    EXPECT_EQ(d, Eigen::Vector3f::Zero());
}

}  // namespace
}  // namespace veltrim::viewer
