/*
 * Checks the dots and labels that the GUI lays over the image. Most overlays are rows of x, y, z,
 * r, g, b in the layer pointsDataId; the marker indices are labels on the main layer instead.
 * Image rows count downwards while y runs upwards, so positions and row texts are taken from
 * imgRows. The tests set the GUI's fields by hand, call one draw method and read the layer back,
 * clearing it between calls where leftovers would spoil the next check.
 */
#include "app/AxisDots.h"
#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"

#include <gtest/gtest.h>

namespace veltrim {
namespace {

// In these cases the row and column gap is size / 40 but at least 5, and the depth gap size / 20
// but at least 3. The dot count is the number of gaps, rounded up, plus one.
TEST(AxisDots, GapsAndDotCountsFollowTheImageSize) {
    struct Case {
        int size;
        double rowGap;
        int rowDots;
        double depthGap;
        int depthDots;
    };
    // Size 61 shows the uneven end: gap 5 gives 13 dots from 0 to 60, and a 14th at 61 closes the
    // edge. Its depth gap is 61 / 20 = 3.05, which divides evenly into 21 dots. Size 1 keeps just
    // its two ends.
    for (const Case& c : {Case{200, 5, 41, 10, 21}, Case{201, 5.025, 41, 201 / 20.0, 21}, Case{512, 12.8, 41, 25.6, 21},
                          Case{40, 5, 9, 3, 15}, Case{60, 5, 13, 3, 21}, Case{61, 5, 14, 3.05, 21},
                          Case{1, 5, 2, 3, 2}}) {
        const AxisDots a = ComputeAxisDots(c.size, c.size, c.size);
        EXPECT_DOUBLE_EQ(a.gapr, c.rowGap) << c.size;
        EXPECT_EQ(a.nr, c.rowDots) << c.size;
        EXPECT_DOUBLE_EQ(a.gapc, c.rowGap) << c.size;
        EXPECT_EQ(a.nc, c.rowDots) << c.size;
        EXPECT_DOUBLE_EQ(a.gapz, c.depthGap) << c.size;
        EXPECT_EQ(a.nz, c.depthDots) << c.size;
        EXPECT_EQ(a.r(a.nr - 1), c.size);  // the last dot sits exactly at the size
        EXPECT_EQ(a.s(a.nz - 1), c.size);
    }
}

// Labels stand off their dots, away from the image: row labels 2 to the left, column labels 2
// above, depth labels 1 to the right and 1.2 further in z (dot 1 at z 3, its label at 4.2).
TEST(AxisDots, PositionsRunAlongTheLeftTopAndCornerEdges) {
    const AxisDots a = ComputeAxisDots(512, 100, 40);
    EXPECT_EQ(a.loc_r.row(3), Eigen::RowVector3d(0, 3 * 12.8, 0));
    EXPECT_EQ(a.label_loc_r.row(3), Eigen::RowVector3d(-2, 3 * 12.8 + 0.5, 0));
    EXPECT_EQ(a.loc_c.row(2), Eigen::RowVector3d(10, 512, 0));
    EXPECT_EQ(a.label_loc_c.row(2), Eigen::RowVector3d(9.5, 514, 0));
    ASSERT_EQ(a.nz, 15);
    // 13 * 3 = 39 is the last full step; the next would be 42, so dot 14 is held at the size, 40.
    EXPECT_EQ(a.s(13), 39);
    EXPECT_EQ(a.s(14), 40);
    EXPECT_EQ(a.loc_z.row(14), Eigen::RowVector3d(100, 512, 40));
    EXPECT_TRUE(a.label_loc_z.row(1).isApprox(Eigen::RowVector3d(101, 512, 4.2)));
}

TEST(AxisDots, LabelsAreWholeNumbers) {
    std::vector<std::string> rows;
    const AxisDots a = ComputeAxisDots(512, 10, 10);
    // Dot k lies at y = r(k), measured from the bottom, while rows count from the top, hence the
    // difference: the dot at y 0 is labelled 512. Texts are rounded, not cut: 512 - 38.4 = 473.6
    // gives "474".
    for (int k = 0; k < a.nr; ++k) rows.push_back(AxisLabel(512 - a.r(k)));
    ASSERT_EQ(rows.size(), 41u);
    EXPECT_EQ(std::vector<std::string>(rows.begin(), rows.begin() + 4),
              (std::vector<std::string>{"512", "499", "486", "474"}));
    EXPECT_EQ(std::vector<std::string>(rows.end() - 3, rows.end()), (std::vector<std::string>{"26", "13", "0"}));
    EXPECT_EQ(AxisLabel(39), "39");
    EXPECT_EQ(AxisLabel(40.0), "40");
}

// The only test that draws axis dots: their positions are fixed once per run.
TEST(DrawAxisDots, WaitForARealImageSizeThenKeepItWhileRowLabelsFollowTheRows) {
    GUI g;
    test::SetUpLayers(g);
    viewer::ViewerData& points = g.viewer.data(g.pointsDataId);
    g.showAxisDots = true;
    // A size of 0 must draw nothing and also must not fix the positions, or the real size set
    // below would come too late.
    g.imgRows = g.imgCols = 0;  // no image yet
    g.DrawAxisDots();
    EXPECT_EQ(points.points.rows(), 0);
    EXPECT_TRUE(points.labels_strings.empty());

    g.imgRows = 200;
    g.imgCols = 300;
    g.layerPerImg = 40;
    g.DrawAxisDots();
    const AxisDots a = ComputeAxisDots(200, 300, 40);
    ASSERT_EQ(points.points.rows(), a.nr + a.nc + a.nz);
    EXPECT_EQ(points.points.row(0).tail(3), Eigen::RowVector3d(0, 0, 0.3));
    // The layer holds the row dots first, then the column dots, then the depth dots, so the column
    // dots start at index nr. The labels keep the same order.
    EXPECT_EQ(points.points.row(a.nr).head(3), a.loc_c.row(0));
    ASSERT_EQ(points.labels_strings.size(), static_cast<size_t>(a.nr + a.nc + a.nz));
    EXPECT_EQ(points.labels_strings[0], "200");
    EXPECT_EQ(points.labels_strings[a.nr - 1], "0");
    EXPECT_EQ(points.labels_strings.back(), "40");

    points.clear();
    g.imgRows = 100;  // a new crop: the dots stay, the row texts count the new rows
    g.DrawAxisDots();
    // The 200 rows gave 41 row dots; 100 rows would give 21. The unchanged total shows that the
    // positions were kept although the texts now start at 100.
    EXPECT_EQ(points.points.rows(), a.nr + a.nc + a.nz);
    EXPECT_EQ(points.labels_strings[0], "100");
    EXPECT_EQ(points.labels_positions[1], Eigen::Vector3d(-2, 5.5, 0));
}

// The only test that draws reference dots.
TEST(DrawReferenceDots, ThreeGreenDotsSketchTheVolumeFromTheFirstRealSize) {
    GUI g;
    test::SetUpLayers(g);
    viewer::ViewerData& points = g.viewer.data(g.pointsDataId);
    g.DrawReferenceDots();  // off
    g.showReferenceDots = true;
    g.imgRows = 0;
    g.DrawReferenceDots();  // no image yet
    EXPECT_EQ(points.points.rows(), 0);
    g.imgRows = 100;
    g.imgCols = 120;
    g.layerPerImg = 30;
    g.DrawReferenceDots();
    // The corner at the origin on z 1, the opposite corner at (cols, rows, slices), and a third
    // dot one step inside it on each axis.
    const Eigen::MatrixXd expected =
        (Eigen::MatrixXd(3, 6) << 0, 0, 1, 0.33, 0.83, 0.33, 120, 100, 30, 0.33, 0.83, 0.33, 119, 99, 29, 0.33, 0.83,
         0.33)
            .finished();
    EXPECT_EQ(points.points, expected);
}

TEST(ShowAllMarkerIndex, LabelsTheShownFramesMarkersInRowOrder) {
    GUI g;
    test::SetUpLayers(g);
    g.markerPointLocArray = {Eigen::MatrixXd::Zero(1, 3), (Eigen::MatrixXd(2, 3) << 1, 2, 3, 4, 5, 6).finished()};
    g.frameToShow = 1;
    g.viewer.data().show_custom_labels = false;
    g.ShowAllMarkerIndex();
    viewer::ViewerData& main = g.viewer.data();
    EXPECT_EQ(main.labels_strings, (std::vector<std::string>{"0", "1"}));
    // The second marker of frame 1, raised by 0.005 in z.
    EXPECT_TRUE(main.labels_positions[1].isApprox(Eigen::Vector3d(4, 5, 6.005)));
    EXPECT_TRUE(main.show_custom_labels);
    // One past the last of the two frames, and below the first: neither may index the array.
    for (int f : {2, -1}) {
        main.clear_labels();
        g.frameToShow = f;
        g.ShowAllMarkerIndex();
        EXPECT_TRUE(main.labels_strings.empty());
    }
}

// A code of 0 draws nothing, and the labels keep the marker's own index, here 1 and 3, rather than
// a running count.
TEST(PlotBadDCPoints, FailedCorrectionsGetTheirIndexAndTheColourOfTheirCode) {
    GUI g;
    test::SetUpLayers(g);
    viewer::ViewerData& points = g.viewer.data(g.pointsDataId);
    g.imgRows = 50;
    markerRecord_t m;
    m.num = 4;
    // Columns are row, column, slice and a fourth value that does not show in the drawn dots.
    // Marker 1 at (1, 2, 3) is drawn at x = 2 + 0.5, y = 50 - 1 - 0.5 = 48.5 and z = 3.003: the
    // pixel's centre, just above its slice.
    m.loc = (Eigen::MatrixXd(4, 4) << 0, 0, 0, 3, 1, 2, 3, 3, 4, 5, 6, 3, 10, 20, 7, 3).finished();
    g.markerRecord = {m};
    g.dcStatus = {{0, 2, 0, 1}};
    g.PlotBadDCPoints();
    EXPECT_EQ(points.labels_strings, (std::vector<std::string>{"1", "3"}));
    ASSERT_EQ(points.points.rows(), 2);
    EXPECT_TRUE(points.points.row(0).isApprox((Eigen::RowVectorXd(6) << 2.5, 48.5, 3.003, 0.6, 0.7, 0.4).finished()));
    EXPECT_TRUE(points.points.row(1).isApprox((Eigen::RowVectorXd(6) << 20.5, 39.5, 7.003, 0.8, 0, 0.1).finished()));
    EXPECT_TRUE(points.labels_positions[0].isApprox(Eigen::Vector3d(2.5, 48.5, 3.003)));
}

// The number of markers looked at is the smallest of the codes held, num and the rows of loc, so
// lists that disagree are never read past their end.
TEST(PlotBadDCPoints, ReadsOnlyWhatBothListsHold) {
    struct Case {
        std::vector<std::vector<int>> status;
        int frame, num, locRows;
        size_t drawn;
    };
    const Case cases[] = {
        {{{3, 3, 3, 3, 3, 3}}, 0, 4, 4, 4},  // more codes than markers
        {{{3, 3, 3}}, 0, 9, 2, 2},            // num beyond the rows held
        {{{3, 7, -1, 3}}, 0, 4, 4, 2},        // codes outside 0..3 draw nothing
        {{{3}, {3}}, 1, 4, 4, 0},             // status for a frame without a marker record
        {{{3}}, 1, 4, 4, 0},                  // frame beyond the status list
        {{{}}, 0, 4, 4, 0},
    };
    for (const Case& c : cases) {
        GUI g;
        test::SetUpLayers(g);
        g.imgRows = 50;
        markerRecord_t m;
        m.num = c.num;
        m.loc = Eigen::MatrixXd::Ones(c.locRows, 4);
        g.markerRecord = {m};
        g.dcStatus = c.status;
        g.frameToShow = c.frame;
        g.PlotBadDCPoints();
        EXPECT_EQ(g.viewer.data(g.pointsDataId).labels_strings.size(), c.drawn);
        g.showBadDCPoints = false;
        // The dots of the first call would otherwise still be in the layer and hide whether the
        // switched-off call draws.
        g.viewer.data(g.pointsDataId).clear();
        g.PlotBadDCPoints();
        EXPECT_EQ(g.viewer.data(g.pointsDataId).points.rows(), 0);
    }
}

}  // namespace
}  // namespace veltrim
