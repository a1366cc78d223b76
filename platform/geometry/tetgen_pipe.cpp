#include "platform/geometry/tetgen_pipe.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <new>
#include <unistd.h>

namespace veltrim::geometry::detail {

namespace {

bool write_all(int fd, const void* data, std::size_t bytes) {
    const char* p = static_cast<const char*>(data);
    while (bytes > 0) {
        const ssize_t n = ::write(fd, p, bytes);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        bytes -= static_cast<std::size_t>(n);
    }
    return true;
}

// Bytes read before the end of the stream (fewer than asked only at its end); -1 on a read error.
long long read_all(int fd, void* data, std::size_t bytes) {
    char* p = static_cast<char*>(data);
    std::size_t got = 0;
    while (got < bytes) {
        const ssize_t n = ::read(fd, p + got, bytes - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    return static_cast<long long>(got);
}

struct Header {
    std::uint64_t magic;
    std::int64_t code, points, tets, corners, faces;
};

template <class Matrix>
bool read_block(int fd, Matrix& M, const char* what, std::string& message) {
    const std::size_t bytes = static_cast<std::size_t>(M.size()) * sizeof(typename Matrix::Scalar);
    const long long got = read_all(fd, M.data(), bytes);
    if (got < 0) {
        message = fmt::format("read error on the TetGen pipe while reading the {}", what);
        return false;
    }
    if (static_cast<std::size_t>(got) != bytes) {
        message = fmt::format("TetGen result ends early: {} of {} bytes of the {}", got, bytes, what);
        return false;
    }
    return true;
}

template <class Matrix>
bool indices_in_range(const Matrix& M, std::int64_t n) {
    for (Eigen::Index i = 0; i < M.size(); ++i)
        if (M.data()[i] < 0 || M.data()[i] >= n)
            return false;
    return true;
}

}  // namespace

bool write_tetgen_result(int fd, std::int64_t code, const double* points, std::int64_t nPoints, const int* tets,
                         std::int64_t nTets, std::int64_t corners, const int* faces, std::int64_t nFaces) {
    if (code != 0)
        nPoints = nTets = nFaces = corners = 0;
    const Header h{kTetgenPipeMagic, code, nPoints, nTets, corners, nFaces};
    return write_all(fd, &h, sizeof h) &&
           (nPoints == 0 || write_all(fd, points, static_cast<std::size_t>(nPoints) * 3 * sizeof(double))) &&
           (nTets == 0 || write_all(fd, tets, static_cast<std::size_t>(nTets * corners) * sizeof(int))) &&
           (nFaces == 0 || write_all(fd, faces, static_cast<std::size_t>(nFaces) * 3 * sizeof(int)));
}

bool read_tetgen_result(int fd, std::int64_t& code, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF,
                        std::string& message) {
    TV.resize(0, 3);
    TT.resize(0, 4);
    TF.resize(0, 3);
    code = 0;
    Header h{};
    const long long got = read_all(fd, &h, sizeof h);
    if (got < 0) {
        message = "read error on the TetGen pipe";
        return false;
    }
    if (got != static_cast<long long>(sizeof h)) {
        message = got == 0 ? "TetGen sent no result" : fmt::format("TetGen result ends inside its header ({} bytes)", got);
        return false;
    }
    if (h.magic != kTetgenPipeMagic) {
        message = "TetGen result has a bad header";
        return false;
    }
    // Indices are ints, so no count may pass INT_MAX.
    const bool countsOk = h.points >= 0 && h.points <= INT_MAX && h.tets >= 0 && h.tets <= INT_MAX && h.faces >= 0 &&
                          h.faces <= INT_MAX && (h.corners == 4 || h.corners == 10 || (h.tets == 0 && h.corners == 0));
    if (!countsOk || (h.code != 0 && (h.points != 0 || h.tets != 0 || h.faces != 0))) {
        message = fmt::format("TetGen result has impossible counts ({} points, {} tetrahedra of {} corners, {} faces)",
                              h.points, h.tets, h.corners, h.faces);
        return false;
    }

    using RowsD = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    using RowsI = Eigen::Matrix<int, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>;
    RowsD points;
    RowsI tets, faces;
    try {
        points.resize(h.points, 3);
        tets.resize(h.tets, h.tets > 0 ? h.corners : 4);
        faces.resize(h.faces, 3);
    } catch (const std::bad_alloc&) {
        message = fmt::format("no memory for the TetGen result ({} points, {} tetrahedra)", h.points, h.tets);
        return false;
    }
    if (!read_block(fd, points, "points", message) || !read_block(fd, tets, "tetrahedra", message) ||
        !read_block(fd, faces, "faces", message))
        return false;
    char extra = 0;
    const long long more = read_all(fd, &extra, 1);
    if (more != 0) {
        message = more < 0 ? "read error on the TetGen pipe" : "TetGen result has bytes after its end";
        return false;
    }
    if (!indices_in_range(tets, h.points) || !indices_in_range(faces, h.points)) {
        message = "TetGen result uses a point index outside its points";
        return false;
    }
    code = h.code;
    TV = points;
    TT = tets.leftCols(4);
    TF = faces;
    return true;
}

}  // namespace veltrim::geometry::detail
