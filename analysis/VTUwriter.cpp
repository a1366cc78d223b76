/*
 * Collects named point and cell arrays and writes them with one mesh as a single XML file whose
 * numbers are inline base64. The add functions turn a matrix with one row per point or cell into a
 * node through MakeNode; write_tet_mesh then emits points, point data, cell data and cells in that
 * order, passing every array through WriteBlock and one encoder. Fields must be added before the
 * write, which empties both lists whether it succeeds or fails.
 */
#include "analysis/VTUwriter.h"

#include "analysis/base64Layer.h"
#include "app/Logger.h"
#include "platform/file/AtomicFile.h"

#include <cmath>
#include <cstdint>

namespace veltrim {

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the VTU blocks are written in the machine's byte order");

// One data array of a file: the values transposed, so that the components of one point (or cell)
// are adjacent in memory and the points follow each other.
template <typename T>
class VTKDataNode {
public:
    std::string name;
    bool binary = true;
    std::string value_type = "Float64";
    // Holds components x points, the transpose of what the caller passed; Eigen stores columns
    // contiguously by default, so data.data() can be written out as it lies.
    Eigen::Matrix<T, Eigen::Dynamic, Eigen::Dynamic> data;
    int components = 1;
};

namespace {

Eigen::MatrixXd WithoutTinyValues(const Eigen::MatrixXd& values) {
    Eigen::MatrixXd copy = values;
    for (Eigen::Index i = 0; i < copy.size(); ++i)
        if (std::abs(copy.data()[i]) < 1e-16) copy.data()[i] = 0.0;  // NaN compares false and stays
    return copy;
}

// Two points (1,2,3) and (4,5,6) come in as a 2 x 3 matrix and are stored as 3 x 2, so memory
// reads 1 2 3 4 5 6; components is the column count of the untransposed matrix.
VTKDataNode<double> MakeNode(const std::string& name, bool binary, const Eigen::MatrixXd& values) {
    VTKDataNode<double> node;
    node.name = name;
    node.binary = binary;
    node.value_type = "Float64";
    node.data = values.transpose();
    node.components = static_cast<int>(values.cols());
    return node;
}

// One base64 line: the 8-byte count of data bytes, then the bytes, as one run.
void WriteBlock(std::ostream& os, base64Layer& enc, const void* data, std::uint64_t bytes) {
    // The count and the data must share one run, so there is no close between the two writes.
    // Eight header bytes make two triples and leave two bytes pending, which the first data byte
    // completes. With no data the header still goes out, as twelve characters.
    enc.write(reinterpret_cast<const char*>(&bytes), sizeof bytes);
    enc.write(static_cast<const char*>(data), static_cast<std::int64_t>(bytes));
    // Ends the run here so that the padding precedes the newline and the closing tag, and the
    // encoder starts the next array with nothing pending.
    enc.close();
    os << '\n';
}

void WriteArrays(std::ostream& os, base64Layer& enc, const std::vector<VTKDataNode<double>>& nodes) {
    for (const VTKDataNode<double>& node : nodes) {
        os << "<DataArray type=\"" << node.value_type << "\" Name=\"" << node.name << "\" NumberOfComponents=\""
           << node.components << "\" format=\"binary\">\n";
        WriteBlock(os, enc, node.data.data(), sizeof(double) * static_cast<std::uint64_t>(node.data.size()));
        os << "</DataArray>\n";
    }
}

// "<Tag Scalars="S" Vectors="W" >" with the attributes whose names are set.
void WriteDataOpening(std::ostream& os, const char* tag, const std::string& scalars, const std::string& vectors) {
    os << '<' << tag << ' ';
    if (!scalars.empty()) os << "Scalars=\"" << scalars << "\" ";
    if (!vectors.empty()) os << "Vectors=\"" << vectors << "\" ";
    os << ">\n";
}

}  // namespace

VTUWriter::VTUWriter(bool b) : binary(b) {}

// Defined here because the header only forward-declares VTKDataNode, and destroying the field
// vectors needs the complete type.
VTUWriter::~VTUWriter() = default;

void VTUWriter::add_field(const std::string& name, const Eigen::MatrixXd& values) {
    const Eigen::MatrixXd copy = WithoutTinyValues(values);
    if (copy.cols() == 1)
        add_scalar_field(name, copy);
    else
        add_vector_field(name, copy);
}

void VTUWriter::add_scalar_field(const std::string& name, const Eigen::MatrixXd& values) {
    point_fields.push_back(MakeNode(name, binary, values));
    point_fields.back().components = 1;
    scalars_name = name;
}

void VTUWriter::add_vector_field(const std::string& name, const Eigen::MatrixXd& values) {
    point_fields.push_back(MakeNode(name, binary, values));
    vectors_name = name;
}

void VTUWriter::add_cell_field(const std::string& name, const Eigen::MatrixXd& values) {
    cell_fields.push_back(MakeNode(name, binary, WithoutTinyValues(values)));
}

void VTUWriter::clear() {
    point_fields.clear();
    cell_fields.clear();
}

bool VTUWriter::write_tet_mesh(const std::string& path, const Eigen::MatrixXd& V, const Eigen::MatrixXi& F) {
    // Written whole under its name or not at all: a temporary renamed onto path at the end.
    file::AtomicFile out(path);
    error_.clear();
    if (!out.ok()) {
        error_ = out.error();
        clear();
        return false;
    }
    std::ostream& os = out.stream();
    const Eigen::Index P = V.rows(), C = F.rows();
    const int k = static_cast<int>(F.cols());
    base64Layer enc(os);

    os << "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" header_type=\"UInt64\">\n";
    os << "<UnstructuredGrid>\n";
    os << "<Piece NumberOfPoints=\"" << P << "\" NumberOfCells=\"" << C << "\">\n";

    // Points: x, y, z of each point in turn; missing columns are 0.
    {
        Eigen::MatrixXd pts = Eigen::MatrixXd::Zero(3, P);
        // A P x 2 matrix fills the first two rows and leaves the zero row as z; columns past the
        // third are ignored.
        const Eigen::Index cols = std::min<Eigen::Index>(V.cols(), 3);
        if (cols > 0) pts.topRows(cols) = V.leftCols(cols).transpose();
        os << "<Points>\n";
        os << "<DataArray type=\"Float64\" NumberOfComponents=\"3\" format=\"binary\">\n";
        WriteBlock(os, enc, pts.data(), sizeof(double) * static_cast<std::uint64_t>(pts.size()));
        os << "</DataArray>\n";
        os << "</Points>\n";
    }

    if (!scalars_name.empty() || !vectors_name.empty()) {
        WriteDataOpening(os, "PointData", scalars_name, vectors_name);
        WriteArrays(os, enc, point_fields);
        os << "</PointData>\n";
    }

    if (!cell_fields.empty()) {
        std::string cellScalars, cellVectors;
        // A later field overwrites the name of an earlier one of its kind. The names are local, so
        // unlike the point names they do not carry over to the next file.
        for (const VTKDataNode<double>& node : cell_fields) (node.components == 1 ? cellScalars : cellVectors) = node.name;
        WriteDataOpening(os, "CellData", cellScalars, cellVectors);
        WriteArrays(os, enc, cell_fields);
        os << "</CellData>\n";
    }

    os << "<Cells>\n";
    {
        // Transposed for the same reason as the fields: the indices of one cell must be adjacent.
        // The cast to 64 bits matches the declared Int64.
        const Eigen::Matrix<std::int64_t, Eigen::Dynamic, Eigen::Dynamic> conn = F.transpose().cast<std::int64_t>();
        os << "<DataArray type=\"Int64\" Name=\"connectivity\" format=\"binary\" >\n";
        WriteBlock(os, enc, conn.data(), sizeof(std::int64_t) * static_cast<std::uint64_t>(conn.size()));
        os << "</DataArray>\n";
    }
    {
        std::int8_t type = -1;
        if (k == 3)
            type = 5;
        else if (k == 4)
            type = 9;
        else
            for (int i = 0; i < 2; ++i) logger().error("{} not supported", k);
        os << "<DataArray type=\"Int8\" Name=\"types\" format=\"binary\" RangeMin=\"" << int(type) << "\" RangeMax=\""
           << int(type) << "\">\n";
        if (type == -1)
            for (Eigen::Index c = 0; c < C; ++c) logger().error("{} not supported", k);
        const std::vector<std::int8_t> types(static_cast<size_t>(C), type);
        WriteBlock(os, enc, types.data(), static_cast<std::uint64_t>(C));
        os << "</DataArray>\n";
    }
    {
        std::vector<std::int64_t> offsets(static_cast<size_t>(C));
        // Each offset is the end of its cell in the connectivity list, so two triangles give 3 and
        // 6. The product is formed in 64 bits.
        for (Eigen::Index c = 0; c < C; ++c) offsets[static_cast<size_t>(c)] = static_cast<std::int64_t>(k) * (c + 1);
        os << "<DataArray type=\"Int64\" Name=\"offsets\" format=\"binary\" RangeMin=\"" << k << "\" RangeMax=\""
           << static_cast<std::int64_t>(k) * C << "\">\n";
        WriteBlock(os, enc, offsets.data(), sizeof(std::int64_t) * static_cast<std::uint64_t>(C));
        os << "</DataArray>\n";
    }
    os << "</Cells>\n";

    os << "</Piece>\n";
    os << "</UnstructuredGrid>\n";
    os << "</VTKFile>\n";
    // Done before the commit, so both outcomes leave the lists empty.
    clear();
    if (!out.commit()) {
        error_ = out.error();
        return false;
    }
    return true;
}

}  // namespace veltrim
