#pragma once
// Union-find over a parent and a rank vector, and the distance grouping of stage 5: cylinders of
// one slice into clusters, kept clusters into markers. Image coordinates in voxels
// (x = row, y = column, z = slice, r = radius).

#include "detect/clusterRecord_t.h"
#include "detect/markerRecord_t.h"

#include <Eigen/Core>

#include <string>
#include <vector>

namespace veltrim {

// Root of i; every element on the way gets the root as its parent (full path compression).
int query(std::vector<int>& parent, int i);

// Unites the sets of a and b by rank: the root of lower rank goes under the other; on equal ranks
// the root of a goes under the root of b and that root's rank grows by 1, also when a and b already
// share a root.
void join(std::vector<int>& parent, std::vector<int>& rank, int a, int b);

// The pair loop of clustering over points (x, y, z in columns 0..2, any further columns ignored):
// elements in ascending x (stable: equal x keep their index order), each with every later one; a
// pair joins when its squared xy distance lies strictly below thres^2 (the square in single
// precision) and, with sameSlice, its z values are equal. The inner loop stops once the x gap alone
// rules a join out, so the joins and their order are those of the loop over all later pairs.
void JoinNearPoints(const Eigen::MatrixXd& pts, float thres, bool sameSlice, std::vector<int>& parent,
                    std::vector<int>& rank);

// Groups of the union-find: label(k) = c when the root of k is the c-th smallest distinct root.
// Returns the number of groups.
int GroupLabels(std::vector<int>& parent, Eigen::VectorXi& label);

// Clusters of alive cylinders (A x 5: x, y, z, r, energy, candidate order): cylinders of one slice
// closer than thres join; per cluster the mean x, y, z, r and energy and the member count; all kept.
clusterRecord_t ClusterCylinders(const Eigen::MatrixXd& alive, float thres);

// Size of cluster k in unit area: size x gridCellArea / r^2 (r = mean radius), in double. The same
// marker gives the same figure whatever the grid gaps; with gaps of 1 it is size / r^2.
double ClusterSizeInUnitArea(const clusterRecord_t& rec, int k);

// ClusterSizeInUnitArea >= thres for every cluster: rewrites every keep flag.
void ClusterSizeFilter(clusterRecord_t& rec, double thres);

// When clusters exist but the size filter at thres kept none of them: what to change (else empty).
std::string NoClusterKeptAdvice(const clusterRecord_t& rec, double thres);

// Markers of the kept clusters (in cluster order) whose xy distance lies below thres, whatever their
// slices: size = summed cluster sizes, loc = size-weighted mean x, y, z, r. energy is left at 0 for the
// caller. aliveClusters returns the number of kept clusters.
markerRecord_t MergeKeptClusters(const clusterRecord_t& rec, float thres, int& aliveClusters);

// Border test of the kept clusters in index order: the first one whose truncated mean position lies
// within 8 pixels of the x or y border (rows, cols) or within 2 slices of the slice range
// layerBegin..layerEnd. Returns its index, or -1; axis gets 'x', 'y' or 'z'.
int FirstClusterNearBorder(const clusterRecord_t& rec, int rows, int cols, int layerBegin, int layerEnd, char& axis);

}  // namespace veltrim
