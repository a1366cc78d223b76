/*
 * Turns a text OFF file into a vertex matrix and a triangle matrix. The path is screened and the
 * stream measured first; a line reader then feeds tokens to the parser, which works strictly in
 * file order: header, counts, vertices, faces. Problems found in the text are thrown as one
 * private exception type and become a message and a false return in the outer function. The
 * results are built in locals and moved out only after a full parse.
 */
#include "platform/geometry/readOFF.h"

#include "platform/file/InputFile.h"

#include <fmt/format.h>

#include <cerrno>
#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <sstream>
#include <vector>

namespace veltrim::geometry {

namespace {

// Carries the message from any depth of the parser to readOFF, which puts the path in front.
struct ParseError {
    std::string text;
};

class Lines {
public:
    explicit Lines(std::istream& in) : in_(in) {}

    // Next line with content, comments removed, split into whitespace-separated tokens.
    bool next(std::vector<std::string>& tokens) {
        std::string line;
        while (std::getline(in_, line)) {
            // Blank and comment lines count too, so the number in a message matches the file as an
            // editor shows it.
            ++number_;
            if (const auto hash = line.find('#'); hash != std::string::npos)
                line.erase(hash);
            tokens.clear();
            std::istringstream words(line);
            for (std::string w; words >> w;)
                tokens.push_back(w);
            if (!tokens.empty())
                return true;
        }
        // getline stops in the same way at the end of the file and on a read error; only bad()
        // tells them apart.
        if (in_.bad())
            throw ParseError{"read error"};
        return false;
    }
    long number() const { return number_; }

private:
    std::istream& in_;
    long number_ = 0;
};

// Names the last line read, so it suits errors in the current record; truncation is thrown as a
// plain ParseError instead.
[[noreturn]] void fail(const Lines& lines, const std::string& what) {
    throw ParseError{fmt::format("line {}: {}", lines.number(), what)};
}

long long to_integer(const Lines& lines, const std::string& s, const char* what) {
    // strtoll leaves errno alone on success, so an old ERANGE has to be cleared first. The end
    // pointer rejects partly numeric words such as 3.5 or 12abc.
    errno = 0;
    char* end = nullptr;
    const long long v = std::strtoll(s.c_str(), &end, 10);
    if (s.empty() || *end != '\0' || errno == ERANGE)
        fail(lines, fmt::format("{} \"{}\" is not an integer", what, s));
    return v;
}

double to_real(const Lines& lines, const std::string& s) {
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (s.empty() || *end != '\0')
        fail(lines, fmt::format("coordinate \"{}\" is not a number", s));
    // strtod accepts nan and inf and turns 1e999 into infinity, so a parsed number still needs
    // this test.
    if (!std::isfinite(v))
        fail(lines, fmt::format("coordinate \"{}\" is not finite", s));
    return v;
}

void parse(std::istream& in, std::uintmax_t fileSize, Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    Lines lines(in);
    std::vector<std::string> tok;
    if (!lines.next(tok))
        throw ParseError{"empty file, expected \"OFF\""};
    const std::string& head = tok[0];
    if (head != "OFF" && head != "COFF" && head != "NOFF" && head != "CNOFF")
        fail(lines, fmt::format("expected \"OFF\", found \"{}\"", head.substr(0, 40)));
    // The counts may share the header line: "OFF 8 12" leaves 8 and 12 here, while a bare "OFF"
    // leaves nothing and the next line is read.
    std::vector<std::string> counts(tok.begin() + 1, tok.end());
    if (counts.size() >= 1 && counts[0] == "BINARY")
        fail(lines, "binary OFF is not supported");
    if (counts.empty() && !lines.next(counts))
        throw ParseError{"truncated file: no vertex and face counts"};
    if (counts.size() < 2 || counts.size() > 3)
        fail(lines, "expected the counts \"#vertices #faces [#edges]\"");
    const long long nV = to_integer(lines, counts[0], "vertex count");
    const long long nF = to_integer(lines, counts[1], "face count");
    if (counts.size() == 3 && to_integer(lines, counts[2], "edge count") < 0)
        fail(lines, "negative edge count");
    // Must precede the reserves, whose unsigned minimum would take a negative count for a huge
    // one.
    if (nV < 0 || nF < 0)
        fail(lines, "negative vertex or face count");
    if (nV > INT_MAX)
        fail(lines, "too many vertices for int indices");
    // Storage grows with the records actually read, so a count larger than the file allocates nothing.
    std::vector<double> coords;
    // The shortest vertex line, "0 0 0" and a newline, takes 6 bytes, and the + 1 covers a last
    // line without newline. A 60-byte file claiming 2000000000 vertices reserves room for 11.
    coords.reserve(3 * static_cast<std::size_t>(std::min<std::uintmax_t>(nV, fileSize / 6 + 1)));
    for (long long i = 0; i < nV; ++i) {
        if (!lines.next(tok))
            throw ParseError{fmt::format("truncated file: {} of {} vertices read", i, nV)};
        if (tok.size() < 3)
            fail(lines, fmt::format("vertex {} has {} coordinates, expected 3", i, tok.size()));
        for (int c = 0; c < 3; ++c)
            coords.push_back(to_real(lines, tok[c]));
    }
    std::vector<int> tri;
    // The shortest face line, "3 0 0 0" and a newline, takes 8 bytes. Polygons can yield more
    // triangles than reserved; the vector then grows.
    tri.reserve(3 * static_cast<std::size_t>(std::min<std::uintmax_t>(nF, fileSize / 8 + 1)));
    for (long long f = 0; f < nF; ++f) {
        if (!lines.next(tok))
            throw ParseError{fmt::format("truncated file: {} of {} faces read", f, nF)};
        const long long n = to_integer(lines, tok[0], "corner count");
        if (n < 3)
            fail(lines, fmt::format("face {} has {} corners, expected at least 3", f, n));
        // Tested before corner is allocated, so n is bounded by the words on the line.
        if (static_cast<long long>(tok.size()) - 1 < n)
            fail(lines, fmt::format("face {} lists {} of its {} corners", f, tok.size() - 1, n));
        std::vector<int> corner(static_cast<std::size_t>(n));
        for (long long k = 0; k < n; ++k) {
            const long long idx = to_integer(lines, tok[k + 1], "vertex index");
            if (idx < 0 || idx >= nV)
                fail(lines, fmt::format("face {} uses vertex {}, the file has {} vertices", f, idx, nV));
            corner[k] = static_cast<int>(idx);
        }
        // A face of n corners yields n - 2 triangles: corners 5 6 7 8 become (5,6,7) and (5,7,8).
        for (long long k = 1; k + 1 < n; ++k)
            tri.insert(tri.end(), {corner[0], corner[k], corner[k + 1]});
    }
    // The vectors hold one record after the other, so they are viewed as row-major; the assignment
    // copies them into V's own storage order.
    V = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, 3, Eigen::RowMajor>>(
        coords.data(), static_cast<Eigen::Index>(coords.size() / 3), 3);
    F = Eigen::Map<const Eigen::Matrix<int, Eigen::Dynamic, 3, Eigen::RowMajor>>(
        tri.data(), static_cast<Eigen::Index>(tri.size() / 3), 3);
}

}  // namespace

bool readOFF(const std::string& path, Eigen::MatrixXd& V, Eigen::MatrixXi& F, std::string& message) {
    // A pipe or a device would block the open below; only regular files are read.
    if (std::string problem = file::ReadableFileProblem(path); !problem.empty()) {
        message = std::move(problem);
        return false;
    }
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        message = fmt::format("{}: cannot open the file", path);
        return false;
    }
    // The size only bounds the reserves in parse, which needs the stream back at its start.
    in.seekg(0, std::ios::end);
    const std::streamoff size = in.tellg();
    in.seekg(0, std::ios::beg);
    if (size < 0 || !in) {
        message = fmt::format("{}: cannot read the file", path);
        return false;
    }
    try {
        Eigen::MatrixXd v;
        Eigen::MatrixXi f;
        parse(in, static_cast<std::uintmax_t>(size), v, f);
        V = std::move(v);
        F = std::move(f);
        message.clear();
        return true;
    } catch (const ParseError& e) {
        message = fmt::format("{}: {}", path, e.text);
        return false;
    }
}

bool readOFF(const std::string& path, Eigen::MatrixXd& V, Eigen::MatrixXi& F) {
    std::string message;
    return readOFF(path, V, F, message);
}

}  // namespace veltrim::geometry
