/*
 * Groups points by xy distance in two rounds: cylinders of one slice become clusters, then the
 * clusters still flagged as kept become markers across slices. Both rounds let JoinNearPoints fill
 * a union-find and GroupLabels turn its roots into consecutive labels, which index the accumulated
 * sums. ClusterSizeFilter only rewrites the keep flags that the merge, the border test and the
 * advice read, so it takes effect only when it runs before them. Group numbers depend on which
 * element ends up as root, and hence on the join order.
 */
#include "detect/Cluster.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>

namespace veltrim {

int query(std::vector<int>& parent, int i) {
    int root = i;
    while (parent[static_cast<std::size_t>(root)] != root) root = parent[static_cast<std::size_t>(root)];
    // The second walk ends at the first element that already points at the root, which may be the
    // root itself. With parent {1, 2, 2}, query(0) finds root 2, sets parent[0] to 2 and stops at
    // element 1.
    while (parent[static_cast<std::size_t>(i)] != root) {
        const int next = parent[static_cast<std::size_t>(i)];
        parent[static_cast<std::size_t>(i)] = root;
        i = next;
    }
    return root;
}

void join(std::vector<int>& parent, std::vector<int>& rank, int a, int b) {
    const std::size_t ra = static_cast<std::size_t>(query(parent, a));
    const std::size_t rb = static_cast<std::size_t>(query(parent, b));
    if (rank[ra] < rank[rb]) {
        parent[ra] = static_cast<int>(rb);
    } else if (rank[ra] > rank[rb]) {
        parent[rb] = static_cast<int>(ra);
    } else {
        parent[ra] = static_cast<int>(rb);
        rank[rb] += 1;
    }
}

void JoinNearPoints(const Eigen::MatrixXd& pts, float thres, bool sameSlice, std::vector<int>& parent,
                    std::vector<int>& rank) {
    const int n = static_cast<int>(pts.rows());
    parent.resize(static_cast<std::size_t>(n));
    std::iota(parent.begin(), parent.end(), 0);
    rank.assign(static_cast<std::size_t>(n), 0);

    // Ascending x; a NaN x sorts last (it never joins anything).
    std::vector<int> order(static_cast<std::size_t>(n));
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](int i, int j) {
        const double xi = pts(i, 0), xj = pts(j, 0);
        // A plain comparison with NaN is false both ways, which would make NaN equivalent to every
        // number and break the strict weak ordering that std::stable_sort requires.
        if (std::isnan(xi)) return false;
        if (std::isnan(xj)) return true;
        return xi < xj;
    });

    const double thresD = thres;
    // Squared in float and widened to double only in the comparisons, so pairs very close to the
    // threshold are decided by the rounded square.
    const float thres2 = thres * thres;
    for (int p = 0; p < n; ++p) {
        const int a = order[static_cast<std::size_t>(p)];
        const double xa = pts(a, 0), ya = pts(a, 1), za = pts(a, 2);
        for (int q = p + 1; q < n; ++q) {
            const int b = order[static_cast<std::size_t>(q)];
            const double dx = xa - pts(b, 0);
            // x ascends, so dx^2 only grows from here, and the squared distance is never below it.
            if (dx * dx >= thres2) break;
            // In this order dx is never positive, so the test passes over pairs only when thres is
            // negative.
            if (dx > thresD) continue;
            if (sameSlice && !(za == pts(b, 2))) continue;
            const double dy = ya - pts(b, 1);
            if (dx * dx + dy * dy < thres2) join(parent, rank, a, b);
        }
    }
}

int GroupLabels(std::vector<int>& parent, Eigen::VectorXi& label) {
    const int n = static_cast<int>(parent.size());
    std::vector<int> rootLabel(static_cast<std::size_t>(n), -1);
    // Roots are numbered before any member looks up its label, because a root can have a higher
    // index than its members. With parent {2, 1, 2}, root 1 gets label 0 and root 2 gets label 1,
    // so the labels are 1, 0, 1.
    int groups = 0;
    for (int k = 0; k < n; ++k)
        if (parent[static_cast<std::size_t>(k)] == k) rootLabel[static_cast<std::size_t>(k)] = groups++;
    label.resize(n);
    for (int k = 0; k < n; ++k) label(k) = rootLabel[static_cast<std::size_t>(query(parent, k))];
    return groups;
}

clusterRecord_t ClusterCylinders(const Eigen::MatrixXd& alive, float thres) {
    std::vector<int> parent, rank;
    JoinNearPoints(alive, thres, true, parent, rank);
    Eigen::VectorXi label;
    const int groups = GroupLabels(parent, label);

    clusterRecord_t rec;
    rec.numCluster = groups;
    rec.clusterKeep = Eigen::Matrix<bool, -1, 1>::Constant(groups, true);
    rec.clusterLoc = Eigen::Matrix<double, -1, 4>::Zero(groups, 4);
    rec.clusterEnergy = Eigen::VectorXd::Zero(groups);
    rec.clusterSize = Eigen::VectorXi::Zero(groups);
    for (Eigen::Index k = 0; k < alive.rows(); ++k) {
        const int c = label(k);
        rec.clusterLoc.row(c) += alive.block<1, 4>(k, 0);
        rec.clusterEnergy(c) += alive(k, 4);
        rec.clusterSize(c) += 1;
    }
    // Every group contains at least its root, so no size is zero here.
    for (int c = 0; c < groups; ++c) {
        const double n = rec.clusterSize(c);
        rec.clusterLoc.row(c) /= n;
        rec.clusterEnergy(c) /= n;
    }
    return rec;
}

double ClusterSizeInUnitArea(const clusterRecord_t& rec, int k) {
    // 18 members at cell area 1 and mean radius 3 give 18 / 9 = 2; a grid with four times the
    // starts, 72 members at cell area 0.25, gives 2 as well. ClusterCylinders does not set
    // gridCellArea, so it must hold its value before the filter runs.
    const double r = rec.clusterLoc(k, 3);
    return static_cast<double>(rec.clusterSize(k)) * rec.gridCellArea / (r * r);
}

void ClusterSizeFilter(clusterRecord_t& rec, double thres) {
    for (int k = 0; k < rec.numCluster; ++k) rec.clusterKeep(k) = ClusterSizeInUnitArea(rec, k) >= thres;
}

markerRecord_t MergeKeptClusters(const clusterRecord_t& rec, float thres, int& aliveClusters) {
    std::vector<int> kept;
    for (int k = 0; k < rec.numCluster; ++k)
        if (rec.clusterKeep(k)) kept.push_back(k);
    aliveClusters = static_cast<int>(kept.size());

    // From here on points are numbered by their position in kept, which translates back to cluster
    // indices when the sums are formed. If nothing is kept, the result has zero markers.
    Eigen::MatrixXd pts(aliveClusters, 3);
    for (int i = 0; i < aliveClusters; ++i) pts.row(i) = rec.clusterLoc.block<1, 3>(kept[static_cast<std::size_t>(i)], 0);
    std::vector<int> parent, rank;
    JoinNearPoints(pts, thres, false, parent, rank);
    Eigen::VectorXi label;
    const int markers = GroupLabels(parent, label);

    markerRecord_t m;
    m.num = markers;
    m.loc = Eigen::MatrixXd::Zero(markers, 4);
    m.energy = Eigen::VectorXd::Zero(markers);
    m.size = Eigen::VectorXi::Zero(markers);
    for (int i = 0; i < aliveClusters; ++i) {
        const int k = kept[static_cast<std::size_t>(i)];
        const int c = label(i);
        m.size(c) += rec.clusterSize(k);
        // Weighting by size lets large clusters dominate: sizes 10 and 30 at x = 4 and x = 8 give
        // (40 + 240) / 40 = 7.
        m.loc.row(c) += static_cast<double>(rec.clusterSize(k)) * rec.clusterLoc.row(k);
    }
    for (int c = 0; c < markers; ++c) m.loc.row(c) /= static_cast<double>(m.size(c));
    return m;
}

int FirstClusterNearBorder(const clusterRecord_t& rec, int rows, int cols, int layerBegin, int layerEnd, char& axis) {
    for (int k = 0; k < rec.numCluster; ++k) {
        if (!rec.clusterKeep(k)) continue;
        const double xi = std::trunc(rec.clusterLoc(k, 0));
        const double yi = std::trunc(rec.clusterLoc(k, 1));
        const double zi = std::trunc(rec.clusterLoc(k, 2));
        // Truncation comes first, so 7.9 counts as 7 and is too close. With rows = 100 the
        // truncated positions 8 to 92 pass. When a cluster is near several borders, x is reported
        // before y and y before z.
        if (xi < 8 || rows - xi < 8) {
            axis = 'x';
            return k;
        }
        if (yi < 8 || cols - yi < 8) {
            axis = 'y';
            return k;
        }
        if (zi - layerBegin < 2 || layerEnd - zi < 2) {
            axis = 'z';
            return k;
        }
    }
    // axis is left untouched in this case.
    return -1;
}

std::string NoClusterKeptAdvice(const clusterRecord_t& rec, double thres) {
    if (rec.numCluster == 0 || rec.clusterKeep.size() != rec.numCluster || rec.clusterKeep.any()) return {};
    double largest = 0.0;
    for (int k = 0; k < rec.numCluster; ++k) largest = std::max(largest, ClusterSizeInUnitArea(rec, k));
    // Large markers get few grid starts: the membrane test of the grid search needs its samples at
    // 1.2 r outside the marker, so only the largest grid radii start on them.
    return fmt::format("Cluster filter: none of the {} clusters reaches the cluster size {:.3f} (the largest has {:.3f}). "
                       "Lower the cluster size; for markers of more than about 4.5 pixels radius raise \"Radius max\" "
                       "of stage 3 to about 1.5 times their radius, and the radius filter of stage 5 above it.",
                       rec.numCluster, thres, largest);
}

}  // namespace veltrim
