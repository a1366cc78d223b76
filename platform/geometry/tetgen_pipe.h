#pragma once
// The streams between tetrahedralize() and its TetGen helper process (veltrim-tetgen).
//
// Input, caller to helper (native byte order; both are built from this tree): a header of five
// 64-bit integers (magic, #points, #facets, #holes, length of the switch string), then #points x 3
// doubles, #facets x 3 ints, #holes x 3 doubles and the switch characters, all row by row.
//
// Result, helper to caller: a header of six 64-bit integers (magic, TetGen's error code,
// #points, #tetrahedra, corners per tetrahedron, #faces), then #points x 3 doubles, #tetrahedra x
// corners ints and #faces x 3 ints, all row by row. A non-zero error code comes with zero counts
// and no data.

#include <Eigen/Core>

#include <climits>
#include <cstdint>
#include <string>
#include <vector>

namespace veltrim::geometry::detail {

constexpr std::uint64_t kTetgenPipeMagic = 0x5645'4c54'5445'5431ULL;
constexpr std::uint64_t kTetgenInputMagic = 0x5645'4c54'5445'4931ULL;

// What the helper meshes: points #V x 3, facets #F x 3 (indices into the points), holes #H x 3,
// each row by row, and TetGen's switch string.
struct TetgenInput {
    std::vector<double> points;
    std::vector<int> facets;
    std::vector<double> holes;
    std::string switches;
};

// Writes the input stream to fd; false when a write fails or the peer has gone (no SIGPIPE).
bool write_tetgen_input(int fd, const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                        const Eigen::Ref<const Eigen::MatrixXd>& H, const std::string& switches);

// Reads one input stream up to its end; false with a message for a short, oversized or
// inconsistent stream (bad magic, counts out of range, a facet index outside the points, bytes
// after the end). Counts are bounded by maxPoints (and the facets and holes by INT_MAX / 3).
bool read_tetgen_input(int fd, TetgenInput& in, std::string& message, std::int64_t maxPoints = INT_MAX / 3);

// Writes the whole stream to fd; false when a write fails (EINTR is retried).
bool write_tetgen_result(int fd, std::int64_t code, const double* points, std::int64_t nPoints, const int* tets,
                         std::int64_t nTets, std::int64_t corners, const int* faces, std::int64_t nFaces);

// Reads one stream from fd up to its end. Returns true for a complete, consistent stream: then
// code is TetGen's error code and, when it is 0, TV (#points x 3), TT (#tetrahedra x 4, the first
// four corners) and TF (#faces x 3) hold the mesh, every index checked against #points. Returns
// false with a message for a short, oversized or inconsistent stream (counts out of range, bad
// magic, an index outside the points, bytes after the end); the outputs are then empty.
bool read_tetgen_result(int fd, std::int64_t& code, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF,
                        std::string& message);

}  // namespace veltrim::geometry::detail
