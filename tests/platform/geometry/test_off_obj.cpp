/*
 * Drives the OFF reader and the OBJ writer through real files in the working directory. Reader
 * tests write a text, load it and compare the matrices, or, for bad texts, compare part of the
 * message and check that the outputs kept their old contents. Writer tests read the file back as
 * plain tokens and once more through Python, so that an error in the writer cannot be hidden by a
 * matching error in the reader. File names are fixed and some are reused, so tests running at the
 * same time need separate working directories.
 */
#include "platform/geometry/readOFF.h"
#include "platform/geometry/writeOBJ.h"
#include "tests/support/NonRegularFiles.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace veltrim::geometry {
namespace {

void write_file(const std::string& path, const std::string& text) {
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a reader opens it.
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(ReadOFF, ReadsCommentsBlankLinesColoursAndPolygons) {
    write_file("good.off",
               "# a pattern\n"
               "OFF\n"
               "\n"
               "5 2 0   # counts\n"
               "0 0 0\n"
               "1.5 0 -2e-1\n"
               "  1 1 0 \n"
               "\n"
               "0 1 0 # a comment after a vertex\n"
               "3 3 3\n"
               "4 0 1 2 3\n"
               "3 4 0 1 255 0 0\n");  // a quad, then a coloured triangle
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    // The old text shows that a successful read clears the message.
    std::string message = "stale";
    ASSERT_TRUE(readOFF("good.off", V, F, message)) << message;
    EXPECT_TRUE(message.empty());
    EXPECT_EQ(V, (Eigen::MatrixXd(5, 3) << 0, 0, 0, 1.5, 0, -0.2, 1, 1, 0, 0, 1, 0, 3, 3, 3).finished());
    // The file holds two faces but F has three rows: the quad 0 1 2 3 is split as a fan from its
    // first corner into 0 1 2 and 0 2 3. The numbers 255 0 0 after the triangle's three corners
    // are skipped.
    EXPECT_EQ(F, (Eigen::MatrixXi(3, 3) << 0, 1, 2, 0, 2, 3, 4, 0, 1).finished());

    // Counts on the header line, a coloured vertex variant, no final newline.
    write_file("short.off", "COFF 3 1 3\n0 0 0 1 1 1 1\n1 0 0 1 1 1 1\n0 1 0 1 1 1 1\n3 2 1 0");
    // V and F still hold the previous mesh, so this also checks that their sizes are replaced.
    ASSERT_TRUE(readOFF("short.off", V, F, message)) << message;
    EXPECT_EQ(V.rows(), 3);
    EXPECT_EQ(F, (Eigen::MatrixXi(1, 3) << 2, 1, 0).finished());

    // Vertices only, as a pattern file may be.
    write_file("points.off", "OFF\n2 0 0\n1 2 3\n4 5 6\n");
    ASSERT_TRUE(readOFF("points.off", V, F, message)) << message;
    EXPECT_EQ(V.rows(), 2);
    EXPECT_EQ(F.rows(), 0);
}

TEST(ReadOFF, BadFilesFailWithAClearMessageAndLeaveTheOutputs) {
    struct Case {
        const char* text;
        const char* expected;  // part of the message
    };
    const Case cases[] = {
        {"", "empty file"},
        {"# only a comment\n\n", "empty file"},
        {"ply\nformat ascii 1.0\n", "expected \"OFF\""},
        {"OFF BINARY\n", "binary"},
        {"OFF\n", "no vertex and face counts"},
        {"OFF\n3\n", "expected the counts"},
        {"OFF\n3 x 0\n", "face count \"x\" is not an integer"},
        {"OFF\n3.5 1 0\n", "vertex count \"3.5\""},
        {"OFF\n-3 1 0\n", "negative"},
        {"OFF\n1000000000 1 0\n0 0 0\n", "truncated file: 1 of 1000000000 vertices"},
        {"OFF\n99999999999999999999 1 0\n", "not an integer"},
        {"OFF\n3 1 0\n0 0 0\n1 0 0\n", "truncated file: 2 of 3 vertices"},
        {"OFF\n3 2 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 2\n", "truncated file: 1 of 2 faces"},
        {"OFF\n3 1 0\n0 0 0\n1 0\n0 1 0\n3 0 1 2\n", "line 4: vertex 1 has 2 coordinates"},
        {"OFF\n3 1 0\n0 0 0\n1 0 abc\n0 1 0\n3 0 1 2\n", "coordinate \"abc\" is not a number"},
        {"OFF\n3 1 0\n0 0 0\n1 0 1.0.0\n0 1 0\n3 0 1 2\n", "is not a number"},
        {"OFF\n3 1 0\n0 0 0\n1 0 nan\n0 1 0\n3 0 1 2\n", "not finite"},
        {"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 3\n", "uses vertex 3, the file has 3 vertices"},
        {"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 -1 2\n", "uses vertex -1"},
        {"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n2 0 1\n", "has 2 corners"},
        {"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n4 0 1 2\n", "lists 3 of its 4 corners"},
        {"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n3 0 1 x\n", "vertex index \"x\""},
        {"OFF\n3 1 0\n0 0 0\n1 0 0\n0 1 0\n999999999999 0 1 2\n", "lists 3 of its 999999999999 corners"},
    };
    for (const Case& c : cases) {
        write_file("bad.off", c.text);
        // The 1 x 3 matrices of sevens act as markers: a failed read must leave both size and
        // values as they were, even when the fault comes after valid vertices.
        Eigen::MatrixXd V = Eigen::MatrixXd::Constant(1, 3, 7.0);
        Eigen::MatrixXi F = Eigen::MatrixXi::Constant(1, 3, 7);
        std::string message;
        EXPECT_FALSE(readOFF("bad.off", V, F, message)) << c.text;
        EXPECT_NE(message.find("bad.off: "), std::string::npos) << message;
        EXPECT_NE(message.find(c.expected), std::string::npos) << "message: " << message << "\nfile: " << c.text;
        EXPECT_EQ(V, Eigen::MatrixXd::Constant(1, 3, 7.0));
        EXPECT_EQ(F, Eigen::MatrixXi::Constant(1, 3, 7));
    }
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    std::string message;
    EXPECT_FALSE(readOFF("does-not-exist.off", V, F, message));
    EXPECT_NE(message.find("cannot open"), std::string::npos) << message;
    // On Linux a directory can often be opened for reading and fails at the first read, so the
    // wording is left open here and just a non-empty message is required.
    EXPECT_FALSE(readOFF(".", V, F, message));  // a directory
    EXPECT_FALSE(message.empty());
}

// A pattern path that is a pipe (a plain open would wait for a writer), a folder or a device.
TEST(ReadOFF, NonRegularFilesAreRefusedWithoutBlocking) {
    test::NonRegularFiles files;
    for (const test::NonRegularFiles::Case& c : files.cases()) {
        Eigen::MatrixXd V;
        Eigen::MatrixXi F;
        std::string message;
        // The test sets no time limit of its own, so an open that blocks shows up as a hang and
        // not as a failed check.
        EXPECT_FALSE(readOFF(c.path, V, F, message)) << c.path;
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.path << ": " << message;
    }
}

TEST(WriteOBJ, WritesOneBasedFacesAndReadsBackExactly) {
    // The values are hard to print exactly: 1/3 has no finite decimal form, and 1e300 and -2.5e-7
    // need an exponent or very many digits.
    const Eigen::MatrixXd V = (Eigen::MatrixXd(4, 3) << 3.4125, 6.6625, 1.2, 0.1, -2.5e-7, 1e300, 0, 0, 0, 1.0 / 3.0,
                               -0.0, 42)
                                  .finished();
    const Eigen::MatrixXi F = (Eigen::MatrixXi(2, 3) << 0, 1, 2, 3, 2, 1).finished();
    ASSERT_TRUE(writeOBJ("mesh.obj", V, F));
    const std::string text = read_file("mesh.obj");
    // The 20 characters are the whole first line with its newline. Numbers must come out in short
    // form, 3.4125 and not a long expansion of the nearest double.
    EXPECT_EQ(text.substr(0, 20), "v 3.4125 6.6625 1.2\n");
    // OBJ counts vertices from 1, so the row 3 2 1 is written as 4 3 2.
    EXPECT_NE(text.find("\nf 1 2 3\nf 4 3 2\n"), std::string::npos) << text;

    std::istringstream in(text);
    std::vector<double> coords;
    std::vector<int> idx;
    for (std::string tag; in >> tag;) {
        if (tag == "v")
            for (int c = 0; c < 3; ++c) {
                std::string w;
                in >> w;
                // The word is converted by strtod, which rounds to the nearest double, so a value
                // written with enough digits comes back unchanged.
                coords.push_back(std::strtod(w.c_str(), nullptr));
            }
        else if (tag == "f")
            for (int c = 0; c < 3; ++c) {
                int i = 0;
                in >> i;
                idx.push_back(i);
            }
        else
            FAIL() << "unexpected line " << tag;
    }
    // This stops the test before the loop below can index past the end of coords.
    ASSERT_EQ(coords.size(), 12u);
    for (int i = 0; i < 4; ++i)
        for (int c = 0; c < 3; ++c)
            EXPECT_EQ(coords[3 * i + c], V(i, c));  // bit for bit
    EXPECT_EQ(idx, (std::vector<int>{1, 2, 3, 4, 3, 2}));

    // An independent reader sees the same mesh.
    const std::string cmd = std::string(VELTRIM_SYSTEM_PYTHON) +
                            " -c \"import meshio, numpy as n; m = meshio.read('mesh.obj'); "
                            "c = m.cells_dict['triangle']; "
                            "assert m.points.shape == (4, 3) and c.tolist() == [[0, 1, 2], [3, 2, 1]], c; "
                            "assert n.array_equal(m.points[0], [3.4125, 6.6625, 1.2])\"";
    // The command reads the mesh.obj written above from the same directory. A failed assert or
    // import makes Python exit with a non-zero status, which fails this check.
    EXPECT_EQ(std::system(cmd.c_str()), 0);
}

TEST(WriteOBJ, ReportsFailureAsFalse) {
    const Eigen::MatrixXd V = Eigen::MatrixXd::Zero(3, 3);
    const Eigen::MatrixXi F = (Eigen::MatrixXi(1, 3) << 0, 1, 2).finished();
    EXPECT_FALSE(writeOBJ("no-such-dir/mesh.obj", V, F));
    EXPECT_FALSE(writeOBJ(".", V, F));
    // Opening this device works, and so few bytes may sit in a stream buffer until the flush or
    // close. The writer must therefore take the result of that last step into account.
    EXPECT_FALSE(writeOBJ("/dev/full", V, F));  // the device refuses every write
    // A file left by an earlier run would make the check for its absence below fail.
    std::remove("bad-index.obj");
    // Index 3 is one past the three vertices. The faces have to be checked before the file is
    // created, since no file may remain.
    EXPECT_FALSE(writeOBJ("bad-index.obj", V, (Eigen::MatrixXi(1, 3) << 0, 1, 3).finished()));
    EXPECT_FALSE(std::ifstream("bad-index.obj").good());
    EXPECT_FALSE(writeOBJ("bad-shape.obj", Eigen::MatrixXd::Zero(3, 2), F));
    // An empty mesh is valid and gives a file of zero length.
    EXPECT_TRUE(writeOBJ("empty.obj", Eigen::MatrixXd(0, 3), Eigen::MatrixXi(0, 3)));
    EXPECT_EQ(read_file("empty.obj"), "");
}

}  // namespace
}  // namespace veltrim::geometry
