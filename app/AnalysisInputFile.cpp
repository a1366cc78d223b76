/*
 * Loads a stored analysis input and refuses values the analysis cannot run with. ReadAnalysisInput
 * opens the HDF5 file in the calling process; ReadAnalysisInputInHelper lets a child process do
 * the reading and takes the result from a socket. The two Write...Stream functions produce the
 * stream that ReadAnalysisInputStream consumes, so order and layout must change on both sides
 * together. Either way of loading ends in the same checks, where the counts come first because
 * they bound the matrices.
 */
#include "app/AnalysisInputFile.h"

#include "platform/h5/H5File.h"
#include "platform/process/ChildProcess.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <new>
#include <stdexcept>
#include <sys/wait.h>
#include <utility>

#ifndef VELTRIM_ANALYSIS_READER
// Stands in when the build does not define the macro; handed to process::HelperPath below.
#define VELTRIM_ANALYSIS_READER "veltrim-read-analysis"
#endif

namespace veltrim {

namespace {

// fmt prints the shortest text that reads back as the same double, so 1e-09 stays visible where
// std::to_string would give 0.000000.
std::string Shown(double v) { return fmt::format("{}", v); }

// Stored parameters the analysis cannot run with are refused with the reason.
void CheckParameters(const AnalysisInputScalars& in) {
    const std::pair<const char*, double> finite[] = {
        {"E", in.E},
        {"nu", in.nu},
        {"max_tet_vol", in.max_tet_vol},
        {"vismesh_rel_area", in.vismesh_rel_area},
        {"resolutionX", in.resolutionX},
        {"resolutionY", in.resolutionY},
        {"resolutionZ", in.resolutionZ},
    };
    // Runs before the range checks because an infinite E or max_tet_vol would pass a plain
    // "greater than zero" test. The resolutions need only be finite: zero or negative ones select
    // voxel units.
    for (const auto& [name, v] : finite)
        if (!std::isfinite(v)) throw h5::Error(fmt::format("\"{}\" is {}: not a finite number", name, Shown(v)));
    if (!(in.E > 0.0)) throw h5::Error("\"E\" is " + Shown(in.E) + ": Young's modulus must be positive");
    if (!(in.nu > -1.0 && in.nu < 0.5))
        throw h5::Error("\"nu\" is " + Shown(in.nu) + ": Poisson's ratio must lie between -1 and 0.5 (both excluded)");
    if (!(in.max_tet_vol > 0.0))
        throw h5::Error("\"max_tet_vol\" is " + Shown(in.max_tet_vol) + ": the tetrahedron volume must be positive");
    if (in.discr_order < 1 || in.discr_order > 2)
        throw h5::Error("\"discr_order\" is " + std::to_string(in.discr_order) + ": the order must be 1 or 2");
    if (in.n_refs < 0)
        throw h5::Error("\"n_refs\" is " + std::to_string(in.n_refs) + ": the refinement count cannot be negative");
}

// frames x Nverts, checked.
long long CheckCounts(const AnalysisInput& in) {
    if (in.frames < 1) throw h5::Error("\"frames\" is " + std::to_string(in.frames) + ": the file stores no frame");
    if (in.Nverts < 1) throw h5::Error("\"Nverts\" is " + std::to_string(in.Nverts) + ": the file stores no marker");
    // Multiplied in 64 bits so that the overflow can be seen: 50000 frames x 50000 markers give
    // 2500000000, above the int limit of 2147483647.
    const long long rows = static_cast<long long>(in.frames) * in.Nverts;
    if (rows > std::numeric_limits<int>::max())
        throw h5::Error("\"frames\" x \"Nverts\" overflows (" + std::to_string(rows) + ")");
    return rows;
}

// The row count must match exactly, while columns beyond the third are tolerated and not examined.
void CheckV(const AnalysisInput& in, long long rows) {
    if (in.V.rows() != rows)
        throw h5::Error("\"V\" has " + std::to_string(in.V.rows()) + " rows, expected frames x Nverts = " +
                        std::to_string(rows));
    if (in.V.cols() < 3) throw h5::Error("\"V\" has fewer than 3 columns");
    if (!in.V.leftCols(3).allFinite()) throw h5::Error("\"V\" holds a position that is not a finite number");
}

void CheckF(const AnalysisInput& in) {
    if (in.F.rows() > kRowsPerMarker * in.Nverts) throw h5::Error("\"F\" has more rows than the markers allow");
    if (in.F.rows() > 0 && in.F.cols() != 3) throw h5::Error("\"F\" does not have 3 columns");
    // The size test comes first because minCoeff and maxCoeff need at least one coefficient. With
    // Nverts = 100 the indices 0..99 pass.
    if (in.F.size() > 0 && (in.F.minCoeff() < 0 || in.F.maxCoeff() >= in.Nverts))
        throw h5::Error("\"F\" refers to markers outside 0.." + std::to_string(in.Nverts - 1));
}

// An empty map passes with any column count; a filled one needs marker index, pattern row and
// pattern column.
void CheckMap(const AnalysisInput& in) {
    if (in.rcMap.rows() > kRowsPerMarker * in.Nverts)
        throw h5::Error("\"markerRCMap_mat\" has more rows than the markers allow");
    if (in.rcMap.rows() > 0 && in.rcMap.cols() < 3) throw h5::Error("\"markerRCMap_mat\" has fewer than 3 columns");
}

}  // namespace

void CheckAnalysisParameters(const AnalysisInputScalars& s) { CheckParameters(s); }

// CheckCounts runs before CheckV as its argument, so V, F and the map are measured only against
// counts already known to be positive.
void CheckAnalysisInput(const AnalysisInput& in) {
    CheckParameters(in);
    CheckV(in, CheckCounts(in));
    CheckF(in);
    CheckMap(in);
}

AnalysisInput ReadAnalysisInput(const std::string& path) {
    h5::File file(path, h5::File::ReadOnly);
    AnalysisInput in;
    in.E = h5::load<double>(file, "E");
    in.nu = h5::load<double>(file, "nu");
    in.max_tet_vol = h5::load<double>(file, "max_tet_vol");
    in.discr_order = h5::load<int>(file, "discr_order");
    in.is_linear = h5::load<bool>(file, "is_linear");
    in.n_refs = h5::load<int>(file, "n_refs");
    in.vismesh_rel_area = h5::load<double>(file, "vismesh_rel_area");
    in.upsample = h5::load<int>(file, "upsample");
    in.imgRows = h5::load<int>(file, "imgRows");
    in.imgCols = h5::load<int>(file, "imgCols");
    in.layerPerImg = h5::load<int>(file, "layerPerImg");
    in.resolutionX = h5::load<double>(file, "resolutionX");
    in.resolutionY = h5::load<double>(file, "resolutionY");
    in.resolutionZ = h5::load<double>(file, "resolutionZ");
    // Checked before the matrices are loaded, so a bad parameter is reported without reading the
    // bulk of the file.
    CheckParameters(in);
    in.frames = h5::load<int>(file, "frames");
    in.Nverts = h5::load<int>(file, "Nverts");

    // The counts bound every matrix before it is read.
    const long long rows = CheckCounts(in);
    in.V = h5::load_doubles(file, "V", rows, kMaxColumns);
    CheckV(in, rows);
    const long long maxRows = kRowsPerMarker * in.Nverts;
    in.F = h5::load_ints(file, "F", maxRows, kMaxColumns);
    CheckF(in);
    in.rcMap = h5::load_ints(file, "markerRCMap_mat", maxRows, kMaxColumns);
    CheckMap(in);
    return in;
}

// ---- The helper's stream ----

namespace {

// Opens both kinds of answer; the receiver rejects a stream that starts with anything else.
constexpr std::uint64_t kMagic = 0x5645'4c54'4135'4831ULL;
// In bytes, 65536. The sender cuts a reason to this length and the receiver refuses a longer one.
constexpr std::int64_t kMaxReason = 1 << 16;

// The fixed part, in one block.
struct Scalars {
    // Sent as raw memory, so both programs must agree on field order, sizes and padding. Seven
    // doubles and nine 32-bit integers take 56 + 36 = 92 bytes, padded to 96 where doubles align
    // to 8.
    double E, nu, max_tet_vol, vismesh_rel_area, resolutionX, resolutionY, resolutionZ;
    std::int32_t discr_order, is_linear, n_refs, upsample, imgRows, imgCols, layerPerImg, frames, Nverts;
};

// Sends the shape as two 64-bit numbers, then the coefficients in the matrix's own storage order.
// An empty matrix is its 16-byte shape alone.
template <class Matrix>
bool SendMatrix(int fd, const Matrix& m) {
    const std::int64_t dims[2] = {static_cast<std::int64_t>(m.rows()), static_cast<std::int64_t>(m.cols())};
    return process::send_all(fd, dims, sizeof dims) &&
           (m.size() == 0 ||
            process::send_all(fd, m.data(), static_cast<std::size_t>(m.size()) * sizeof(typename Matrix::Scalar)));
}

// Counterpart of SendMatrix. The shape is tested before the resize, so a damaged header cannot
// request an arbitrary amount of memory.
template <class Matrix>
bool ReceiveMatrix(int fd, Matrix& m, long long maxRows, const char* name, std::string& message) {
    std::int64_t dims[2] = {-1, -1};
    if (process::read_all(fd, dims, sizeof dims) != static_cast<long long>(sizeof dims)) {
        message = fmt::format("the reader's answer ends before \"{}\"", name);
        return false;
    }
    if (dims[0] < 0 || dims[0] > maxRows || dims[1] < 0 || dims[1] > kMaxColumns) {
        message = fmt::format("the reader's answer gives \"{}\" an impossible shape ({} x {})", name, dims[0], dims[1]);
        return false;
    }
    // A shape within the bounds can still be too large for this machine; that becomes a message
    // like the other failures here.
    try {
        m.resize(dims[0], dims[1]);
    } catch (const std::bad_alloc&) {
        message = fmt::format("not enough memory for \"{}\" ({} x {} values)", name, dims[0], dims[1]);
        return false;
    }
    const std::size_t bytes = static_cast<std::size_t>(m.size()) * sizeof(typename Matrix::Scalar);
    if (bytes > 0 && process::read_all(fd, m.data(), bytes) != static_cast<long long>(bytes)) {
        message = fmt::format("the reader's answer ends inside \"{}\"", name);
        return false;
    }
    return true;
}

}  // namespace

bool WriteAnalysisInputStream(int fd, const AnalysisInput& in) {
    // The second word tells the answers apart: 0 for an input, 1 for a reason.
    const std::uint64_t head[2] = {kMagic, 0};
    const Scalars s{in.E,           in.nu,         in.max_tet_vol, in.vismesh_rel_area, in.resolutionX,
                    in.resolutionY, in.resolutionZ, in.discr_order, in.is_linear ? 1 : 0, in.n_refs,
                    in.upsample,    in.imgRows,    in.imgCols,     in.layerPerImg,      in.frames,
                    in.Nverts};
    // The chain stops at the first failed send. V, F and rcMap go in the order in which the
    // receiver asks for them.
    return process::send_all(fd, head, sizeof head) && process::send_all(fd, &s, sizeof s) && SendMatrix(fd, in.V) &&
           SendMatrix(fd, in.F) && SendMatrix(fd, in.rcMap);
}

bool WriteAnalysisErrorStream(int fd, const std::string& reason) {
    const std::string text = reason.substr(0, static_cast<std::size_t>(kMaxReason));
    const std::uint64_t head[3] = {kMagic, 1, text.size()};
    return process::send_all(fd, head, sizeof head) && process::send_all(fd, text.data(), text.size());
}

// Returns false both for a broken stream and for a properly received reason, with the text in
// message either way; the caller needs the child's exit status to tell them apart.
bool ReadAnalysisInputStream(int fd, AnalysisInput& in, std::string& message) {
    std::uint64_t head[2] = {0, 0};
    const long long got = process::read_all(fd, head, sizeof head);
    if (got != static_cast<long long>(sizeof head) || head[0] != kMagic || head[1] > 1) {
        message = got == 0 ? "the reader gave no answer" : "the reader's answer is not readable";
        return false;
    }
    if (head[1] == 1) {
        std::uint64_t length = 0;
        if (process::read_all(fd, &length, sizeof length) != static_cast<long long>(sizeof length) ||
            length > static_cast<std::uint64_t>(kMaxReason)) {
            message = "the reader failed without a readable reason";
            return false;
        }
        message.assign(static_cast<std::size_t>(length), '\0');
        if (length > 0 && process::read_all(fd, message.data(), message.size()) != static_cast<long long>(length))
            message = "the reader failed without a readable reason";
        return false;
    }
    Scalars s{};
    if (process::read_all(fd, &s, sizeof s) != static_cast<long long>(sizeof s)) {
        message = "the reader's answer ends inside its values";
        return false;
    }
    in = AnalysisInput{};
    in.E = s.E;
    in.nu = s.nu;
    in.max_tet_vol = s.max_tet_vol;
    in.vismesh_rel_area = s.vismesh_rel_area;
    in.resolutionX = s.resolutionX;
    in.resolutionY = s.resolutionY;
    in.resolutionZ = s.resolutionZ;
    in.discr_order = s.discr_order;
    in.is_linear = s.is_linear != 0;
    in.n_refs = s.n_refs;
    in.upsample = s.upsample;
    in.imgRows = s.imgRows;
    in.imgCols = s.imgCols;
    in.layerPerImg = s.layerPerImg;
    in.frames = s.frames;
    in.Nverts = s.Nverts;
    long long rows = 0;
    try {
        // Only the counts are checked here, since they limit the matrices that follow; the
        // remaining checks are left to the caller.
        rows = CheckCounts(in);
    } catch (const std::exception& e) {
        message = e.what();
        return false;
    }
    const long long maxRows = kRowsPerMarker * in.Nverts;
    // For V the count is only an upper limit at this point. A V with fewer rows gets through and
    // is refused later by CheckV.
    if (!ReceiveMatrix(fd, in.V, rows, "V", message) || !ReceiveMatrix(fd, in.F, maxRows, "F", message) ||
        !ReceiveMatrix(fd, in.rcMap, maxRows, "markerRCMap_mat", message))
        return false;
    // Expects the end of the stream, so the call returns only once the sender has closed its side
    // or sent a further byte.
    char extra = 0;
    if (process::read_all(fd, &extra, 1) != 0) {
        message = "the reader's answer has bytes after its end";
        return false;
    }
    return true;
}

// Reading in a child process keeps a crash inside the HDF5 library from ending this program. An
// empty helper selects the default reader, and every failure leaves as an exception.
AnalysisInput ReadAnalysisInputInHelper(const std::string& path, const std::string& helper) {
    process::ChildProcess child;
    std::string message;
    const std::string program =
        helper.empty() ? process::HelperPath("veltrim-read-analysis", VELTRIM_ANALYSIS_READER) : helper;
    if (!child.start(program, {path}, message))
        throw std::runtime_error(message);
    child.finishSending();
    AnalysisInput in;
    std::string streamMessage;
    // A failure is not thrown yet: the child must be waited for first, and its exit status decides
    // which message is the right one.
    const bool received = ReadAnalysisInputStream(child.fd(), in, streamMessage);
    // Closed before the wait. After an answer refused midway the child may still be sending, and
    // could block on a full socket while this side waits for its exit.
    child.closeSocket();
    int status = 0;
    if (!child.wait(status, message)) throw std::runtime_error(message);
    // Tested before the stream result, because a crash also cuts the stream short and would
    // otherwise be reported as an incomplete answer.
    if (process::Crashed(status))
        throw std::runtime_error("reading the file " + process::DescribeStatus(status) +
                                 " (the HDF5 library could not cope with the damaged file)");
    // Status 1: the reader sent its reason.
    const bool reasonSent = WIFEXITED(status) && WEXITSTATUS(status) == 1;
    if (!received)
        throw std::runtime_error(reasonSent ? streamMessage
                                            : "the file reader " + process::DescribeStatus(status) + " (" +
                                                  streamMessage + ")");
    // Even a complete answer is dropped when the child did not exit with 0.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("the file reader " + process::DescribeStatus(status));
    // Repeats the full checks on this side, as the stream reader looked only at counts and shape
    // limits, not at parameters, positions or face indices.
    CheckAnalysisInput(in);
    return in;
}

}  // namespace veltrim
