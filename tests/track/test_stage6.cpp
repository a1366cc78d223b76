// Stage 6 headless: the lattice, its spacing estimate, preprocessing and manual alignment, the
// marker mesh and map, Run ICP with its refusals, the correspondence lines, and the panel's
// first-entry preparation and pattern-file load.
#include "app/GUI.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/detect/DetectFixture.h"
#include "tests/platform/dialog/FakeZenity.h"
#include "tests/support/LogCapture.h"
#include "tests/track/Stage6Fixture.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <numeric>
#include <random>

namespace veltrim {
namespace {

using test::LogCapture;

// A generated rows x cols lattice at the given spacing (no markers, so the spacing stays).
void Generate(GUI& g, int rows, int cols, double spacing) {
    g.patternRows = rows;
    g.patternCols = cols;
    g.patternSpacing = spacing;
    // GenerateICPPattern writes refV and refRC from the three values above. PreprocessPatternLoc
    // then works on refV in place and copies it to refValigned, so it has to come second; the
    // other way round refValigned would still hold the previous lattice.
    g.GenerateICPPattern();
    g.PreprocessPatternLoc();
}

// Points are numbered row by row, p = row * columns + column, and refRC stores that row and column
// for each point. The mesh tests below rely on this numbering.
TEST(Stage6Pattern, LatticeRowByRowWithOddRowsShiftedAndTheDistortions) {
    GUI g;
    Generate(g, 5, 5, 10.0);
    ASSERT_EQ(g.refV.rows(), 25);
    ASSERT_EQ(g.refRC.rows(), 25);
    for (int k = 0; k < 5; ++k) {
        EXPECT_EQ(g.refV.row(k), Eigen::RowVector3d(10.0 * k, 0.0, 1.0));
        // Row 1 starts half a spacing to the right, at 5, and lies 10 * sqrt(3) / 2 = 8.66 above
        // row 0. Its first point is therefore sqrt(25 + 75) = 10 away from both points 0 and 1.
        EXPECT_EQ(g.refV.row(5 + k), Eigen::RowVector3d(5.0 + 10.0 * k, 8.660254037844386, 1.0));
    }
    for (int p = 0; p < 25; ++p) EXPECT_EQ(g.refRC.row(p), Eigen::RowVector2i(p / 5, p % 5));
    EXPECT_EQ(g.refValigned, g.refV);

    struct Case {
        float dX, dY;
        int p;
        double x, y;
    };
    // The spacing used for a column or row changes with its number. For -0.1 column 4 lies at (10
    // + 4) * 4 = 56, and for 0.1 row 2 lies at 8 * 0.866 * 2 = 13.86. The chosen points are in
    // rows 0 and 2, so the half-spacing shift of odd rows does not enter the expected x.
    const std::vector<Case> cases = {
        {0.1f, 0.0f, 3, 21.0, 0.0},                                // column 3 at (10 - 3) * 3
        {-0.1f, 0.0f, 4, 56.0, 0.0},                               // negative values stretch
        {0.0f, 0.1f, 2 * 5 + 1, 10.0, (10 - 2) * 0.8660254037844386 * 2},  // row 2 at (10 - 2) * 0.866 * 2
    };
    for (const Case& c : cases) {
        g.manualDistortX = c.dX;
        g.manualDistortY = c.dY;
        Generate(g, 5, 5, 10.0);
        EXPECT_NEAR(g.refV(c.p, 0), c.x, 1e-5) << c.dX << " " << c.dY;
        EXPECT_NEAR(g.refV(c.p, 1), c.y, 1e-5) << c.dX << " " << c.dY;
        if (c.dX != 0.0f) {
            // 0.1f widened to double is about 0.1000000015, which moves x by roughly 1e-7. That is
            // far inside the 1e-5 tolerance above but not equal to the exact decimal result.
            EXPECT_NE(g.refV(c.p, 0), c.x) << "the distortion is held in single precision";
        }
    }
}

TEST(Stage6Pattern, SpacingIsEstimatedFromThreeOrMoreMarkersInAllThreeCoordinates) {
    LogCapture log;
    GUI g;
    g.imgRows = 100;
    g.patternRows = g.patternCols = 5;
    // Nearest neighbours: 5, 5 and 12 (the slice difference counts unscaled).
    test::SetFrameZeroMarkers(g, (Eigen::MatrixXd(3, 3) << 20, 30, 4, 23, 34, 4, 20, 30, 16).finished());
    g.GenerateICPPattern();
    // The estimate is 1.07 times the mean distance to the nearest neighbour: (5 + 5 + 12) / 3 =
    // 7.333, so the spacing becomes about 7.847. The 12 comes from the third marker, which differs
    // from the first only in its slice, 16 against 4.
    EXPECT_DOUBLE_EQ(g.patternSpacing, 1.07 * 22.0 / 3.0);
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug,
                                fmt::format("ICP pattern spacing estimated as {}", g.patternSpacing)),
              1);

    // With two markers the previous spacing is kept.
    g.patternSpacing = 9.0;
    test::SetFrameZeroMarkers(g, (Eigen::MatrixXd(2, 3) << 20, 30, 4, 23, 34, 4).finished());
    g.GenerateICPPattern();
    EXPECT_EQ(g.patternSpacing, 9.0);
    // Point 1 is the second point of row 0, one spacing along x, so 9 shows that the lattice
    // itself was built with the kept value.
    EXPECT_EQ(g.refV(1, 0), 9.0);
}

TEST(Stage6Pattern, SpacingEstimateEqualsTheAllPairsMeanOnManyMarkers) {
    GUI g;
    g.imgRows = 400;
    g.patternRows = g.patternCols = 5;
    std::mt19937 rng(4);
    std::uniform_real_distribution<double> u(0, 400), uz(2, 9);
    for (int n : {3, 50, 700}) {
        Eigen::MatrixXd P(n, 3);
        for (int i = 0; i < n; ++i) P.row(i) << std::round(u(rng) * 4) / 4, u(rng), uz(rng);  // ties in x
        test::SetFrameZeroMarkers(g, P);
        g.GenerateICPPattern();
        // The reference distances use the points as the GUI stores them, not P. The comparison
        // below has no tolerance, so even a rounding step between the two would matter.
        const Eigen::MatrixXd& M = g.markerPointLocArray[0];
        double sum = 0.0;
        for (int i = 0; i < n; ++i) {
            double best = std::numeric_limits<double>::infinity();
            for (int j = 0; j < n; ++j)
                if (j != i) best = std::min(best, (M.row(i) - M.row(j)).squaredNorm());
            sum += std::sqrt(best);
        }
        // Exact equality also fixes the order of the arithmetic: the roots are added in marker
        // order and divided by n before the factor 1.07 is applied. Summing in another order, for
        // example sorted by x, can change the last bits.
        EXPECT_EQ(g.patternSpacing, 1.07 * (sum / n)) << n;
    }
}

TEST(Stage6Pattern, SizeEstimateFollowsTheMarkerCount) {
    GUI g;
    // The estimate is the side of a square lattice and does not fall below 5 here. In each listed
    // case the square holds more points than there are markers, for example 14 * 14 = 196 for 100,
    // which matters because Run ICP refuses a pattern with fewer points than markers.
    for (auto [n, expected] : std::vector<std::pair<int, int>>{{0, 5}, {9, 5}, {16, 7}, {100, 14}, {1000, 43}}) {
        g.markerRecord.assign(1, markerRecord_t{});
        g.markerRecord[0].num = n;
        g.InitializeICPPattern();
        EXPECT_EQ(g.patternSizeEstimate, expected) << n;
        EXPECT_EQ(g.patternRows, expected);
        EXPECT_EQ(g.patternCols, expected);
    }
    g.markerRecord.clear();  // no record at all
    g.InitializeICPPattern();
    EXPECT_EQ(g.patternSizeEstimate, 5);
}

TEST(Stage6Pattern, PreprocessingStartsBothAxesAtZeroAndFlattensZ) {
    GUI g;
    g.refV = (Eigen::MatrixXd(3, 3) << -4, 7, 9, 6, 2, -1, 1, 12, 3).finished();
    g.PreprocessPatternLoc();
    // Each axis loses its own minimum: x has -4 and becomes 0, 10, 5, while y has 2 and becomes 5,
    // 0, 10. The minima come from different points, so no single point has to end up at the
    // origin. z is set to 1 whatever it was.
    EXPECT_EQ(g.refV, (Eigen::MatrixXd(3, 3) << 0, 5, 1, 10, 0, 1, 5, 10, 1).finished());
    EXPECT_EQ(g.refValigned, g.refV);
    g.refV.resize(0, 3);  // no pattern: nothing to shift
    g.PreprocessPatternLoc();
    EXPECT_EQ(g.refValigned.rows(), 0);
}

TEST(Stage6Pattern, ManualAlignmentScalesStretchesTurnsAndShiftsInThatOrder) {
    struct Case {
        const char* name;
        float scale, stretchX, stretchY, rotation, dispX, dispY;
        Eigen::RowVector3d expected;  // of the pattern point (10, 4, 1)
    };
    const float a = 0.5235988f;
    const double c = std::cos(a), s = std::sin(a);  // single precision, widened
    // The scale multiplies z and the shift as well as x and y: with scale 2 and a shift of 5, x is
    // (10 + 5) * 2 = 30 and z is 2. In the last case x is first 10 * 1.2 * 1.5 = 18 and y is 4 *
    // 1.5 = 6; these are turned, and then the shift is added as -3 * 1.5 and 4 * 1.5.
    const std::vector<Case> cases = {
        {"identity", 1, 0, 0, 0, 0, 0, {10, 4, 1}},
        {"scale 2 moves a shift of 5 by 10", 2, 0, 0, 0, 5, 0, {30, 8, 2}},
        {"stretch before the shift", 1, 0.5f, -0.25f, 0, 1, 2, {16, 5, 1}},
        {"turn by +30 degrees is clockwise", 1, 0, 0, a, 0, 0, {c * 10 + s * 4, -s * 10 + c * 4, 1}},
        {"all", 1.5f, 0.2f, 0, a, -3, 4,
         {c * 18 + s * 6 - 3 * 1.5, -s * 18 + c * 6 + 4 * 1.5, 1.5}},
    };
    GUI g;
    g.refV = (Eigen::MatrixXd(2, 3) << 10, 4, 1, 0, 0, 1).finished();
    for (const Case& k : cases) {
        g.manualScale = k.scale;
        g.manualStretchX = k.stretchX;
        g.manualStretchY = k.stretchY;
        g.manualRotation = k.rotation;
        g.manualDispX = k.dispX;
        g.manualDispY = k.dispY;
        // Every call starts again from refV, so the alignment of one case does not add to that of
        // the next. This works only while refV stays unchanged, which the last check of the loop
        // covers.
        g.UpdateRefPointManualAlignment();
        EXPECT_LT((g.refValigned.row(0) - k.expected).norm(), 1e-6) << k.name << ": " << g.refValigned.row(0);
        EXPECT_EQ(g.refV.row(0), Eigen::RowVector3d(10, 4, 1)) << "refV is the untouched source";
    }
}

TEST(Stage6Pattern, ShownPatternIsTheAlignedOneCarriedBackByTheIcpTransform) {
    GUI g;
    g.refValigned = (Eigen::MatrixXd(2, 3) << 10, 4, 1, -2, 6, 3).finished();
    const Eigen::Matrix3d R = Eigen::AngleAxisd(0.3, Eigen::Vector3d(0.2, 0.1, 1).normalized()).toRotationMatrix();
    g.icpRmat = R;
    g.icpTmat = Eigen::Vector3d(1, -2, 0.5);
    g.UpdateRefPointLoc();
    ASSERT_EQ(g.refPointLoc.rows(), 2);
    for (int j = 0; j < 2; ++j) {
        const Eigen::Vector3d p = g.refValigned.row(j).transpose();
        // The ICP transform carries the shown pattern onto the aligned one, so UpdateRefPointLoc
        // has to apply its inverse. The check goes forward again, R * shown + t = aligned, instead
        // of repeating the inverse, and would fail if R were used in place of its transpose.
        EXPECT_LT((R * g.refPointLoc.row(j).transpose() + g.icpTmat - p).norm(), 1e-12);
    }
    g.ResetICPTransformation();
    EXPECT_EQ(g.icpRmat, Eigen::Matrix3d::Identity());
    EXPECT_EQ(g.icpTmat, Eigen::Vector3d::Zero());
    // Nothing else is called after the reset, so ResetICPTransformation has to refresh refPointLoc
    // itself. With the identity and a zero shift it equals refValigned exactly.
    EXPECT_EQ(g.refPointLoc, g.refValigned);
}

// Marker mesh from hand-made matches on a generated lattice.
class Stage6Mesh : public ::testing::Test {
protected:
    // Takes the place of an ICP run: entry i of idx is the pattern point on which marker i sits.
    // UpdateMarkerMesh combines this with the refRC table of the lattice generated last, so a test
    // has to call Generate first.
    void match(const std::vector<int>& idx) {
        g.icpMatchIdx = Eigen::Map<const Eigen::VectorXi>(idx.data(), static_cast<Eigen::Index>(idx.size()));
        g.UpdateMarkerMesh();
    }
    GUI g;
};

TEST_F(Stage6Mesh, TwoByTwoLatticeGivesExactlyTwoTriangles) {
    Generate(g, 2, 2, 10.0);
    match({2, 0, 3, 1});  // marker i sits on pattern point idx[i]: m(0) = 1, m(1) = 3, m(2) = 0, m(3) = 2
    // Faces hold marker numbers, not pattern points. Translated through the match the rows are the
    // points (0, 1, 2) and (2, 1, 3), both counter-clockwise and sharing the short diagonal 1 - 2.
    EXPECT_EQ(g.markerMeshF, (Eigen::MatrixXi(2, 3) << 1, 3, 0, 0, 3, 2).finished());
    const std::map<int, std::array<int, 2>> map = {{0, {1, 0}}, {1, {0, 0}}, {2, {1, 1}}, {3, {0, 1}}};
    EXPECT_EQ(g.markerRCMap, map);
}

TEST_F(Stage6Mesh, EveryTriangleIsCounterClockwiseAndJoinsLatticeNeighbours) {
    for (auto [rows, cols] : std::vector<std::pair<int, int>>{{6, 7}, {7, 6}, {3, 9}, {2, 5}}) {
        Generate(g, rows, cols, 10.0);
        const int n = rows * cols;
        std::vector<int> idx(static_cast<size_t>(n));
        std::iota(idx.begin(), idx.end(), 0);
        // Shuffling makes marker numbers differ from point numbers, so code that mixes up the two
        // fails. The seed depends only on the lattice size, which keeps the order the same from
        // run to run on one standard library.
        std::shuffle(idx.begin(), idx.end(), std::mt19937(rows * 100 + cols));
        match(idx);
        // Each cell of four neighbouring points gives two triangles: a 6 x 7 lattice has 5 * 6 =
        // 30 cells and so 60 triangles.
        ASSERT_EQ(g.markerMeshF.rows(), 2 * (rows - 1) * (cols - 1)) << rows << " x " << cols;
        // TriangleSets drops the corner order, so an equal count means that no triangle occurs
        // twice, not even with its corners rotated.
        EXPECT_EQ(static_cast<int>(test::TriangleSets(g.markerMeshF).size()), g.markerMeshF.rows());
        for (Eigen::Index t = 0; t < g.markerMeshF.rows(); ++t) {
            const auto at = [&](int c) { return g.refV.row(idx[static_cast<size_t>(g.markerMeshF(t, c))]); };
            EXPECT_GT(test::Orientation(at(0), at(1), at(2)), 0.0) << "triangle " << t;
            // All three sides must be one spacing long. A cell split along its long diagonal would
            // have a side of 10 * sqrt(3) = 17.32. Since odd rows are shifted, the short diagonal
            // leans the other way in every second row of cells, and the split has to alternate
            // with it.
            for (int c = 0; c < 3; ++c) EXPECT_NEAR((at(c) - at((c + 1) % 3)).norm(), 10.0, 1e-9);
        }
        EXPECT_EQ(g.markerRCMap.size(), static_cast<size_t>(n));
    }
}

TEST_F(Stage6Mesh, AnUnmatchedPointRemovesOnlyItsTriangles) {
    Generate(g, 5, 5, 10.0);
    std::vector<int> all(25);
    std::iota(all.begin(), all.end(), 0);
    // With the identity match, marker numbers equal point numbers, so the full set of 2 * 4 * 4 =
    // 32 triangles can be read as pattern points in the loop below.
    match(all);
    const auto full = test::TriangleSets(g.markerMeshF);
    ASSERT_EQ(full.size(), 32u);
    for (int missing : {12, 0, 4, 7}) {  // inside, two corners, an odd-row edge point
        std::vector<int> idx;
        for (int p = 0; p < 25; ++p)
            if (p != missing) idx.push_back(p);
        match(idx);  // marker i on pattern point idx[i]
        std::set<std::set<int>> expected;
        for (const auto& t : full) {
            if (t.count(missing)) continue;
            std::set<int> renamed;
            // Leaving out one point moves all later markers down by one. Without point 12, for
            // example, point 13 is held by marker 12, so corners above the missing point are
            // renumbered before the sets are compared.
            for (int p : t) renamed.insert(p < missing ? p : p - 1);
            expected.insert(renamed);
        }
        EXPECT_EQ(test::TriangleSets(g.markerMeshF), expected) << "without point " << missing;
        EXPECT_LE(full.size() - expected.size(), 6u);
        EXPECT_EQ(g.markerRCMap.size(), 24u);
    }
    EXPECT_EQ(full.size() - 26, 6u);  // an inner point touches six triangles
}

TEST_F(Stage6Mesh, APatternPointClaimedTwiceGoesToTheLowerMarker) {
    Generate(g, 2, 3, 10.0);
    match({1, 0, 3, 0, 4});  // markers 1 and 3 both on point 0
    // The marker that loses the point gets no row and column at all instead of sharing (0, 0) with
    // marker 1. One lattice place therefore names at most one marker.
    EXPECT_EQ(g.markerRCMap.count(3), 0u);
    EXPECT_EQ(g.markerRCMap.at(1), (std::array<int, 2>{0, 0}));
    for (Eigen::Index t = 0; t < g.markerMeshF.rows(); ++t)
        for (int c = 0; c < 3; ++c) EXPECT_NE(g.markerMeshF(t, c), 3);
    // Points 0, 1, 3, 4 matched: the triangles (0, 1, 3) and (3, 1, 4).
    EXPECT_EQ(g.markerMeshF, (Eigen::MatrixXi(2, 3) << 1, 0, 2, 2, 0, 4).finished());
}

TEST_F(Stage6Mesh, PointsBeyondTheTableAndLatticeSizeChangedSinceGeneration) {
    Generate(g, 3, 3, 10.0);
    // An OFF pattern of 12 points matched after a 3 x 3 lattice was generated: points 9..11 are unknown
    // to refRC and get no entry and no triangle; an index far out of range is ignored too.
    match({0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 500, -3});
    EXPECT_EQ(g.markerRCMap.size(), 9u);
    // The nine numbered points form 2 * 2 = 4 cells and so 8 triangles. Markers 9 to 13 sit on
    // points outside the table, which is why the largest corner number may be 8.
    EXPECT_EQ(g.markerMeshF.rows(), 8);
    EXPECT_LE(g.markerMeshF.maxCoeff(), 8);

    // Sliders moved after generating: the mesh still follows the generated lattice.
    Generate(g, 4, 4, 10.0);
    // refRC still describes 4 columns. If the current slider value were used, point 4 would be
    // read as row 0, column 4 instead of row 1, column 0, and the triangles would join points that
    // are not neighbours. The expected count stays 2 * 3 * 3 = 18.
    g.patternRows = g.patternCols = 7;
    std::vector<int> idx(16);
    std::iota(idx.begin(), idx.end(), 0);
    match(idx);
    ASSERT_EQ(g.markerMeshF.rows(), 18);
    for (Eigen::Index t = 0; t < g.markerMeshF.rows(); ++t) {
        const auto at = [&](int c) { return g.refV.row(g.markerMeshF(t, c)); };
        EXPECT_GT(test::Orientation(at(0), at(1), at(2)), 0.0);
        for (int c = 0; c < 3; ++c) EXPECT_NEAR((at(c) - at((c + 1) % 3)).norm(), 10.0, 1e-9);
    }

    // Nothing matched, or a single column: no triangle.
    match({});
    // An empty match also has to clear the 18 triangles and the map left by the previous call, not
    // just add nothing.
    EXPECT_EQ(g.markerMeshF.rows(), 0);
    EXPECT_TRUE(g.markerRCMap.empty());
    Generate(g, 4, 1, 10.0);
    match({0, 1, 2, 3});
    EXPECT_EQ(g.markerMeshF.rows(), 0);
    // One column has no cells and so no triangles, yet the markers still get their row and column.
    // The map does not depend on a marker being part of a triangle.
    EXPECT_EQ(g.markerRCMap.size(), 4u);
}

// Markers on the display-coordinate lattice points p of a generated lattice, shifted by (dx, dy), at slice z.
Eigen::MatrixXd OnLattice(const GUI& g, const std::vector<int>& p, double dx, double dy, double z) {
    Eigen::MatrixXd P(static_cast<Eigen::Index>(p.size()), 3);
    for (size_t j = 0; j < p.size(); ++j)
        P.row(static_cast<Eigen::Index>(j)) << g.refV(p[j], 0) + dx, g.refV(p[j], 1) + dy, z;
    return P;
}

TEST(Stage6Icp, RunIcpMatchesMarkersOnTheAlignedLatticeAndBuildsTheMesh) {
    LogCapture log;
    GUI g;
    g.imgRows = 120;
    g.imgCols = 140;
    Generate(g, 6, 6, 12.0);
    // These are rows 1 to 4 and columns 1 to 4 of the 6 x 6 lattice, so the markers have unmatched
    // pattern points on all sides. Point 7, for example, is row 7 / 6 = 1 and column 7 % 6 = 1.
    const std::vector<int> inner = {7, 8, 9, 10, 13, 14, 15, 16, 19, 20, 21, 22, 25, 26, 27, 28};
    test::SetFrameZeroMarkers(g, OnLattice(g, inner, 30.3, 20.2, 6.0));
    // The manual shift leaves an offset of only 0.3 and 0.2 in the plane. That is far below half
    // the spacing of 12, so the nearest pattern point of each marker is the intended one from the
    // start and ICP has just the remainder to find.
    g.manualDispX = 30.0f;
    g.manualDispY = 20.0f;
    g.UpdateRefPointManualAlignment();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.SearchICP());
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out.rfind("====== ICP ======\niter = 0   RMSE = ", 0), 0u) << out;
    for (size_t j = 0; j < inner.size(); ++j) EXPECT_EQ(g.icpMatchIdx(static_cast<Eigen::Index>(j)), inner[j]);
    // The 16 markers form a 4 x 4 block with 3 * 3 cells of two triangles each. The unmatched
    // outer ring of the lattice adds none.
    EXPECT_EQ(g.markerMeshF.rows(), 2 * 3 * 3);
    EXPECT_EQ(g.markerRCMap.at(0), (std::array<int, 2>{1, 1}));
    // The lines below read refPointLoc, so it is recomputed here from refValigned and the
    // transform just found. Only x and y are compared with the markers.
    g.UpdateRefPointLoc();
    // The shown pattern lies on the markers.
    for (size_t j = 0; j < inner.size(); ++j)
        EXPECT_LT((g.refPointLoc.row(inner[j]).head<2>() - g.markerPointLocArray[0].row(static_cast<Eigen::Index>(j)).head<2>())
                      .norm(),
                  1e-6);
    const auto lines = log.lines();
    int rms = 0;
    for (const auto& l : lines) rms += l.level == spdlog::level::debug && l.text.rfind("RunICP RMS error ", 0) == 0;
    EXPECT_EQ(rms, 1);
}

TEST(Stage6Icp, RunIcpIsRefusedWithoutMarkersOrPatternOrWithTooFewPatternPoints) {
    struct Case {
        const char* name;
        int markers;       // frame-0 markers on the lattice
        int patternPoints;  // rows of refValigned kept
        bool nanMarker;
        const char* message;
    };
    const std::vector<Case> cases = {
        {"no marker", 0, 25, false, "Run ICP: there are no frame-0 markers"},
        {"no pattern", 9, 0, false, "Run ICP: there is no reference pattern"},
        {"fewer pattern points than markers", 9, 8, false, "Run ICP: the pattern has 8 points, fewer than the 9 markers"},
        {"a NaN marker", 9, 25, true, "Run ICP: the markers or the pattern hold non-finite coordinates"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        GUI g;
        g.imgRows = 100;
        Generate(g, 5, 5, 10.0);
        std::vector<int> p(static_cast<size_t>(c.markers));
        std::iota(p.begin(), p.end(), 0);
        test::SetFrameZeroMarkers(g, OnLattice(g, p, 0, 0, 3));
        if (c.nanMarker) g.markerPointLocArray[0](2, 1) = std::numeric_limits<double>::quiet_NaN();
        // conservativeResize keeps the leading rows: 25 leaves the pattern whole, 8 gives one
        // point fewer than the 9 markers, and 0 removes it. refV and refRC are not touched, so the
        // refusal has to depend on refValigned.
        g.refValigned.conservativeResize(c.patternPoints, 3);
        // The result of an earlier run, which a refused run keeps.
        g.markerMeshF = (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished();
        g.markerRCMap = {{0, {4, 4}}};
        g.icpMatchIdx = Eigen::VectorXi::Constant(3, 7);
        g.icpTmat = Eigen::Vector3d(1, 2, 3);
        testing::internal::CaptureStdout();
        EXPECT_FALSE(g.SearchICP()) << c.name;
        // Nothing on standard output shows that the refusal comes before the ICP header and the
        // first iteration line are printed.
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << c.name;
        EXPECT_EQ(g.markerMeshF, (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished()) << c.name;
        EXPECT_EQ(g.markerRCMap.size(), 1u) << c.name;
        EXPECT_EQ(g.icpMatchIdx, Eigen::VectorXi::Constant(3, 7)) << c.name;
        EXPECT_EQ(g.icpTmat, Eigen::Vector3d(1, 2, 3)) << c.name;
        int found = 0;
        // Only the beginning of the text is compared, so a message may continue after the listed
        // words. The count of 1 below also demands that the error is not repeated.
        for (const auto& l : log.lines()) found += l.level == spdlog::level::err && l.text.rfind(c.message, 0) == 0;
        EXPECT_EQ(found, 1) << c.name;
    }
}

TEST(Stage6Icp, MarkersOnPointsThatTheLatticeDoesNotNumberAreNamedInAWarning) {
    LogCapture log;
    GUI g;
    g.imgRows = 100;
    Generate(g, 3, 3, 10.0);
    // The larger lattice is built in a second GUI because generating it in g would renew refRC
    // too, and then all 16 points would be numbered.
    const Eigen::MatrixXd big = [] {
        GUI h;
        Generate(h, 4, 4, 10.0);
        return h.refV;
    }();
    g.refV = big;  // as loaded from a file of 16 points; refRC still numbers the 3 x 3 lattice
    g.PreprocessPatternLoc();
    // Points 0, 1, 4 and 5 are below 9 and find an entry in the 3 x 3 table. Points 12 and 13 lie
    // beyond it, so markers 4 and 5 are the two counted in the warning, while the run itself still
    // succeeds.
    test::SetFrameZeroMarkers(g, OnLattice(g, {0, 1, 4, 5, 12, 13}, 0, 0, 2));
    testing::internal::CaptureStdout();
    ASSERT_TRUE(g.SearchICP());
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(g.markerRCMap.size(), 4u);
    EXPECT_EQ(g.markerRCMap.count(4), 0u);
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::warn,
                                "Run ICP: 2 of the 6 markers matched pattern points that the generated lattice does "
                                "not number; they have no row and column and no triangle."),
              1);
}

TEST(Stage6Icp, CorrespondenceLinesOnlyForRowsThatExist) {
    GUI g;
    test::SetUpLayers(g);
    g.imgRows = 100;
    Generate(g, 3, 3, 10.0);
    test::SetFrameZeroMarkers(g, OnLattice(g, {4, 0, 8}, 0.5, 0.25, 2.0));
    g.icpMatchIdx = Eigen::Vector3i(4, 0, 8);
    g.UpdateRefPointLoc();
    g.DrawICPLines();
    const Eigen::MatrixXd& L = g.viewer.data().lines;
    ASSERT_EQ(L.rows(), 3);
    EXPECT_EQ(g.viewer.data().line_width, 1.f);
    for (int j = 0; j < 3; ++j) {
        // A row of the viewer's line table holds the start in columns 0 to 2, the end in 3 to 5
        // and the colour in 6 to 8. Each line runs from a marker to its matched point of the shown
        // pattern.
        EXPECT_EQ(L.row(j).head(3), g.markerPointLocArray[0].row(j));
        EXPECT_EQ(L.row(j).segment(3, 3), g.refPointLoc.row(g.icpMatchIdx(j)));
        EXPECT_LT((L.row(j).tail(3) - Eigen::RowVector3d(0.77, 0.28, 0.24)).norm(), 1e-12);
    }

    // A smaller pattern replaced the matched one: no line, nothing read beyond its rows.
    g.viewer.data().clear_edges();
    Generate(g, 2, 2, 10.0);
    g.UpdateRefPointLoc();
    g.DrawICPLines();
    // The new pattern has four points, so matches 4 and 8 no longer exist while match 0 does. The
    // expected count is still 0, not 1: a match index beyond the pattern stops the whole drawing.
    EXPECT_EQ(g.viewer.data().lines.rows(), 0);
    // Match indices of other markers (a different count): no line.
    Generate(g, 3, 3, 10.0);
    g.UpdateRefPointLoc();
    // Both indices are valid rows of the 3 x 3 pattern, but there are two of them for three
    // markers, so they cannot be paired row by row.
    g.icpMatchIdx = Eigen::Vector2i(0, 1);
    g.DrawICPLines();
    EXPECT_EQ(g.viewer.data().lines.rows(), 0);
}

// Stage 6 entered from stage 5 with kept clusters on the one-marker volume's spline.
void EnterStageSix(GUI& g, test::HeadlessImGui& imgui) {
    g.imgData[0] = test::OneMarkerVolume();
    g.bsplv[0] = test::OneMarkerSpline();
    g.imgRows = g.imgCols = 48;
    g.layerPerImg = 14;
    g.layerEnd = 13;
    // Keeps a larger count set by the caller, as in the re-entry test with three frames, and
    // otherwise makes sure that frame 0 counts as loaded.
    g.framesLoaded = std::max(g.framesLoaded, 1);
    clusterRecord_t& c = g.clusterRecord;
    c.numCluster = 2;
    c.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(2, true);
    c.clusterLoc.resize(2, 4);
    c.clusterLoc << 20.3, 19.6, 4.6, 4.0, 36.0, 36.0, 4.6, 3.0;
    c.clusterEnergy = Eigen::VectorXd::Zero(2);
    c.clusterSize = Eigen::VectorXi::Constant(2, 20);
    // NextStage raises stage6Entered, and the first panel drawing does the preparation and clears
    // the flag. The frame at the end is therefore needed before a test can read the marker state.
    g.stage = 5;
    ASSERT_TRUE(g.NextStage());
    ASSERT_TRUE(g.stage6Entered);
    imgui.frame([&] { g.DrawVeltrimPanel(); });
}

TEST(Stage6Panel, FirstDrawingAfterEachEntryFinalisesCorrectsAndResetsThePatternSize) {
    LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.rejectClusterMode = true;
    EnterStageSix(g, imgui);
    EXPECT_FALSE(g.stage6Entered);
    ASSERT_EQ(g.markerRecord.size(), 1u);
    EXPECT_EQ(g.markerRecord[0].num, 2);
    ASSERT_EQ(g.markerPointLocArray.size(), 1u);
    EXPECT_EQ(g.markerPointLocArray[0].rows(), 2);
    EXPECT_EQ(g.patternSizeEstimate, 5);
    EXPECT_EQ(g.propertyListType, 2);
    EXPECT_FALSE(g.rejectClusterMode);
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::debug, "   <auto> Finalize cluster locations"), 1);
    // The marker points of frame 0 are drawn at the stage's point size.
    EXPECT_EQ(g.viewer.data().point_size, 7.f);

    // A drag afterwards, a changed size, then back to stage 5 and forward again: all prepared anew.
    g.markerRecord[0].loc(0, 0) = 30.0;
    g.patternRows = 12;
    g.PrevStage();
    imgui.frame([&] { g.DrawVeltrimPanel(); });
    EnterStageSix(g, imgui);
    // The dragged value 30 is gone because the record is rebuilt from the cluster at 20.3. The
    // tolerance of 0.5 leaves room for the location correction made on entry.
    EXPECT_NEAR(g.markerRecord[0].loc(0, 0), 20.3, 0.5);
    EXPECT_EQ(g.patternRows, 5);
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::debug, "   <auto> Finalize cluster locations"), 1);
}

TEST(Stage6Panel, ReEntryWithLaterFramesLoadedKeepsOneRecordPerLoadedFrame) {
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.framesLoaded = 3;
    g.desiredFrames = 6;  // the slider moved after the frames were loaded
    g.imgData.resize(3, test::OneMarkerVolume());
    g.bsplv.resize(3);
    markerRecord_t old;
    old.num = 1;
    old.loc = (Eigen::MatrixXd(1, 4) << 5, 5, 5, 3).finished();
    old.energy = Eigen::VectorXd::Zero(1);
    old.size = Eigen::VectorXi::Ones(1);
    // InitializeMarkerRelated alone keeps later records that already exist. Entering the stage
    // therefore has to drop these one-marker records, or frames 1 and 2 would hold one marker
    // while frame 0 holds two.
    g.markerRecord.assign(3, old);
    g.opticalFlowCorrection.assign(2, Eigen::Matrix<double, -1, 3>::Constant(1, 3, 0.5));
    EnterStageSix(g, imgui);

    ASSERT_EQ(g.markerRecord.size(), 3u);
    for (const markerRecord_t& rec : g.markerRecord) {
        EXPECT_EQ(rec.num, 2);
        EXPECT_EQ(rec.loc, g.markerRecord[0].loc);
    }
    ASSERT_EQ(g.markerPointLocArray.size(), 3u);
    for (const auto& P : g.markerPointLocArray) EXPECT_EQ(P.rows(), 2);
    // The sizes follow the three loaded frames, which make two pairs, and not desiredFrames = 6,
    // which would need records for frames without volumes.
    ASSERT_EQ(g.opticalFlowCorrection.size(), 2u);
    for (const auto& F : g.opticalFlowCorrection) {
        EXPECT_EQ(F.rows(), 2);
        EXPECT_TRUE(F.isZero(0.0));
    }
    EXPECT_EQ(g.desiredFrames, 6);
}

void OpenNode(const char* window, ImGuiID parent, const char* label) {
    // ImGui keeps the open state of a tree node in its window's storage under the label hashed
    // with the parent id, so setting 1 there opens the node without a click. The window must have
    // been drawn once before; otherwise it is not found and nothing happens.
    if (ImGuiWindow* w = ImGui::FindWindowByName(window)) w->StateStorage.SetInt(ImHashStr(label, 0, parent), 1);
}

void WriteText(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

TEST(Stage6Panel, PatternFileLoadReplacesThePatternOrIsRefusedWithoutChanges) {
    WriteText("pattern_good.off", "OFF\n4 1 0\n3 5 2\n13 5 2\n8 13.66 7\n18 13.66 2\n3 0 1 2\n");
    // Each refused file fails for its own reason: this one announces four points and holds two,
    // the next has a NaN coordinate, then comes a face naming point 7 of three points, and last a
    // file without points. pattern_missing.off in the loop below is never written.
    WriteText("pattern_truncated.off", "OFF\n4 1 0\n3 5 2\n13 5 2\n");
    WriteText("pattern_nan.off", "OFF\n3 0 0\n1 2 3\nnan 1 1\n4 4 4\n");
    WriteText("pattern_counts.off", "OFF\n3 1 0\n1 2 3\n2 2 3\n3 2 3\n3 0 1 7\n");
    WriteText("pattern_empty.off", "OFF\n0 0 0\n");

    test::FakeZenity zenity;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.stage = 6;
    g.imgRows = 100;
    g.imgCols = 100;
    Generate(g, 3, 3, 10.0);
    g.UpdateRefPointLoc();
    const Eigen::MatrixXi rc = g.refRC;
    test::HeadlessMouse mouse(imgui, g);
    mouse.frame();
    const ImGuiID window = test::HeadlessMouse::WindowId("Veltrim Config");
    OpenNode("Veltrim Config", window, "Advanced pattern");
    // The button lies inside the tree node, so its id is hashed from the node's id and not
    // directly from the window's.
    const ImGuiID load = test::HeadlessMouse::Id(test::HeadlessMouse::Id(window, "Advanced pattern"), "Load pattern from file");

    {
        LogCapture log;
        zenity.answer("", 1);  // cancelled
        ASSERT_TRUE(mouse.clickIn("Veltrim Config", load, 36.f));
        EXPECT_EQ(zenity.args(), (std::vector<std::string>{"--file-selection", "--title=Open File", "--filename=./.*",
                                                           "--file-filter=*.off | *.off"}));
        EXPECT_EQ(g.patternFilename, "");
        EXPECT_EQ(g.refV.rows(), 9);
        const auto lines = log.lines();
        EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug, "   <button> Load pattern from file"), 1);
        EXPECT_EQ(LogCapture::count(lines, spdlog::level::err, "Error open OFF file "), 0);
    }
    for (const char* bad : {"pattern_missing.off", "pattern_truncated.off", "pattern_nan.off", "pattern_counts.off",
                            "pattern_empty.off"}) {
        LogCapture log;
        const Eigen::MatrixXd V = g.refV, A = g.refValigned, shown = g.refPointLoc;
        zenity.answer(std::string(bad) + "\n", 0);
        testing::internal::CaptureStderr();
        ASSERT_TRUE(mouse.clickIn("Veltrim Config", load, 36.f));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "Error open OFF file\n") << bad;
        // The chosen name is stored even if the load fails, unlike after a cancelled dialog. Only
        // the pattern arrays keep their previous content.
        EXPECT_EQ(g.patternFilename, bad);
        EXPECT_EQ(g.refV, V) << bad;
        EXPECT_EQ(g.refValigned, A) << bad;
        EXPECT_EQ(g.refPointLoc, shown) << bad;
        EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::err, std::string("Error open OFF file ") + bad), 1)
            << bad;
    }
    zenity.answer("pattern_good.off\n", 0);
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", load, 36.f));
    EXPECT_EQ(g.patternFilename, "pattern_good.off");
    // A loaded pattern goes through the same preprocessing as a generated one: the minima 3 and 5
    // are subtracted from x and y, and the z values 2, 2, 7 and 2 all become 1.
    EXPECT_EQ(g.refV, (Eigen::MatrixXd(4, 3) << 0, 0, 1, 10, 0, 1, 5, 8.66, 1, 15, 8.66, 1).finished());
    EXPECT_EQ(g.refValigned, g.refV);
    EXPECT_EQ(g.refPointLoc, g.refV);
    EXPECT_EQ(g.refRC, rc);  // the table of the generated lattice stays
    EXPECT_EQ(g.patternRows, 3);
}

TEST(Stage6Panel, RunIcpButtonShowsLinesAndMeshOnlyWhenItRan) {
    LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.stage = 6;
    g.imgRows = 100;
    g.imgCols = 100;
    test::HeadlessMouse mouse(imgui, g);
    const ImGuiID window = [&] {
        mouse.frame();
        return test::HeadlessMouse::WindowId("Veltrim Config");
    }();
    const ImGuiID run = test::HeadlessMouse::Id(window, "Run ICP");

    Generate(g, 4, 4, 10.0);
    test::SetFrameZeroMarkers(g, OnLattice(g, {5, 6, 9, 10}, 20, 20, 3));
    // Only the pattern is removed and the four markers stay, so this click tests the refusal for a
    // missing pattern. Both display flags must then remain off.
    g.refV.resize(0, 3);  // no pattern yet
    g.PreprocessPatternLoc();
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", run));
    EXPECT_FALSE(g.showICPCorrespondence);
    EXPECT_FALSE(g.showMarkerMesh);
    auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, spdlog::level::debug, "   <button> Run ICP"), 1);

    Generate(g, 4, 4, 10.0);
    g.manualDispX = g.manualDispY = 20.0f;
    g.UpdateRefPointManualAlignment();
    testing::internal::CaptureStdout();
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", run));
    testing::internal::GetCapturedStdout();
    EXPECT_TRUE(g.showICPCorrespondence);
    EXPECT_TRUE(g.showMarkerMesh);
    // Points 5, 6, 9 and 10 are rows 1 and 2, columns 1 and 2 of the 4 x 4 lattice. That is one
    // cell and so two triangles.
    EXPECT_EQ(g.markerMeshF.rows(), 2);
    mouse.frame();
    // Lines to the markers and the mesh layer holding the marker mesh.
    EXPECT_EQ(g.viewer.data().lines.rows(), 4);
    EXPECT_EQ(g.viewer.data(g.markerMeshDataId).F.rows(), 2);
}

TEST(Stage6Panel, GenerateAndTheTwoResetButtons) {
    LogCapture log;
    test::HeadlessImGui imgui;
    GUI g;
    test::SetUpLayers(g);
    g.stage = 6;
    g.imgRows = 100;
    g.imgCols = 100;
    g.patternSizeEstimate = 5;
    g.patternRows = 4;
    g.patternCols = 6;
    g.patternSpacing = 10.0;
    g.manualDistortX = 0.05f;
    test::HeadlessMouse mouse(imgui, g);
    mouse.frame();
    const ImGuiID window = test::HeadlessMouse::WindowId("Veltrim Config");
    using M = test::HeadlessMouse;

    ASSERT_TRUE(mouse.clickIn("Veltrim Config", M::Id(window, "Generate triangular pattern")));
    ASSERT_EQ(g.refV.rows(), 24);
    EXPECT_EQ(g.refValigned, g.refV);
    EXPECT_EQ(g.refPointLoc, g.refV);  // shown without the manual alignment
    const Eigen::MatrixXd distorted = g.refV;
    EXPECT_EQ(LogCapture::count(log.lines(), spdlog::level::debug, "   <button> Generate triangular pattern"), 1);

    // A Run ICP result and a manual alignment, then "Reset ICP trans": the aligned pattern is shown
    // again, the mesh is kept but hidden.
    g.manualScale = 1.2f;
    g.manualDispX = 4.0f;
    g.UpdateRefPointManualAlignment();
    g.icpRmat = Eigen::AngleAxisd(0.1, Eigen::Vector3d::UnitZ()).toRotationMatrix();
    g.icpTmat = Eigen::Vector3d(1, 2, 0);
    g.UpdateRefPointLoc();
    g.markerMeshF = (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished();
    g.showICPCorrespondence = g.showMarkerMesh = true;
    OpenNode("Veltrim Config", window, "Advanced ICP");
    const ImGuiID node = M::Id(window, "Advanced ICP");
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", M::Id(node, "Reset ICP trans"), 36.f));
    EXPECT_EQ(g.icpRmat, Eigen::Matrix3d::Identity());
    EXPECT_EQ(g.icpTmat, Eigen::Vector3d::Zero());
    EXPECT_EQ(g.refPointLoc, g.refValigned);
    // The manual scale and shift survive this button, which clears only the ICP transform;
    // refValigned therefore still differs from refV.
    EXPECT_NE(g.refValigned, g.refV);
    EXPECT_FALSE(g.showICPCorrespondence);
    EXPECT_FALSE(g.showMarkerMesh);
    EXPECT_EQ(g.markerMeshF.rows(), 1);

    // "Reset all": the manual alignment too; the distortion built into the lattice stays until it is
    // generated again.
    g.showMarkerMesh = true;
    g.manualRotation = 0.2f;
    g.manualStretchY = 0.3f;
    // On the line of "Reset ICP trans", past that button.
    const ImGuiStyle& style = ImGui::GetStyle();
    // The first button is as wide as its text plus the frame padding on both sides. Adding the
    // item spacing gives the left edge of the next button, and 10 more puts the click inside it.
    const float resetAllX = 36.f + ImGui::CalcTextSize("Reset ICP trans").x + 2 * style.FramePadding.x +
                            style.ItemSpacing.x + 10.f;
    ASSERT_TRUE(mouse.clickIn("Veltrim Config", M::Id(node, "Reset all"), resetAllX));
    EXPECT_EQ(g.manualScale, 1.0f);
    EXPECT_EQ(g.manualDispX, 0.0f);
    EXPECT_EQ(g.manualRotation, 0.0f);
    EXPECT_EQ(g.manualStretchY, 0.0f);
    EXPECT_EQ(g.manualDistortX, 0.0f);
    EXPECT_EQ(g.refV, distorted);
    // With scale 1 and no stretch, turn or shift, the aligned pattern has to be recomputed to
    // equal refV. The button does this itself, as no update call stands between the click and this
    // check.
    EXPECT_EQ(g.refValigned, g.refV);
    EXPECT_EQ(g.refPointLoc, g.refV);
    EXPECT_FALSE(g.showMarkerMesh);
}

}  // namespace
}  // namespace veltrim
