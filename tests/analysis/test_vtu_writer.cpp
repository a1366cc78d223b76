// The marker-mesh VTU writer and its base64 encoder: exact text of small files, and the same files
// read back by VTK's XML reader.
#include "analysis/VTUwriter.h"
#include "analysis/base64Layer.h"
#include "tests/analysis/ReadBack.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <sstream>

namespace veltrim {
namespace {

using test::LogCapture;
using test::ReadFile;
using test::ReadVtu;

// Each piece goes to the same encoder in its own write call, so callers choose where the input is
// split. The stream is read only after close, which flushes leftover bytes and padding. With no
// pieces, close alone runs.
std::string Encode(const std::vector<std::string>& pieces) {
    std::ostringstream os;
    base64Layer enc(os);
    // Passing data and size rather than a C string lets zero bytes inside a piece reach the
    // encoder.
    for (const std::string& p : pieces) enc.write(p.data(), static_cast<std::int64_t>(p.size()));
    enc.close();
    return os.str();
}

// Inputs of 0 to 6 bytes meet each remainder modulo 3: "foo" needs no padding, "fo" one "=" and
// "f" two. The output must not depend on how the bytes were divided among writes.
TEST(Base64Layer, EncodesTheStandardVectorsHoweverTheBytesAreSplit) {
    // Entries with raw bytes carry an explicit length, because a string built from a bare literal
    // stops at its first zero: "\xff\xfe\x00" would hold 2 bytes instead of 3.
    const std::vector<std::pair<std::string, std::string>> table = {
        {"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},         {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"}, {std::string("\xff\xfe\x00", 3), "//4A"},
        {std::string("\xfb\xff", 2), "+/8="}};
    for (const auto& [in, want] : table) {
        EXPECT_EQ(Encode({in}), want) << in;
        std::vector<std::string> bytes;
        for (char c : in) bytes.emplace_back(1, c);
        EXPECT_EQ(Encode(bytes), want) << in << " byte by byte";
        // The cut runs up to and including the size, so the first or last piece can be empty;
        // "foo" gives 4 splits. The empty piece in the middle must leave bytes pending from the
        // first piece untouched.
        for (size_t cut = 0; cut <= in.size(); ++cut)
            EXPECT_EQ(Encode({in.substr(0, cut), "", in.substr(cut)}), want) << in << " cut at " << cut;
    }
}

// The length 100003 is 3 * 33334 + 1, so the run ends in a single leftover byte and the padding is
// compared as well.
TEST(Base64Layer, LongRunsMatchPythonsEncoder) {
    std::mt19937 rng(7);
    std::string data(100003, '\0');
    for (char& c : data) c = static_cast<char>(rng() & 0xff);
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before Python opens it.
    std::ofstream("random.bin", std::ios::binary) << data;
    // Odd chunk sizes cross the encoder's internal buffer and the pending bytes.
    std::vector<std::string> chunks;
    // The comma expression advances i by the old step before computing the next one: 1, 8, 57,
    // 400, 2801, 19608, 37255 and so on. The + 1 keeps the step above zero so the loop ends, and
    // substr clips the last chunk to what remains.
    for (size_t i = 0, step = 1; i < data.size(); i += step, step = step * 7 % 50001 + 1)
        chunks.push_back(data.substr(i, step));
    const std::string mine = Encode(chunks);
    bool ok = false;
    const std::string python =
        test::RunPython("import base64,sys\nsys.stdout.write(base64.b64encode(open('random.bin','rb').read()).decode())\n",
                        "", ok);
    // Stops here if Python could not run, so that its absence is not reported as an encoding
    // mismatch.
    ASSERT_TRUE(ok);
    EXPECT_EQ(mine, python);
}

// Close ends a run, and a second close adds nothing; a repeated flush would show as "Zg==Zg==".
// Writes of zero or negative length must neither add bytes nor disturb the pending "f".
TEST(Base64Layer, CloseWritesPaddingOnceAndRunsAreIndependent) {
    std::ostringstream os;
    base64Layer enc(os);
    enc.close();  // nothing written yet
    EXPECT_EQ(os.str(), "");
    enc.write("f", 1);
    enc.write("x", 0);
    enc.write("x", -3);
    enc.close();
    enc.close();
    EXPECT_EQ(os.str(), "Zg==");
    enc.write("fo", 2);  // a new run starts on a fresh triple
    enc.close();
    EXPECT_EQ(os.str(), "Zg==Zm8=");
    {
        // The stream is declared outside the inner scope because the encoder's destructor still
        // writes to it; it has to outlive the encoder.
        std::ostringstream os2;
        {
            base64Layer scoped(os2);
            scoped.write("foob", 4);
        }  // the destructor closes
        EXPECT_EQ(os2.str(), "Zm9vYg==");
    }
}

// The lines of a file around its blocks; blocks computed with Python's struct and base64.
const char* kTriangleFile =
    "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" header_type=\"UInt64\">\n"
    "<UnstructuredGrid>\n"
    "<Piece NumberOfPoints=\"3\" NumberOfCells=\"1\">\n"
    "<Points>\n"
    "<DataArray type=\"Float64\" NumberOfComponents=\"3\" format=\"binary\">\n"
    "SAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAvInYl7LSjDwAAAAAAADwPwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAABAAAAAAAAA4D8=\n"
    "</DataArray>\n"
    "</Points>\n"
    "<PointData Scalars=\"s\" Vectors=\"v\" >\n"
    "<DataArray type=\"Float64\" Name=\"v\" NumberOfComponents=\"3\" format=\"binary\">\n"
    "SAAAAAAAAAAAAAAAAADwPwAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAADgPwAAAAAAANA/AAAAAAAA8L8=\n"
    "</DataArray>\n"
    "<DataArray type=\"Float64\" Name=\"s\" NumberOfComponents=\"1\" format=\"binary\">\n"
    "GAAAAAAAAAAAAAAAAADwPwAAAAAAAABAAAAAAAAAAAA=\n"
    "</DataArray>\n"
    "</PointData>\n"
    "<Cells>\n"
    "<DataArray type=\"Int64\" Name=\"connectivity\" format=\"binary\" >\n"
    "GAAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAgAAAAAAAAA=\n"
    "</DataArray>\n"
    "<DataArray type=\"Int8\" Name=\"types\" format=\"binary\" RangeMin=\"5\" RangeMax=\"5\">\n"
    "AQAAAAAAAAAF\n"
    "</DataArray>\n"
    "<DataArray type=\"Int64\" Name=\"offsets\" format=\"binary\" RangeMin=\"3\" RangeMax=\"3\">\n"
    "CAAAAAAAAAADAAAAAAAAAA==\n"
    "</DataArray>\n"
    "</Cells>\n"
    "</Piece>\n"
    "</UnstructuredGrid>\n"
    "</VTKFile>\n";

Eigen::MatrixXd TrianglePoints() {
    Eigen::MatrixXd V(3, 3);
    // The comma initialiser fills row by row, one point per row: (0, 0, 5e-17), (1, 0, 0), (0, 2,
    // 0.5). The tiny depth shows whether coordinates are stored unrounded.
    V << 0, 0, 5e-17, 1, 0, 0, 0, 2, 0.5;
    return V;
}

// One row per point; the column count makes v a vector field and s a scalar one. Both hold an
// entry of magnitude 5e-17, which is expected back as 0. The order of the calls matters:
// kTriangleFile has the array v before s.
void AddTriangleFields(VTUWriter& w) {
    Eigen::MatrixXd v(3, 3), s(3, 1);
    v << 1, 0, 0, 0, -5e-17, 0, 0.5, 0.25, -1;
    s << 1, 2, 5e-17;
    w.add_field("v", v);
    w.add_field("s", s);
}

// Compares the text first, then has VTK parse the same file, so an expected text that VTK could
// not read would not pass. Any change in the writer's spacing or attribute order needs a matching
// change in kTriangleFile.
TEST(MarkerVTUWriter, TriangleWithScalarAndVectorFieldIsWrittenExactly) {
    VTUWriter w(true);
    AddTriangleFields(w);
    Eigen::MatrixXi F(1, 3);
    F << 0, 1, 2;
    ASSERT_TRUE(w.write_tet_mesh("triangle.vtu", TrianglePoints(), F));
    EXPECT_EQ(ReadFile("triangle.vtu"), kTriangleFile);

    const auto j = ReadVtu("triangle.vtu");
    ASSERT_FALSE(j["error"].get<bool>());
    EXPECT_EQ(j["points"][0][2].get<double>(), 5e-17);  // coordinates keep tiny values
    EXPECT_EQ(j["points"][2][1].get<double>(), 2.0);
    EXPECT_EQ(j["types"], nlohmann::json::array({5}));
    EXPECT_EQ(j["cells"], nlohmann::json::parse("[[0,1,2]]"));
    EXPECT_EQ(j["active_point_vectors"], "v");
    EXPECT_EQ(j["active_point_scalars"], "s");
    const auto v = test::FindArray(j["point_data"], "v"), s = test::FindArray(j["point_data"], "s");
    ASSERT_FALSE(v.is_null());
    ASSERT_FALSE(s.is_null());
    EXPECT_EQ(v["components"], 3);
    EXPECT_EQ(s["components"], 1);
    // The entry -5e-17 reads back as 0, unlike the equally small coordinate above. This comparison
    // cannot tell 0 from -0; the NaN test checks the sign.
    EXPECT_EQ(v["values"], nlohmann::json::parse("[1,0,0, 0,0,0, 0.5,0.25,-1]"));
    EXPECT_EQ(s["values"], nlohmann::json::parse("[1,2,0]"));
}

// Flushing tiny field values to zero must not swallow NaN. JSON has no NaN, so the value arrives
// as null.
TEST(MarkerVTUWriter, NaNFieldValuesStayNaN) {
    VTUWriter w(true);
    Eigen::MatrixXd s(2, 1);
    s << std::nan(""), -5e-17;
    w.add_field("s", s);
    Eigen::MatrixXd V = Eigen::MatrixXd::Zero(2, 3);
    // No cells are needed to write point data, but the empty matrix keeps its 3 columns, since the
    // column count is the cell size.
    ASSERT_TRUE(w.write_tet_mesh("nan.vtu", V, Eigen::MatrixXi(0, 3)));
    const auto a = test::FindArray(ReadVtu("nan.vtu")["point_data"], "s");
    ASSERT_FALSE(a.is_null());
    EXPECT_TRUE(a["values"][0].is_null());
    EXPECT_EQ(a["values"][1].get<double>(), 0.0);
    // -0.0 == 0.0 holds, so the line above would accept a negative zero; only the sign bit shows
    // that -5e-17 became plain 0.
    EXPECT_FALSE(std::signbit(a["values"][1].get<double>()));
}

// An empty mesh is a success and yields a complete file. The 3 columns still select type 5, and
// the offsets range runs from 3 to 0 * 3 = 0, so its minimum exceeds its maximum. No PointData
// element appears because no field was added.
TEST(MarkerVTUWriter, EmptyMeshWritesZeroCountBlocks) {
    VTUWriter w(true);
    ASSERT_TRUE(w.write_tet_mesh("empty.vtu", Eigen::MatrixXd(0, 3), Eigen::MatrixXi(0, 3)));
    EXPECT_EQ(ReadFile("empty.vtu"),
              "<VTKFile type=\"UnstructuredGrid\" version=\"1.0\" header_type=\"UInt64\">\n"
              "<UnstructuredGrid>\n"
              "<Piece NumberOfPoints=\"0\" NumberOfCells=\"0\">\n"
              "<Points>\n"
              "<DataArray type=\"Float64\" NumberOfComponents=\"3\" format=\"binary\">\n"
              "AAAAAAAAAAA=\n"
              "</DataArray>\n"
              "</Points>\n"
              "<Cells>\n"
              "<DataArray type=\"Int64\" Name=\"connectivity\" format=\"binary\" >\n"
              "AAAAAAAAAAA=\n"
              "</DataArray>\n"
              "<DataArray type=\"Int8\" Name=\"types\" format=\"binary\" RangeMin=\"5\" RangeMax=\"5\">\n"
              "AAAAAAAAAAA=\n"
              "</DataArray>\n"
              "<DataArray type=\"Int64\" Name=\"offsets\" format=\"binary\" RangeMin=\"3\" RangeMax=\"0\">\n"
              "AAAAAAAAAAA=\n"
              "</DataArray>\n"
              "</Cells>\n"
              "</Piece>\n"
              "</UnstructuredGrid>\n"
              "</VTKFile>\n");
    const auto j = ReadVtu("empty.vtu");
    EXPECT_FALSE(j["error"].get<bool>());
    EXPECT_TRUE(j["points"].empty());
}

// The cell part of a file: from "<Cells>" to "</Cells>".
std::string CellsPart(const std::string& file) {
    // The result starts at the opening tag and stops just before the closing one. A missing tag
    // gives an empty string, which fails the caller's comparison, where substr from npos would
    // throw.
    const auto b = file.find("<Cells>"), e = file.find("</Cells>");
    return b == std::string::npos || e == std::string::npos ? std::string() : file.substr(b, e - b);
}

TEST(MarkerVTUWriter, CellSizesGiveTheirTypesOffsetsAndErrors) {
    struct Case {
        Eigen::MatrixXi F;
        std::string cells;
        // Expected number of error lines that name the cell size; the total number of captured
        // lines must equal it too.
        int errors;
        int vtkType;  // what VTK reads, -1: not read back
    };
    Eigen::MatrixXi quads(2, 4), lines(2, 2);
    quads << 0, 1, 2, 3, 1, 2, 3, 0;
    lines << 0, 1, 1, 2;
    const std::vector<Case> table = {
        {quads,
         "<Cells>\n<DataArray type=\"Int64\" Name=\"connectivity\" format=\"binary\" >\n"
         "QAAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAgAAAAAAAAADAAAAAAAAAAEAAAAAAAAAAgAAAAAAAAADAAAAAAAAAAAAAAAAAAAA\n"
         "</DataArray>\n<DataArray type=\"Int8\" Name=\"types\" format=\"binary\" RangeMin=\"9\" RangeMax=\"9\">\n"
         "AgAAAAAAAAAJCQ==\n</DataArray>\n"
         "<DataArray type=\"Int64\" Name=\"offsets\" format=\"binary\" RangeMin=\"4\" RangeMax=\"8\">\n"
         "EAAAAAAAAAAEAAAAAAAAAAgAAAAAAAAA\n</DataArray>\n",
         0, 9},
        {lines,
         "<Cells>\n<DataArray type=\"Int64\" Name=\"connectivity\" format=\"binary\" >\n"
         "IAAAAAAAAAAAAAAAAAAAAAEAAAAAAAAAAQAAAAAAAAACAAAAAAAAAA==\n"
         "</DataArray>\n<DataArray type=\"Int8\" Name=\"types\" format=\"binary\" RangeMin=\"-1\" RangeMax=\"-1\">\n"
         "AgAAAAAAAAD//w==\n</DataArray>\n"
         "<DataArray type=\"Int64\" Name=\"offsets\" format=\"binary\" RangeMin=\"2\" RangeMax=\"4\">\n"
         "EAAAAAAAAAACAAAAAAAAAAQAAAAAAAAA\n</DataArray>\n",
         4, -1},
    };
    Eigen::MatrixXd V(4, 3);
    V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0;
    LogCapture log;
    for (const Case& c : table) {
        log.lines();
        VTUWriter w(true);
        ASSERT_TRUE(w.write_tet_mesh("cells.vtu", V, c.F));
        const std::string file = ReadFile("cells.vtu");
        EXPECT_EQ(CellsPart(file), c.cells) << c.F.cols() << " points a cell";
        const std::string tail = "</Cells>\n</Piece>\n</UnstructuredGrid>\n</VTKFile>\n";
        // Guards the subtraction below: the sizes are unsigned, so a file shorter than the tail
        // would wrap to a huge position.
        ASSERT_GE(file.size(), tail.size());
        EXPECT_EQ(file.substr(file.size() - tail.size()), tail);
        // Hides the matrix of the same name inside the loop; the table holds its own copy of that
        // matrix.
        const auto lines = log.lines();
        EXPECT_EQ(LogCapture::count(lines, spdlog::level::err, std::to_string(c.F.cols()) + " not supported"), c.errors);
        EXPECT_EQ(static_cast<int>(lines.size()), c.errors);
        if (c.vtkType >= 0) {
            const auto j = ReadVtu("cells.vtu");
            EXPECT_FALSE(j["error"].get<bool>());
            EXPECT_EQ(j["types"], nlohmann::json::array({c.vtkType, c.vtkType}));
            // These cells are those of the quads case. Another case with a vtkType of 0 or more
            // needs its own expected cells here.
            EXPECT_EQ(j["cells"], nlohmann::json::parse("[[0,1,2,3],[1,2,3,0]]"));
        }
    }
}

// A failed open is reported by the return value alone, with nothing logged. The field arrays are
// dropped as after a successful write, while the names stay with the writer.
TEST(MarkerVTUWriter, UnwritablePathFailsAndDropsItsFields) {
    LogCapture log;
    VTUWriter w(true);
    AddTriangleFields(w);
    Eigen::MatrixXi F(1, 3);
    F << 0, 1, 2;
    EXPECT_FALSE(w.write_tet_mesh("no-such-dir/triangle.vtu", TrianglePoints(), F));
    EXPECT_TRUE(log.lines().empty());
    // The next file has no arrays of the failed one; the element still names the last fields.
    ASSERT_TRUE(w.write_tet_mesh("after.vtu", TrianglePoints(), F));
    const std::string file = ReadFile("after.vtu");
    EXPECT_NE(file.find("</Points>\n<PointData Scalars=\"s\" Vectors=\"v\" >\n</PointData>\n<Cells>\n"),
              std::string::npos);
    // The PointData attribute reads Vectors="v", so this search can match only a leftover array.
    EXPECT_EQ(file.find("Name=\"v\""), std::string::npos);
    const auto j = ReadVtu("after.vtu");
    EXPECT_FALSE(j["error"].get<bool>());
    EXPECT_TRUE(j["point_data"].empty());
}

// Field names stay with the writer while the arrays go out with one file. The second file
// therefore has a PointData element naming the field but holding no array.
TEST(MarkerVTUWriter, FieldNamesOutliveTheWriteAndOnlyVectorsNameVectors) {
    Eigen::MatrixXi F(1, 3);
    F << 0, 1, 2;
    // A writer of its own is needed here, because one that has been given a field keeps writing
    // the element.
    VTUWriter never(true);
    ASSERT_TRUE(never.write_tet_mesh("plain.vtu", TrianglePoints(), F));
    EXPECT_EQ(ReadFile("plain.vtu").find("PointData"), std::string::npos);

    VTUWriter w(true);
    w.add_field("incremental displacement (relative)", Eigen::MatrixXd::Ones(3, 3));
    ASSERT_TRUE(w.write_tet_mesh("first.vtu", TrianglePoints(), F));
    EXPECT_NE(ReadFile("first.vtu").find("\n<PointData Vectors=\"incremental displacement (relative)\" >\n"),
              std::string::npos);
    ASSERT_TRUE(w.write_tet_mesh("second.vtu", TrianglePoints(), F));
    const std::string second = ReadFile("second.vtu");
    EXPECT_NE(second.find("\n<PointData Vectors=\"incremental displacement (relative)\" >\n</PointData>\n"),
              std::string::npos);
    // Clearing does not forget the names either, so the third file must equal the second byte for
    // byte.
    w.clear();
    ASSERT_TRUE(w.write_tet_mesh("third.vtu", TrianglePoints(), F));
    EXPECT_EQ(ReadFile("third.vtu"), second);
}

// Points with two columns are padded to three components, as the array declares: (1, 2) is written
// as (1, 2, 0).
TEST(MarkerVTUWriter, TwoColumnPointsGetZeroDepth) {
    VTUWriter w(true);
    Eigen::MatrixXd V(2, 2);
    V << 1, 2, 3, 4;
    ASSERT_TRUE(w.write_tet_mesh("flat.vtu", V, Eigen::MatrixXi(0, 3)));
    const std::string file = ReadFile("flat.vtu");
    EXPECT_NE(file.find("<DataArray type=\"Float64\" NumberOfComponents=\"3\" format=\"binary\">\n"
                        "MAAAAAAAAAAAAAAAAADwPwAAAAAAAABAAAAAAAAAAAAAAAAAAAAIQAAAAAAAABBAAAAAAAAAAAA=\n"),
              std::string::npos);
    EXPECT_EQ(ReadVtu("flat.vtu")["points"], nlohmann::json::parse("[[1,2,0],[3,4,0]]"));
}

TEST(MarkerVTUWriter, CellFieldsAreCellDataThatVTKReads) {
    VTUWriter w(true);
    Eigen::MatrixXd V(4, 3);
    V << 0, 0, 0, 1, 0, 0, 1, 1, 0, 0, 1, 0;
    Eigen::MatrixXi F(2, 3);
    F << 0, 1, 2, 0, 2, 3;
    // One row per cell, not per point: 2 rows for 2 triangles, although the mesh has 4 points.
    // Three columns make it a vector field, and its 5e-17 is expected back as 0, as in point
    // fields.
    Eigen::MatrixXd J(2, 3);
    J << 0.25, -0.5, 5e-17, 1, 2, 3;
    w.add_cell_field("jacobian", J);
    ASSERT_TRUE(w.write_tet_mesh("cell.vtu", V, F));
    const std::string file = ReadFile("cell.vtu");
    EXPECT_NE(file.find("</Points>\n<CellData Vectors=\"jacobian\" >\n"
                        "<DataArray type=\"Float64\" Name=\"jacobian\" NumberOfComponents=\"3\" format=\"binary\">\n"),
              std::string::npos);
    EXPECT_EQ(file.find("PointData"), std::string::npos);
    const auto j = ReadVtu("cell.vtu");
    ASSERT_FALSE(j["error"].get<bool>());
    EXPECT_EQ(j["active_cell_vectors"], "jacobian");
    const auto a = test::FindArray(j["cell_data"], "jacobian");
    ASSERT_FALSE(a.is_null());
    EXPECT_EQ(a["values"], nlohmann::json::parse("[0.25,-0.5,0, 1,2,3]"));
    // Cell fields belong to one file only.
    ASSERT_TRUE(w.write_tet_mesh("cell2.vtu", V, F));
    // Unlike PointData, which keeps its element and names, the whole CellData element is gone from
    // the next file.
    EXPECT_EQ(ReadFile("cell2.vtu").find("CellData"), std::string::npos);
}

}  // namespace
}  // namespace veltrim
