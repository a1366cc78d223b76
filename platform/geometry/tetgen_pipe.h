#pragma once
// The stream in which a TetGen child process hands its result to the parent.
//
// Layout (native byte order; parent and child are the same program): a header of six 64-bit
// integers (magic, TetGen's error code, #points, #tetrahedra, corners per tetrahedron, #faces),
// then #points x 3 doubles, #tetrahedra x corners ints and #faces x 3 ints, all row by row. A
// non-zero error code comes with zero counts and no data. The writer only calls write(2) and does
// not allocate, so it can run in a child forked from a threaded program.

#include <Eigen/Core>

#include <cstdint>
#include <string>

namespace veltrim::geometry::detail {

constexpr std::uint64_t kTetgenPipeMagic = 0x5645'4c54'5445'5431ULL;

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
