// Cage surfaces: their rows, the cap height, the side walls along the longest boundary loop, and
// adding cages to the frames the way "Run analysis" does.
#include "analysis/Cage.h"
#include "platform/geometry/boundary_loop.h"
#include "tests/analysis/MarkerSheet.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <set>

namespace veltrim {
namespace {

using test::MakeMarkerSheet;

double Diagonal(const Eigen::MatrixXd& V) { return (V.colwise().maxCoeff() - V.colwise().minCoeff()).norm(); }

TEST(Cage, FlatCopyCapAndWallsOfASheet) {
    const auto s = MakeMarkerSheet(4, 3, 10.0, 20.0, 0.1, -0.05, 1.5);
    const int N = int(s.V.rows()), M = int(s.F.rows());
    Eigen::VectorXi loop;
    geometry::boundary_loop(s.F, loop);
    const int L = int(loop.size());
    ASSERT_EQ(L, 10);  // 4 x 3 grid: every marker but the two inner ones

    for (bool above : {true, false}) {
        SCOPED_TRACE(above ? "above" : "below");
        Eigen::MatrixXd CV;
        Eigen::MatrixXi CF;
        cage::ComputeCage(s.V, s.F, CV, CF, above);
        ASSERT_EQ(CV.rows(), 2 * N);
        ASSERT_EQ(CF.rows(), M + 2 * L);
        EXPECT_EQ(CV.topRows(N), s.V);
        EXPECT_EQ(CV.bottomRows(N).leftCols(2), s.V.leftCols(2));
        const double h = s.V.col(2).mean() + (above ? 0.5 : -0.5) * Diagonal(s.V);
        for (int i = N; i < 2 * N; ++i) EXPECT_DOUBLE_EQ(CV(i, 2), h);
        EXPECT_EQ(CF.topRows(M), (s.F.array() + N).matrix());  // same winding on the flat copy
        for (int k = 0; k < L; ++k) {
            const int q = loop(k), r = loop((k + 1) % L);
            EXPECT_EQ(CF.row(M + 2 * k), Eigen::RowVector3i(N + q, q, r)) << "edge " << k;
            EXPECT_EQ(CF.row(M + 2 * k + 1), Eigen::RowVector3i(r, N + r, N + q)) << "edge " << k;
        }
        // The closing edge joins the last loop vertex to the first.
        EXPECT_EQ(CF(M + 2 * (L - 1), 2), loop(0));
        // Marker sheet + cage faces close a surface: every edge is used by exactly two triangles.
        Eigen::MatrixXi all(M + CF.rows(), 3);
        all << s.F, CF;
        std::vector<std::vector<int>> loops;
        geometry::boundary_loop(all, loops);
        EXPECT_TRUE(loops.empty());
    }
}

TEST(Cage, CapsAreSymmetricAboutTheMeanHeight) {
    const auto s = MakeMarkerSheet(5, 5, 7.0, 12.0, 0.3, 0.2, 2.0);
    Eigen::MatrixXd Va, Vb;
    Eigen::MatrixXi Fa, Fb;
    cage::ComputeCage(s.V, s.F, Va, Fa, true);
    cage::ComputeCage(s.V, s.F, Vb, Fb, false);
    const double zMean = s.V.col(2).mean(), d = Diagonal(s.V);
    const int N = int(s.V.rows());
    EXPECT_NEAR(Va(N, 2) - zMean, 0.5 * d, 1e-12);
    EXPECT_NEAR(zMean - Vb(N, 2), 0.5 * d, 1e-12);
    EXPECT_EQ(Fa, Fb);
}

TEST(Cage, DegenerateInputs) {
    // Markers without triangles: 2N vertices, no faces, and nothing to add.
    const auto s = MakeMarkerSheet(3, 3, 5.0, 4.0);
    Eigen::MatrixXd CV;
    Eigen::MatrixXi CF;
    cage::ComputeCage(s.V, Eigen::MatrixXi(0, 3), CV, CF, true);
    EXPECT_EQ(CV.rows(), 18);
    EXPECT_EQ(CF.rows(), 0);
    std::vector<Eigen::MatrixXd> frames{s.V};
    Eigen::MatrixXi F = s.F;
    EXPECT_FALSE(cage::AddCageForAll(CV, CF, frames, F, 9));
    EXPECT_EQ(frames[0], s.V);
    EXPECT_EQ(F, s.F);

    // No markers at all.
    cage::ComputeCage(Eigen::MatrixXd(0, 3), Eigen::MatrixXi(0, 3), CV, CF, false);
    EXPECT_EQ(CV.size(), 0);
    EXPECT_EQ(CF.size(), 0);
    EXPECT_FALSE(cage::AddCageForAll(CV, CF, frames, F, 0));

    // Triangles that index outside the markers give no cage (and no read out of bounds).
    test::LogCapture log;
    log.lines();
    Eigen::MatrixXi bad = s.F;
    bad(0, 0) = 9;
    cage::ComputeCage(s.V, bad, CV, CF, true);
    EXPECT_EQ(CV.rows(), 0);
    EXPECT_EQ(CF.rows(), 0);
    EXPECT_EQ(test::LogCapture::count(log.lines(), spdlog::level::err,
                                      "ComputeCage: the 8 triangles do not index the 9 marker positions"),
              1);
}

// "Run analysis": the above cage, then the below cage, on three frames.
TEST(Cage, BothCagesOnThreeFrames) {
    const auto s = MakeMarkerSheet(4, 4, 6.0, 10.0, 0.0, 0.0, 1.0);
    const int N = int(s.V.rows()), M = int(s.F.rows());
    Eigen::MatrixXd Va, Vb;
    Eigen::MatrixXi Fa, Fb;
    cage::ComputeCage(s.V, s.F, Va, Fa, true);
    cage::ComputeCage(s.V, s.F, Vb, Fb, false);
    std::vector<Eigen::MatrixXd> frames;
    for (int f = 0; f < 3; ++f) frames.push_back(s.V.array() + 0.25 * f);
    Eigen::MatrixXi F = s.F;
    ASSERT_TRUE(cage::AddCageForAll(Va, Fa, frames, F, N));
    ASSERT_TRUE(cage::AddCageForAll(Vb, Fb, frames, F, N));
    ASSERT_EQ(F.rows(), M + Fa.rows() + Fb.rows()) << "faces are added once, not once per frame";
    for (int f = 0; f < 3; ++f) {
        ASSERT_EQ(frames[size_t(f)].rows(), 3 * N);
        EXPECT_EQ(frames[size_t(f)].topRows(N), (s.V.array() + 0.25 * f).matrix()) << "the markers of each frame stay";
        EXPECT_EQ(frames[size_t(f)].middleRows(N, N), Va.bottomRows(N)) << "the cap stays where it was built";
        EXPECT_EQ(frames[size_t(f)].bottomRows(N), Vb.bottomRows(N));
    }
    EXPECT_EQ(F.topRows(M), s.F);
    const Eigen::MatrixXi above = F.middleRows(M, Fa.rows()), below = F.bottomRows(Fb.rows());
    EXPECT_EQ(above, Fa);  // its flat copy already starts at N
    EXPECT_EQ(above.minCoeff(), 0);
    // Below: flat-copy indices moved to 2N.., marker indices unchanged.
    for (Eigen::Index i = 0; i < below.rows(); ++i)
        for (int j = 0; j < 3; ++j) EXPECT_EQ(below(i, j), Fb(i, j) >= N ? Fb(i, j) + N : Fb(i, j));
    EXPECT_EQ(below.topRows(M).minCoeff(), 2 * N);
    EXPECT_EQ(below.maxCoeff(), 3 * N - 1);
    // Every face fits every frame.
    EXPECT_LT(F.maxCoeff(), 3 * N);
}

TEST(Cage, AddCageEdgeCases) {
    const auto s = MakeMarkerSheet(3, 3, 5.0, 4.0);
    Eigen::MatrixXd CV;
    Eigen::MatrixXi CF;
    cage::ComputeCage(s.V, s.F, CV, CF, true);

    // An empty frame list: true, faces untouched.
    std::vector<Eigen::MatrixXd> none;
    Eigen::MatrixXi F = s.F;
    EXPECT_TRUE(cage::AddCageForAll(CV, CF, none, F, 9));
    EXPECT_EQ(F, s.F);

    struct Case {
        int vertCnt;
        const char* line;
    };
    const Case cases[] = {{0, "AddCage: vertCnt not properly registered"},
                          {19, "AddCage: vertCnt 19 does not fit a cage of 18 vertices and a frame of 9 rows"},
                          {-2, "AddCage: vertCnt -2 does not fit a cage of 18 vertices and a frame of 9 rows"}};
    test::LogCapture log;
    log.lines();
    for (const Case& c : cases) {
        Eigen::MatrixXd V = s.V;
        Eigen::MatrixXi G = s.F;
        cage::AddCage(CV, CF, V, G, c.vertCnt, true);
        EXPECT_EQ(V, s.V) << c.vertCnt;
        EXPECT_EQ(G, s.F) << c.vertCnt;
        const auto lines = log.lines();
        EXPECT_EQ(test::LogCapture::count(lines, spdlog::level::err, c.line), 1) << c.vertCnt;
    }

    // addFaces false: only the vertices grow.
    Eigen::MatrixXd V = s.V;
    Eigen::MatrixXi G = s.F;
    cage::AddCage(CV, CF, V, G, 9, false);
    EXPECT_EQ(V.rows(), 18);
    EXPECT_EQ(G, s.F);
}

}  // namespace
}  // namespace veltrim
