/*
 * Writes a triangle or tetrahedron mesh with its point and cell fields as a VTK XML unstructured
 * grid. Fields and an optional time are gathered first; writing the mesh checks them against its
 * size, streams the sections in order and then commits the file. Arrays share one routine that
 * emits either text or base64 of the raw memory. Inconsistent input throws before a file is
 * opened, while a failure to open or commit is reported by returning false with the error kept.
 * Success clears the gathered fields, so they have to be added again for the next file; failure
 * leaves them in place.
 */
#include "platform/fem/VTUWriter.h"

#include "platform/file/AtomicFile.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <type_traits>
#include <iomanip>
#include <iostream>
#include <limits>
#include <sstream>
#include <stdexcept>

// Binary arrays are copied from memory without swapping bytes, so the host order must match the
// byte_order attribute in the header.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the VTU writer declares little-endian data");

namespace veltrim::fem {

namespace {

// Streaming base64 encoder: bytes in, text out, padded when finished.
class Base64Stream {
public:
    explicit Base64Stream(std::ostream& out) : out_(out) {}
    // Bytes left over from one call wait in buf_ for the next, so consecutive calls form one
    // continuous base64 run.
    void write(const void* data, size_t n) {
        const auto* p = static_cast<const unsigned char*>(data);
        for (size_t i = 0; i < n; ++i) {
            buf_[len_++] = p[i];
            if (len_ == 3) flush_triple();
        }
    }
    // Must be called after the last write, as nothing else emits a partial triple. The single byte
    // 77 becomes TQ==; two bytes give three letters and one equals sign.
    void finish() {
        if (len_ == 0) return;
        const size_t n = len_;
        // encode reads all three bytes, and the unused ones still hold data of the previous
        // triple.
        for (size_t i = n; i < 3; ++i) buf_[i] = 0;
        char o[4];
        encode(o);
        if (n < 3) o[3] = '=';
        if (n < 2) o[2] = '=';
        out_.write(o, 4);
        len_ = 0;
    }

private:
    void encode(char o[4]) const {
        static const char* t = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
        // Three bytes are cut into four 6-bit indices: 77, 97, 110 give 19, 22, 5, 46, which is
        // TWFu.
        o[0] = t[buf_[0] >> 2];
        o[1] = t[((buf_[0] & 3) << 4) | (buf_[1] >> 4)];
        o[2] = t[((buf_[1] & 15) << 2) | (buf_[2] >> 6)];
        o[3] = t[buf_[2] & 63];
    }
    void flush_triple() {
        char o[4];
        encode(o);
        out_.write(o, 4);
        len_ = 0;
    }
    std::ostream& out_;
    unsigned char buf_[3] = {0, 0, 0};
    size_t len_ = 0;
};

// Names end up inside quoted attributes, so quotes are replaced too. Working character by
// character keeps the ampersands it inserts from being escaped again.
std::string escape(const std::string& s) {
    std::string o;
    for (char c : s) {
        switch (c) {
            case '&': o += "&amp;"; break;
            case '<': o += "&lt;"; break;
            case '>': o += "&gt;"; break;
            case '"': o += "&quot;"; break;
            case '\'': o += "&apos;"; break;
            default: o += c;
        }
    }
    return o;
}

// A components value of 0 omits that attribute and counts each value as a tuple; 6 values with 3
// components make 2 tuples.
template <class T>
void write_array(std::ostream& out, bool binary, const char* type, const std::string& name, int components,
                 const std::vector<T>& v) {
    out << "        <DataArray type=\"" << type << "\"";
    if (!name.empty()) out << " Name=\"" << escape(name) << "\"";
    if (components > 0) out << " NumberOfComponents=\"" << components << "\"";
    out << " NumberOfTuples=\"" << v.size() / size_t(std::max(components, 1)) << "\"";
    out << " format=\"" << (binary ? "binary" : "ascii") << "\">\n";
    if (binary) {
        Base64Stream b(out);
        // The prefix counts raw bytes before encoding, 40 for five doubles, and its width must
        // agree with header_type UInt64. It shares the encoder with the data, so no padding falls
        // between them.
        const std::uint64_t bytes = std::uint64_t(v.size() * sizeof(T));
        b.write(&bytes, sizeof bytes);
        if (!v.empty()) b.write(v.data(), v.size() * sizeof(T));
        b.finish();
        out << "\n";
    } else {
        for (size_t i = 0; i < v.size(); ++i) {
            // Streamed directly, a uint8_t prints as a character: cell type 10 would come out as a
            // line break.
            if constexpr (std::is_same_v<T, std::uint8_t>)
                out << int(v[i]);
            else
                out << v[i];
            out << ((i + 1) % 9 == 0 || i + 1 == v.size() ? "\n" : " ");
        }
    }
    out << "        </DataArray>\n";
}

// Eigen stores columns contiguously by default, whereas the file needs all components of one point
// or cell together.
std::vector<double> row_major(const Eigen::MatrixXd& m) {
    std::vector<double> v(size_t(m.size()));
    for (Eigen::Index i = 0, k = 0; i < m.rows(); ++i)
        for (Eigen::Index j = 0; j < m.cols(); ++j) v[size_t(k++)] = m(i, j);
    return v;
}

}  // namespace

VTUWriter::VTUWriter(bool binary) : binary_(binary) {}

// The row count can only be checked in write_mesh, where the number of points is known.
void VTUWriter::add_field(const std::string& name, const Eigen::MatrixXd& data) {
    if (data.cols() < 1) throw std::invalid_argument("VTUWriter: field \"" + name + "\" has no components");
    pointFields_.emplace_back(name, data);
}

void VTUWriter::add_cell_field(const std::string& name, const Eigen::MatrixXd& data) {
    if (data.cols() < 1) throw std::invalid_argument("VTUWriter: cell field \"" + name + "\" has no components");
    cellFields_.emplace_back(name, data);
}

void VTUWriter::set_time(double t) {
    hasTime_ = true;
    time_ = t;
}

void VTUWriter::clear() {
    pointFields_.clear();
    cellFields_.clear();
    hasTime_ = false;
}

bool VTUWriter::write_mesh(const std::string& path, const Eigen::MatrixXd& points, const Eigen::MatrixXi& cells) {
    if (points.cols() != 3 && points.cols() != 2)
        throw std::invalid_argument("VTUWriter: points must have 2 or 3 columns, got " + std::to_string(points.cols()));
    // Without cells the column count is not checked, so a default-constructed matrix serves for
    // points alone.
    if (cells.rows() > 0 && cells.cols() != 3 && cells.cols() != 4)
        throw std::invalid_argument("VTUWriter: cells must be triangles (3 columns) or tetrahedra (4), got " +
                                    std::to_string(cells.cols()) + " columns");
    // The size test comes first because minCoeff and maxCoeff need a non-empty matrix.
    if (cells.size() > 0 && (cells.minCoeff() < 0 || cells.maxCoeff() >= points.rows()))
        throw std::invalid_argument("VTUWriter: a cell index lies outside the " + std::to_string(points.rows()) + " points");
    for (const auto& [name, data] : pointFields_)
        if (data.rows() != points.rows())
            throw std::invalid_argument("VTUWriter: point field \"" + name + "\" has " + std::to_string(data.rows()) +
                                        " rows for " + std::to_string(points.rows()) + " points");
    for (const auto& [name, data] : cellFields_)
        if (data.rows() != cells.rows())
            throw std::invalid_argument("VTUWriter: cell field \"" + name + "\" has " + std::to_string(data.rows()) +
                                        " rows for " + std::to_string(cells.rows()) + " cells");

    // Written whole under its name or not at all: a temporary renamed onto path at the end.
    file::AtomicFile file(path);
    error_.clear();
    if (!file.ok()) {
        error_ = file.error();
        std::cerr << "VTUWriter: " << error_ << std::endl;
        return false;
    }
    std::ostream& out = file.stream();
    // 17 significant digits let a double written as text be read back exactly.
    out << std::setprecision(std::numeric_limits<double>::max_digits10);
    out << "<?xml version=\"1.0\"?>\n"
        << "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" byte_order=\"LittleEndian\" header_type=\"UInt64\">\n"
        << "  <UnstructuredGrid>\n";
    if (hasTime_) {
        out << "    <FieldData>\n";
        write_array(out, binary_, "Float64", "TimeValue", 0, std::vector<double>{time_});
        out << "    </FieldData>\n";
    }
    out << "    <Piece NumberOfPoints=\"" << points.rows() << "\" NumberOfCells=\"" << cells.rows() << "\">\n";
    out << "      <PointData>\n";
    for (const auto& [name, data] : pointFields_) write_array(out, binary_, "Float64", name, int(data.cols()), row_major(data));
    out << "      </PointData>\n      <CellData>\n";
    for (const auto& [name, data] : cellFields_) write_array(out, binary_, "Float64", name, int(data.cols()), row_major(data));
    out << "      </CellData>\n      <Points>\n";
    // Points are written with three coordinates; planar ones get z = 0, so (1, 2) becomes (1, 2,
    // 0).
    Eigen::MatrixXd P = Eigen::MatrixXd::Zero(points.rows(), 3);
    P.leftCols(points.cols()) = points;
    write_array(out, binary_, "Float64", "", 3, row_major(P));
    out << "      </Points>\n      <Cells>\n";
    const int nc = int(cells.cols());
    std::vector<std::int64_t> conn(size_t(cells.size())), offsets(size_t(cells.rows()));
    std::vector<std::uint8_t> types(size_t(cells.rows()), std::uint8_t(nc == 4 ? 10 : 5));  // VTK_TETRA, VTK_TRIANGLE
    for (Eigen::Index i = 0; i < cells.rows(); ++i) {
        for (int j = 0; j < nc; ++j) conn[size_t(i * nc + j)] = cells(i, j);
        // An offset is the end of its cell in the connectivity, not the start: two tetrahedra give
        // 4 and 8.
        offsets[size_t(i)] = (i + 1) * nc;
    }
    write_array(out, binary_, "Int64", "connectivity", 0, conn);
    write_array(out, binary_, "Int64", "offsets", 0, offsets);
    write_array(out, binary_, "UInt8", "types", 0, types);
    out << "      </Cells>\n    </Piece>\n  </UnstructuredGrid>\n</VTKFile>\n";
    // Returning before clear keeps the fields and the time, so the caller can try again with
    // another path.
    if (!file.commit()) {
        error_ = file.error();
        std::cerr << "VTUWriter: " << error_ << std::endl;
        return false;
    }
    clear();
    return true;
}

}  // namespace veltrim::fem
