/*
 * Pins how the viewer stores its layers and looks them up, without opening a window. The
 * ViewerData tests call a setter and read the matrices back, which fixes the column layout of
 * points and edges, the input that is refused and the dirty flags that ask for a new upload. The
 * copy and move test follows the gl pointer from object to object. The last test shows that a
 * layer keeps its id while its place in the list shifts.
 */
#include "platform/viewer/MeshGL.h"
#include "platform/viewer/Viewer.h"
#include "platform/viewer/ViewerData.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace veltrim::viewer {
namespace {

TEST(ViewerData, AddPointsBroadcastsOneColourAndAppends) {
    ViewerData d;
    d.dirty = ViewerData::DIRTY_NONE;
    Eigen::MatrixXd P(3, 3);
    P << 0, 0, 0, 1, 2, 3, 4, 5, 6;
    d.add_points(P, Eigen::RowVector3d(0.9, 0.1, 0.2));
    ASSERT_EQ(d.points.rows(), 3);
    ASSERT_EQ(d.points.cols(), 6);
    for (int i = 0; i < 3; ++i) {
        // A row holds x, y, z, r, g, b: three columns of position, then three of colour.
        EXPECT_EQ(d.points.row(i).head<3>(), P.row(i));
        EXPECT_EQ(d.points.row(i).tail<3>(), Eigen::RowVector3d(0.9, 0.1, 0.2));
    }
    EXPECT_TRUE(d.dirty & ViewerData::DIRTY_POINTS);

    // Per-point colours are appended after the first points, in order; 2D positions get z = 0.
    Eigen::MatrixXd P2(2, 2), C2(2, 3);
    P2 << 7, 8, 9, 10;
    C2 << 1, 0, 0, 0, 1, 0;
    d.add_points(P2, C2);
    ASSERT_EQ(d.points.rows(), 5);
    EXPECT_EQ(d.points.row(3), (Eigen::RowVectorXd(6) << 7, 8, 0, 1, 0, 0).finished());
    EXPECT_EQ(d.points.row(4), (Eigen::RowVectorXd(6) << 9, 10, 0, 0, 1, 0).finished());

    // Colours that fit neither one nor every point are refused: nothing is added.
    d.add_points(P, C2);
    EXPECT_EQ(d.points.rows(), 5);
    // An empty colour matrix is a mismatch too; it does not stand for a default colour.
    d.add_points(P, Eigen::MatrixXd(0, 3));
    EXPECT_EQ(d.points.rows(), 5);

    d.set_points(P2, Eigen::RowVector3d(0, 0, 1));
    EXPECT_EQ(d.points.rows(), 2);
    d.clear_points();
    EXPECT_EQ(d.points.rows(), 0);
    EXPECT_EQ(d.points.cols(), 6);
}

TEST(ViewerData, EdgesBroadcastAndRefuseMismatches) {
    ViewerData d;
    Eigen::MatrixXd A(2, 3), B(2, 3);
    A << 0, 0, 0, 1, 1, 1;
    B << 1, 0, 0, 2, 2, 2;
    d.add_edges(A, B, Eigen::RowVector3d(0.5, 0.5, 0));
    ASSERT_EQ(d.lines.rows(), 2);
    ASSERT_EQ(d.lines.cols(), 9);
    // A row holds the start, the end and the colour. The single colour row serves both edges, so
    // row 1 ends in 0.5, 0.5, 0 as well.
    EXPECT_EQ(d.lines.row(1), (Eigen::RowVectorXd(9) << 1, 1, 1, 2, 2, 2, 0.5, 0.5, 0).finished());
    d.add_edges(A, B.topRows(1), Eigen::RowVector3d(1, 0, 0));  // ends do not pair up
    EXPECT_EQ(d.lines.rows(), 2);

    // set_edges replaces the edges; an index outside P leaves none and reads nothing.
    Eigen::MatrixXd P(3, 3);
    P << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    Eigen::MatrixXi E(2, 2);
    E << 0, 1, 1, 2;
    Eigen::MatrixXd C(2, 3);
    C << 1, 0, 0, 0, 0, 1;
    d.set_edges(P, E, C);
    ASSERT_EQ(d.lines.rows(), 2);
    // E's row 1 is (1, 2): from P's row 1 (1, 0, 0) to its row 2 (0, 1, 0), in the colour of C's
    // row 1.
    EXPECT_EQ(d.lines.row(1), (Eigen::RowVectorXd(9) << 1, 0, 0, 0, 1, 0, 0, 0, 1).finished());
    // P has rows 0 to 2, so 3 is the first index out of range. Edge 0 is still valid, yet it is
    // not kept either.
    E(1, 1) = 3;
    d.set_edges(P, E, C);
    EXPECT_EQ(d.lines.rows(), 0);

    d.add_edges(A, B, Eigen::RowVector3d(0, 0, 0));
    d.clear_edges();
    EXPECT_EQ(d.lines.rows(), 0);
    EXPECT_EQ(d.lines.cols(), 9);
}

TEST(ViewerData, LabelsAndClear) {
    ViewerData d;
    d.add_label(Eigen::Vector3d(1, 2, 3), "a");
    d.add_label(Eigen::Vector2d(4, 5), "b");  // missing z is 0
    // Position and text of a label share one index across two lists, so both must be emptied
    // together.
    ASSERT_EQ(d.labels_positions.size(), 2u);
    EXPECT_EQ(d.labels_positions[1], Eigen::Vector3d(4, 5, 0));
    EXPECT_EQ(d.labels_strings[1], "b");
    d.clear_labels();
    EXPECT_TRUE(d.labels_positions.empty());
    EXPECT_TRUE(d.labels_strings.empty());

    Eigen::MatrixXd V(3, 3);
    V << 0, 0, 0, 1, 0, 0, 0, 1, 0;
    d.set_mesh(V, Eigen::RowVector3i(0, 1, 2));
    d.add_points(V, Eigen::RowVector3d(1, 1, 1));
    d.add_label(Eigen::Vector3d::Zero(), "c");
    d.show_lines = false;
    d.point_size = 6;
    d.dirty = ViewerData::DIRTY_NONE;
    d.clear();
    EXPECT_EQ(d.V.rows(), 0);
    EXPECT_EQ(d.F.rows(), 0);
    EXPECT_EQ(d.points.rows(), 0);
    EXPECT_TRUE(d.labels_strings.empty());
    // Even a layer with nothing left to upload must ask for everything again once its contents are
    // gone.
    EXPECT_EQ(d.dirty, static_cast<unsigned>(ViewerData::DIRTY_ALL));
    EXPECT_FALSE(d.show_lines);  // display flags stay
    EXPECT_EQ(d.point_size, 6.f);
}

TEST(ViewerData, MeshAndTextureSettersCheckTheirInput) {
    ViewerData d;
    Eigen::MatrixXd V(4, 2);  // 2D vertices get z = 0
    V << 0, 0, 1, 0, 1, 1, 0, 1;
    Eigen::MatrixXi F(2, 3);
    F << 0, 1, 2, 2, 3, 0;
    d.dirty = ViewerData::DIRTY_NONE;
    d.set_mesh(V, F);
    ASSERT_EQ(d.V.cols(), 3);
    EXPECT_EQ(d.V.col(2), Eigen::VectorXd::Zero(4));
    EXPECT_TRUE(d.dirty & ViewerData::DIRTY_MESH);
    d.set_uv(V);
    EXPECT_EQ(d.V_uv, V);

    Eigen::MatrixXi Fbad = F;
    Fbad(1, 1) = 4;
    d.set_mesh(V.topRows(3), F);  // F uses vertex 3 of 3: refused
    EXPECT_EQ(d.V.rows(), 4);
    d.set_mesh(V, Fbad);
    EXPECT_EQ(d.F, F);

    // A mesh with another vertex count drops the UVs that no longer fit.
    d.set_mesh(V.topRows(3), F.topRows(1));
    // The one triangle (0, 1, 2) fits three vertices, so this mesh is accepted, and the four UV
    // rows no longer match it.
    EXPECT_EQ(d.V_uv.rows(), 0);

    ViewerData::Texture R = ViewerData::Texture::Constant(3, 2, 10);
    d.dirty = ViewerData::DIRTY_NONE;
    d.set_texture(R, R, R);
    // No alpha is passed, so it is filled with 255 at the size of the colour channels.
    EXPECT_EQ(d.texture_A, ViewerData::Texture::Constant(3, 2, 255));
    EXPECT_TRUE(d.dirty & ViewerData::DIRTY_TEXTURE);
    // 2 x 3 and 3 x 2 both hold six texels, so comparing the number of texels alone would let this
    // through.
    d.set_texture(R, R, ViewerData::Texture::Constant(2, 3, 0));  // sizes differ: refused
    EXPECT_EQ(d.texture_B, R);

    d.uniform_colors(Eigen::Vector3d(0.1, 0.2, 0.3), Eigen::Vector3d(0.4, 0.5, 0.6), Eigen::Vector3d(0, 0, 0));
    EXPECT_TRUE(d.diffuse.isApprox(Eigen::Vector4f(0.4f, 0.5f, 0.6f, 1.f)));
}

TEST(ViewerData, CopiesOwnNoGpuBuffers) {
    ViewerData d;
    d.point_size = 6;
    d.add_label(Eigen::Vector3d(1, 2, 3), "x");
    d.gl = new MeshGL();  // stands for buffers uploaded in some context (no GL call made)
    d.dirty = ViewerData::DIRTY_NONE;
    MeshGL* const buffers = d.gl;

    ViewerData copy(d);
    EXPECT_EQ(copy.gl, nullptr);
    // The copy has no buffers, so it needs a full upload although its source needed none.
    EXPECT_EQ(copy.dirty, static_cast<unsigned>(ViewerData::DIRTY_ALL));
    EXPECT_EQ(copy.point_size, 6.f);
    EXPECT_EQ(copy.labels_strings, d.labels_strings);
    EXPECT_EQ(d.gl, buffers);

    ViewerData assigned;
    assigned = d;
    EXPECT_EQ(assigned.gl, nullptr);
    EXPECT_EQ(assigned.dirty, static_cast<unsigned>(ViewerData::DIRTY_ALL));

    // A move hands the buffers on; the source keeps none.
    ViewerData moved(std::move(d));
    EXPECT_EQ(moved.gl, buffers);
    // The uploaded data came along with the buffers, so the flags move unchanged and nothing is
    // uploaded twice.
    EXPECT_EQ(moved.dirty, static_cast<unsigned>(ViewerData::DIRTY_NONE));
    EXPECT_EQ(d.gl, nullptr);
}

TEST(Viewer, LayersAreAddressedById) {
    Viewer v;
    ASSERT_EQ(v.data_list.size(), 1u);
    EXPECT_EQ(v.data().id, 0);
    const int a = v.append_mesh(), b = v.append_mesh(false), c = v.append_mesh();
    EXPECT_EQ(a, 1);
    EXPECT_EQ(b, 2);
    EXPECT_EQ(c, 3);
    EXPECT_EQ(v.selected_data_index, 3u);  // the new layer is selected
    EXPECT_FALSE(v.data(b).is_visible);
    v.data(a).point_size = 6;
    v.selected_data_index = 0;
    EXPECT_EQ(v.data().id, 0);
    EXPECT_EQ(v.data(a).point_size, 6.f);
    EXPECT_EQ(v.mesh_index(c), 3u);
    EXPECT_EQ(v.mesh_index(99), static_cast<size_t>(-1));
    EXPECT_THROW(v.data(99), std::out_of_range);

    // Erasing keeps the ids of the others; ids are not reused.
    v.selected_data_index = 3;
    EXPECT_TRUE(v.erase_mesh(v.mesh_index(b)));
    EXPECT_EQ(v.mesh_index(b), static_cast<size_t>(-1));
    EXPECT_EQ(v.data(a).point_size, 6.f);
    // Erasing index 2 moves c from index 3 to 2, so the selected index has to drop by one to stay
    // on c.
    EXPECT_EQ(v.data().id, c);  // the selection follows its layer
    // The list is down to three layers, but the next id is 4, because c still holds 3.
    EXPECT_EQ(v.append_mesh(), 4);
    EXPECT_FALSE(v.erase_mesh(17));
    while (v.data_list.size() > 1) ASSERT_TRUE(v.erase_mesh(v.data_list.size() - 1));
    EXPECT_FALSE(v.erase_mesh(0));  // the last layer stays
}

}  // namespace
}  // namespace veltrim::viewer
