/*
 * Checks the clustering steps on small hand-worked inputs and, for the joining loop, on random
 * points. The tests follow the order of the data: points are joined into parent and rank arrays,
 * roots become labels, labels become a cluster record, the size filter sets its keep flags, and
 * the kept clusters are merged into markers. The filter, advice and border tests fill a record by
 * hand, so they do not depend on the joining. Many expected values depend on which point ends up
 * as root, so a change to the join order or the rank rule shows up here even when the groups stay
 * the same.
 */
#include "detect/Cluster.h"
#include "tests/detect/AllPairsJoin.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <random>

using namespace veltrim;

namespace {

// Alive cylinders (x, y, z, r, energy).
Eigen::MatrixXd Cyl(std::initializer_list<std::array<double, 5>> rows) {
    Eigen::MatrixXd m(static_cast<Eigen::Index>(rows.size()), 5);
    Eigen::Index i = 0;
    for (const auto& r : rows) {
        // The columns keep the order x, y, slice, radius, energy; the joining loop is given the
        // same matrix and finds x, y and slice in the first three.
        for (int k = 0; k < 5; ++k) m(i, k) = r[static_cast<std::size_t>(k)];
        ++i;
    }
    return m;
}

}  // namespace

// The order of the checks matters: query rewrites parent, so the whole array is compared before
// the first query, while point 4 still hangs below 5.
TEST(UnionFind, RankRuleByHand) {
    // Joining 0 and 1 twice raises the rank of root 1 to 2, so root 1 survives the union with {4, 5}.
    std::vector<int> parent(6), rank(6, 0);
    std::iota(parent.begin(), parent.end(), 0);
    join(parent, rank, 0, 1);  // equal ranks: parent[0] = 1, rank[1] = 1
    join(parent, rank, 0, 1);  // same root: rank[1] = 2
    join(parent, rank, 4, 5);  // parent[4] = 5, rank[5] = 1
    join(parent, rank, 2, 3);  // parent[2] = 3, rank[3] = 1
    join(parent, rank, 0, 4);  // rank 2 > 1: parent[5] = 1
    EXPECT_EQ(parent, std::vector<int>({1, 1, 3, 3, 5, 1}));
    EXPECT_EQ(rank, std::vector<int>({0, 2, 0, 1, 0, 1}));
    EXPECT_EQ(query(parent, 4), 1);
    EXPECT_EQ(parent[4], 1);  // path compressed
    Eigen::VectorXi label;
    EXPECT_EQ(GroupLabels(parent, label), 2);
    // Roots 1 and 3: the group of 0 comes first. Without the rank rise the root would be 5, after 3.
    EXPECT_EQ(label, (Eigen::VectorXi(6) << 0, 0, 1, 1, 0, 0).finished());
}

// The chain 0, 1, 2, 3, 4 must collapse completely in one query. Path halving would also return 4
// but would leave {2, 2, 4, 4, 4}.
TEST(UnionFind, FullPathCompression) {
    std::vector<int> parent = {1, 2, 3, 4, 4};
    EXPECT_EQ(query(parent, 0), 4);
    EXPECT_EQ(parent, std::vector<int>({4, 4, 4, 4, 4}));
}

// In the first case the squared distance is 0.000025 + 0.000025 = 0.00005, below 0.0001, so the
// two join. In the last case x and y are close enough, and the slice values, compared exactly,
// keep the points apart.
TEST(Cluster, JoinsBySliceAndStrictDistance) {
    struct Case {
        Eigen::MatrixXd cyl;
        int clusters;
    };
    const Case cases[] = {
        {Cyl({{10, 10, 3, 4, -0.3}, {10.005, 10.005, 3, 4, -0.2}}), 1},   // 0.005 apart in x and y
        {Cyl({{10, 10, 3, 4, -0.3}, {10.01, 10, 3, 4, -0.2}}), 2},        // exactly 0.01: strict
        {Cyl({{10, 10, 3, 4, -0.3}, {10, 10.01, 3, 4, -0.2}}), 2},
        {Cyl({{10, 10, 3, 4, -0.3}, {10.005, 10, 3.0000001, 4, -0.2}}), 2},  // another slice
    };
    for (const Case& c : cases) EXPECT_EQ(ClusterCylinders(c.cyl, 0.01f).numCluster, c.clusters) << c.cyl;
}

TEST(Cluster, MeansAndOrder) {
    // Sorted by x the second cluster starts first, but the clusters follow their roots.
    const Eigen::MatrixXd cyl = Cyl({{20, 5, 2, 3, -0.2},
                                     {5, 5, 2, 4, -0.4},
                                     {20.004, 5.002, 2, 5, -0.4},
                                     {5.001, 5, 2, 6, -0.2},
                                     {5.002, 5, 2, 5, -0.3}});
    const clusterRecord_t rec = ClusterCylinders(cyl, 0.01f);
    ASSERT_EQ(rec.numCluster, 2);
    // The joining is repeated here with the same threshold and slice rule to learn which index
    // each cluster got. Points 1, 3, 4 end with root 3 and points 0, 2 with root 2, so the pair
    // comes first although its x is larger.
    std::vector<int> parent, rank;
    JoinNearPoints(cyl, 0.01f, true, parent, rank);
    Eigen::VectorXi label;
    GroupLabels(parent, label);
    const int big = label(1), small = label(0);
    EXPECT_NE(big, small);
    EXPECT_EQ(rec.clusterSize(big), 3);
    EXPECT_EQ(rec.clusterSize(small), 2);
    // Means are plain averages over the members: x (5 + 5.001 + 5.002) / 3 = 5.001, radius (4 + 6
    // + 5) / 3 = 5, energy (-0.4 - 0.2 - 0.3) / 3 = -0.3.
    EXPECT_NEAR(rec.clusterLoc(big, 0), 5.001, 1e-12);
    EXPECT_NEAR(rec.clusterLoc(big, 3), 5.0, 1e-12);
    EXPECT_NEAR(rec.clusterEnergy(big), -0.3, 1e-12);
    EXPECT_NEAR(rec.clusterLoc(small, 1), 5.001, 1e-12);
    EXPECT_NEAR(rec.clusterEnergy(small), -0.3, 1e-12);
    EXPECT_TRUE(rec.clusterKeep.all());
}

TEST(Cluster, PrunedLoopEqualsAllPairs) {
    std::mt19937 rng(7);
    for (int round = 0; round < 40; ++round) {
        const int n = 50 + round * 25;
        // Odd rounds pack the points into a box of side 3, where large groups form; even rounds
        // spread them over side 30, where pruning can skip much more.
        std::uniform_real_distribution<double> pos(0.0, round % 2 ? 3.0 : 30.0);
        std::uniform_int_distribution<int> slice(0, 2);
        std::uniform_real_distribution<double> jitter(-0.008, 0.008);
        Eigen::MatrixXd pts(n, 3);
        for (int i = 0; i < n; ++i) {
            if (i > 0 && i % 3 == 0) {  // near copies of an earlier point, as converged fits are
                // The subtraction picks an index from 0 to i - 1, so the source row is already
                // filled. The slice is copied unchanged, and the jitter moves the copy by up to
                // about 0.0113, which falls on both sides of the 0.01 threshold.
                pts.row(i) = pts.row(i - 1 - static_cast<int>(rng() % static_cast<unsigned>(i)));
                pts(i, 0) += jitter(rng);
                pts(i, 1) += jitter(rng);
            } else {
                pts.row(i) << pos(rng), pos(rng), slice(rng);
            }
            // Ties in x make the result depend on the sort being stable: another order among
            // equals would give other roots.
            if (i % 7 == 0) pts(i, 0) = std::round(pts(i, 0) * 100) / 100;  // equal x values
        }
        // The negative threshold checks the sign: its square is a positive 0.09, yet the reference
        // skips pairs less than 0.3 apart in x. A pruned loop that used only the square would join
        // them.
        for (float thres : {0.01f, 0.5f, 2.0f, -0.3f}) {
            for (bool sameSlice : {true, false}) {
                std::vector<int> p1, r1, p2, r2;
                JoinNearPoints(pts, thres, sameSlice, p1, r1);
                test::AllPairsJoin(pts, thres, sameSlice, p2, r2);
                // The raw arrays are compared, not just the grouping. Ranks also rise when a pair
                // already shares a root, so a pair left out inside a finished group can show in
                // them.
                ASSERT_EQ(p1, p2) << "round " << round << " thres " << thres;
                ASSERT_EQ(r1, r2) << "round " << round << " thres " << thres;
            }
        }
    }
}

// The cell area keeps its default, and the expected flags hold only if that lies between 1 and
// 1.125. Flags start false, so the filter has to set them and not merely clear them.
TEST(ClusterFilter, SizeOverSquaredRadius) {
    clusterRecord_t rec;
    rec.numCluster = 3;
    rec.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(3, false);
    rec.clusterLoc = Eigen::Matrix<double, -1, 4>::Zero(3, 4);
    rec.clusterLoc.col(3) << 3.0, 3.0, 2.0;
    rec.clusterEnergy = Eigen::VectorXd::Zero(3);
    rec.clusterSize = (Eigen::VectorXi(3) << 9, 8, 4).finished();
    ClusterSizeFilter(rec, 1.0);
    EXPECT_TRUE(rec.clusterKeep(0));   // 9 / 9 = 1 passes (not strict)
    EXPECT_FALSE(rec.clusterKeep(1));  // 8 / 9
    EXPECT_TRUE(rec.clusterKeep(2));   // a rejected cluster returns when it passes
}

TEST(ClusterFilter, SizePerUnitAreaOfTheGrid) {
    // One cluster per case: grid gaps (row, col), mean radius, member count, kept at threshold 1.
    struct Case {
        double gapX, gapY, r;
        int size;
        bool keep;
    };
    const Case cases[] = {
        {1.0, 1.0, 3.0, 9, true},     // 9 / 9 = 1
        {1.0, 1.0, 3.0, 8, false},
        {1.5, 2.0, 3.0, 3, true},     // 3 x 3 / 9 = 1 exactly
        {1.5, 2.0, 3.0, 2, false},
        {1.6, 1.76, 3.2, 4, true},    // 4 x 2.816 / 10.24 = 1.1
        {1.6, 1.76, 3.2, 3, false},   // 0.825
        {0.5, 0.5, 2.0, 16, true},    // a finer grid needs more members: 16 x 0.25 / 4 = 1
        {0.5, 0.5, 2.0, 15, false},
    };
    for (const Case& c : cases) {
        clusterRecord_t rec;
        rec.numCluster = 1;
        // The flag starts at the opposite of the expected result, so a filter that leaves it
        // untouched fails each case.
        rec.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(1, !c.keep);
        rec.clusterLoc = Eigen::Matrix<double, -1, 4>::Zero(1, 4);
        rec.clusterLoc(0, 3) = c.r;
        rec.clusterEnergy = Eigen::VectorXd::Zero(1);
        rec.clusterSize = Eigen::VectorXi::Constant(1, c.size);
        rec.gridCellArea = c.gapX * c.gapY;
        ClusterSizeFilter(rec, 1.0);
        EXPECT_EQ(rec.clusterKeep(0), c.keep) << c.gapX << " x " << c.gapY << ", r " << c.r << ", size " << c.size;
        EXPECT_NEAR(ClusterSizeInUnitArea(rec, 0), c.size * c.gapX * c.gapY / (c.r * c.r), 1e-12);
    }
}

TEST(ClusterFilter, AdviceOnlyWhenClustersExistAndNoneIsKept) {
    clusterRecord_t rec;
    EXPECT_EQ(NoClusterKeptAdvice(rec, 1.0), "");  // no cluster at all
    rec.numCluster = 2;
    rec.clusterLoc = Eigen::Matrix<double, -1, 4>::Zero(2, 4);
    rec.clusterLoc.col(3) << 5.0, 5.0;
    rec.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(2, true);
    rec.clusterEnergy = Eigen::VectorXd::Zero(2);
    rec.clusterSize = (Eigen::VectorXi(2) << 10, 14).finished();
    rec.gridCellArea = 1.25;
    // The smaller cluster reaches 10 x 1.25 / 25 = 0.5, which also passes because the limit itself
    // counts. The filter is run again before the next advice so that flags and threshold belong
    // together.
    ClusterSizeFilter(rec, 0.5);  // 14 x 1.25 / 25 = 0.7 passes
    EXPECT_EQ(NoClusterKeptAdvice(rec, 0.5), "");
    ClusterSizeFilter(rec, 1.0);
    EXPECT_EQ(NoClusterKeptAdvice(rec, 1.0),
              "Cluster filter: none of the 2 clusters reaches the cluster size 1.000 (the largest has 0.700). Lower the "
              "cluster size; for markers of more than about 4.5 pixels radius raise \"Radius max\" of stage 3 to about "
              "1.5 times their radius, and the radius filter of stage 5 above it.");
}

TEST(ClusterFilter, BorderWarnings) {
    auto one = [](double x, double y, double z, bool keep = true) {
        clusterRecord_t rec;
        rec.numCluster = 1;
        rec.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(1, keep);
        rec.clusterLoc.resize(1, 4);
        rec.clusterLoc << x, y, z, 3;
        rec.clusterEnergy = Eigen::VectorXd::Zero(1);
        rec.clusterSize = Eigen::VectorXi::Constant(1, 9);
        return rec;
    };
    struct Case {
        double x, y, z;
        int cols;
        char axis;  // ' ': no warning
    };
    // 16 rows, slice range 2 .. 10.
    const Case cases[] = {
        {7.9, 20, 5, 30, 'x'},   {8.0, 20, 5, 30, ' '},   {9.0, 20, 5, 30, 'x'},  // 16 - 8 = 8, 16 - 9 = 7
        {8.5, 7.99, 5, 30, 'y'}, {8.5, 22.0, 5, 30, ' '}, {8.5, 22.5, 5, 29, 'y'},
        {8.5, 20, 3.9, 30, 'z'}, {8.5, 20, 4.0, 30, ' '}, {8.5, 20, 8.9, 30, ' '}, {8.5, 20, 9.0, 30, 'z'},
        {7.0, 3.0, 1.0, 30, 'x'},  // the x test comes first
    };
    for (const Case& c : cases) {
        // Reset for each case, because a case without a warning expects the blank to be still
        // there after the call.
        char axis = ' ';
        const int hit = FirstClusterNearBorder(one(c.x, c.y, c.z), 16, c.cols, 2, 10, axis);
        EXPECT_EQ(hit, c.axis == ' ' ? -1 : 0) << c.x << " " << c.y << " " << c.z;
        EXPECT_EQ(axis, c.axis) << c.x << " " << c.y << " " << c.z;
    }
    char axis = ' ';
    EXPECT_EQ(FirstClusterNearBorder(one(2, 2, 2, false), 16, 30, 2, 10, axis), -1);  // rejected clusters are skipped
}

// The rejected cluster lies within 2 pixels of both merged ones and has the largest size, so
// counting it by mistake would give size 90 instead of 40.
TEST(FinalizeClusters, NearClustersOfAnySliceMergeBySize) {
    clusterRecord_t rec;
    rec.numCluster = 4;
    rec.clusterKeep = (Eigen::Matrix<bool, -1, 1>(4) << true, true, false, true).finished();
    rec.clusterLoc.resize(4, 4);
    rec.clusterLoc << 30.0, 10.0, 4.0, 3.0,  //
        31.5, 10.0, 6.0, 4.0,               // 1.5 pixels from cluster 0, another slice
        30.5, 10.0, 5.0, 3.0,               // rejected
        10.0, 40.0, 2.0, 5.0;
    rec.clusterEnergy = Eigen::VectorXd::Zero(4);
    rec.clusterSize = (Eigen::VectorXi(4) << 10, 30, 50, 7).finished();
    int alive = 0;
    const markerRecord_t m = MergeKeptClusters(rec, 2.0f, alive);
    EXPECT_EQ(alive, 3);
    ASSERT_EQ(m.num, 2);
    // Alive indices: 0 -> cluster 0, 1 -> cluster 1, 2 -> cluster 3. Sorted by x: 2, 0, 1; (0, 1) join
    // with root 1 (equal ranks), so the roots are 1 and 2 and the merged marker comes first.
    EXPECT_EQ(m.size, (Eigen::VectorXi(2) << 40, 7).finished());
    // Weights are the cluster sizes: x = (300 + 945) / 40 = 31.125, z = (40 + 180) / 40 = 5.5,
    // radius = (30 + 120) / 40 = 3.75.
    EXPECT_NEAR(m.loc(0, 0), (10 * 30.0 + 30 * 31.5) / 40, 1e-12);
    EXPECT_NEAR(m.loc(0, 2), (10 * 4.0 + 30 * 6.0) / 40, 1e-12);  // size-weighted z
    EXPECT_NEAR(m.loc(0, 3), (10 * 3.0 + 30 * 4.0) / 40, 1e-12);
    EXPECT_EQ(m.loc.row(1), Eigen::RowVector4d(10, 40, 2, 5));
    // Exactly 2 pixels apart stays apart.
    rec.clusterLoc(1, 0) = 32.0;
    EXPECT_EQ(MergeKeptClusters(rec, 2.0f, alive).num, 3);
}
