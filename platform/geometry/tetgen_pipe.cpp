/*
 * Moves a mesh to a TetGen helper process and the result back, as raw bytes in the machine's own
 * layout over a descriptor. Each direction is a fixed header with a magic number and counts,
 * followed by blocks whose sizes follow from those counts. The readers check the counts before
 * allocating, read each block in full, require the stream to end there and check the point indices
 * last. A writer and its reader have to change together, since nothing else in the stream
 * describes its layout.
 */
#include "platform/geometry/tetgen_pipe.h"

#include "platform/process/ChildProcess.h"

#include <fmt/format.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <new>
#include <unistd.h>

namespace veltrim::geometry::detail {

namespace {

using process::read_all;

// Sent as its own bytes: six 8-byte fields, 48 bytes without padding. Reordering or resizing a
// field changes the stream for both ends.
struct Header {
    std::uint64_t magic;
    std::int64_t code, points, tets, corners, faces;
};

// M must already have its final size, which sets how many bytes are expected, and must be
// row-major to match the stream.
template <class Matrix>
bool read_block(int fd, Matrix& M, const char* what, std::string& message) {
    const std::size_t bytes = static_cast<std::size_t>(M.size()) * sizeof(typename Matrix::Scalar);
    const long long got = read_all(fd, M.data(), bytes);
    if (got < 0) {
        message = fmt::format("read error on the TetGen pipe while reading the {}", what);
        return false;
    }
    // A short count means that the other end stopped early, for instance because TetGen crashed.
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
    // With an error code no list is sent: zero counts keep the pointers below from being read, and
    // read_tetgen_result accepts an error code only with empty lists.
    if (code != 0)
        nPoints = nTets = nFaces = corners = 0;
    const Header h{kTetgenPipeMagic, code, nPoints, nTets, corners, nFaces};
    using process::send_all;
    // The reader relies on this block order. One tetrahedron with 4 corners, 4 points and 4 faces
    // makes 48 + 96 + 16 + 48 = 208 bytes.
    return send_all(fd, &h, sizeof h) &&
           (nPoints == 0 || send_all(fd, points, static_cast<std::size_t>(nPoints) * 3 * sizeof(double))) &&
           (nTets == 0 || send_all(fd, tets, static_cast<std::size_t>(nTets * corners) * sizeof(int))) &&
           (nFaces == 0 || send_all(fd, faces, static_cast<std::size_t>(nFaces) * 3 * sizeof(int)));
}

bool write_tetgen_input(int fd, const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                        const Eigen::Ref<const Eigen::MatrixXd>& H, const std::string& switches) {
    using process::send_all;
    // read_tetgen_input takes the counts by position, so the order here is part of the format. The
    // text length goes along because the switches are sent without a terminating zero.
    const std::int64_t h[5] = {static_cast<std::int64_t>(kTetgenInputMagic), static_cast<std::int64_t>(V.rows()),
                               static_cast<std::int64_t>(F.rows()), static_cast<std::int64_t>(H.rows()),
                               static_cast<std::int64_t>(switches.size())};
    if (!send_all(fd, h, sizeof h))
        return false;
    // Row by row, whatever the storage order of the caller's matrices.
    const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> v = V.leftCols(std::min<Eigen::Index>(V.cols(), 3));
    const Eigen::Matrix<int, Eigen::Dynamic, 3, Eigen::RowMajor> f = F.leftCols(std::min<Eigen::Index>(F.cols(), 3));
    const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor> hp = H.leftCols(std::min<Eigen::Index>(H.cols(), 3));
    // Stops at the first failed send. The descriptor stays open, so ending the stream, which the
    // reader waits for, is left to the caller.
    return (v.size() == 0 || send_all(fd, v.data(), static_cast<std::size_t>(v.size()) * sizeof(double))) &&
           (f.size() == 0 || send_all(fd, f.data(), static_cast<std::size_t>(f.size()) * sizeof(int))) &&
           (hp.size() == 0 || send_all(fd, hp.data(), static_cast<std::size_t>(hp.size()) * sizeof(double))) &&
           (switches.empty() || send_all(fd, switches.data(), switches.size()));
}

// After a failure the struct may be partly filled, so its contents count only with a true result.
bool read_tetgen_input(int fd, TetgenInput& in, std::string& message, std::int64_t maxPoints) {
    in = TetgenInput{};
    std::int64_t h[5] = {};
    const long long got = read_all(fd, h, sizeof h);
    if (got != static_cast<long long>(sizeof h)) {
        message = got < 0 ? "read error on the TetGen input" : "TetGen input ends inside its header";
        return false;
    }
    if (static_cast<std::uint64_t>(h[0]) != kTetgenInputMagic) {
        message = "TetGen input has a bad header";
        return false;
    }
    const std::int64_t nV = h[1], nF = h[2], nH = h[3], nS = h[4];
    // The counts are bounded before the resizes multiply them by 3 and allocate. INT_MAX / 3 keeps
    // the number of facet and hole values within an int.
    if (nV < 0 || nV > maxPoints || nF < 0 || nF > INT_MAX / 3 || nH < 0 || nH > INT_MAX / 3 || nS < 0 ||
        nS > 4096) {
        message = fmt::format("TetGen input has impossible counts ({} points, {} facets, {} holes, {} switch characters)",
                              nV, nF, nH, nS);
        return false;
    }
    try {
        in.points.resize(static_cast<std::size_t>(nV) * 3);
        in.facets.resize(static_cast<std::size_t>(nF) * 3);
        in.holes.resize(static_cast<std::size_t>(nH) * 3);
        in.switches.resize(static_cast<std::size_t>(nS));
    } catch (const std::bad_alloc&) {
        message = fmt::format("no memory for the TetGen input ({} points, {} facets)", nV, nF);
        return false;
    }
    const auto block = [&](void* p, std::size_t bytes, const char* what) {
        if (bytes == 0)
            return true;
        const long long n = read_all(fd, p, bytes);
        if (n == static_cast<long long>(bytes))
            return true;
        message = fmt::format("TetGen input ends early in its {}", what);
        return false;
    };
    if (!block(in.points.data(), in.points.size() * sizeof(double), "points") ||
        !block(in.facets.data(), in.facets.size() * sizeof(int), "facets") ||
        !block(in.holes.data(), in.holes.size() * sizeof(double), "holes") ||
        !block(in.switches.data(), in.switches.size(), "switches"))
        return false;
    // Only a return of 0, the end of the stream, is accepted, so the writer must have finished its
    // side by now.
    char extra = 0;
    if (read_all(fd, &extra, 1) != 0) {
        message = "TetGen input has bytes after its end";
        return false;
    }
    // These entries become vertex numbers for TetGen. With no points, a single facet is enough to
    // fail.
    for (const int i : in.facets)
        if (i < 0 || i >= nV) {
            message = "TetGen input has a facet index outside its points";
            return false;
        }
    return true;
}

// The return value tells whether the stream was sound, code whether TetGen succeeded. A failed run
// gives true with a nonzero code and empty matrices, so the caller has to look at both.
bool read_tetgen_result(int fd, std::int64_t& code, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF,
                        std::string& message) {
    // Cleared first, so a false return leaves empty matrices and code 0.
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
    // corners may be 0 only when no tetrahedron follows, as in the header write_tetgen_result
    // sends for a failed run.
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
        // An empty list still gets 4 columns, since leftCols(4) below needs them even when corners
        // is 0.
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
    // Checks all corners, even those dropped below, and does so before any output is set.
    if (!indices_in_range(tets, h.points) || !indices_in_range(faces, h.points)) {
        message = "TetGen result uses a point index outside its points";
        return false;
    }
    code = h.code;
    TV = points;
    // Of 10 corners only the first four are kept; the points of the other six stay in TV.
    TT = tets.leftCols(4);
    TF = faces;
    return true;
}

}  // namespace veltrim::geometry::detail
