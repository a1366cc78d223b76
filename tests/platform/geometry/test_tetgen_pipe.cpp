/*
 * Sends mesh data through real pipes and checks both directions of the stream format: the result
 * with points, tetrahedra and faces, and the input with points, facets, holes and a switch string.
 * Valid data must come back unchanged. Damaged streams are written by hand, word by word, and must
 * be refused with a fitting message. Where a stream can exceed the pipe's buffer, the writer runs
 * on its own thread while the test reads.
 */
#include "platform/geometry/tetgen_pipe.h"

#include <gtest/gtest.h>

#include <climits>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace veltrim::geometry::detail {
namespace {

struct Result {
    bool complete = false;
    // The start value is not a code that a test expects, so a code that was not filled in is
    // noticed.
    std::int64_t code = -99;
    Eigen::MatrixXd TV;
    Eigen::MatrixXi TT, TF;
    std::string message;
};

// Runs the writer on its own thread (the stream may be larger than the pipe) and reads.
Result through_pipe(const std::function<void(int)>& writer) {
    // The setting holds for the whole process and outlasts this call. With it, a write to a pipe
    // without a reader returns an error instead of raising the signal.
    std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not end the test program
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    // The thread uses fds and writer by reference, so it has to be joined before this function
    // returns. It closes the write end when done, which gives the reader its end of file;
    // otherwise a reader looking for further bytes would wait forever.
    std::thread t([&] {
        writer(fds[1]);
        ::close(fds[1]);
    });
    Result r;
    r.complete = read_tetgen_result(fds[0], r.code, r.TV, r.TT, r.TF, r.message);
    ::close(fds[0]);  // before joining: a writer with bytes left gets EPIPE instead of blocking
    t.join();
    return r;
}

// One write call must take all n bytes. That suits the short pieces sent here, not data larger
// than the pipe.
void raw(int fd, const void* p, std::size_t n) { ASSERT_EQ(::write(fd, p, n), static_cast<ssize_t>(n)); }

void header(int fd, std::uint64_t magic, std::int64_t code, std::int64_t np, std::int64_t nt, std::int64_t nc,
            std::int64_t nf) {
    // The header is six 64-bit words in the machine's own byte order, sent without padding between
    // them.
    const std::int64_t h[6] = {static_cast<std::int64_t>(magic), code, np, nt, nc, nf};
    raw(fd, h, sizeof h);
}

TEST(TetgenPipe, MeshRoundTripLargerThanThePipe) {
    // The points alone take 20000 * 3 * 8 = 480000 bytes, far more than the usual 64 KiB of a
    // Linux pipe, so both sides must cope with partial transfers.
    const int np = 20000, nt = 30000, nf = 5000;
    std::vector<double> points(3 * np);
    std::vector<int> tets(10 * nt), faces(3 * nf);
    for (std::size_t i = 0; i < points.size(); ++i)
        points[i] = 0.5 * static_cast<double>(i);
    // The remainder keeps the indices below np, as the reader refuses an index outside the points.
    for (std::size_t i = 0; i < tets.size(); ++i)
        tets[i] = static_cast<int>((i * 7) % np);
    for (std::size_t i = 0; i < faces.size(); ++i)
        faces[i] = static_cast<int>((i * 3) % np);
    const Result r = through_pipe([&](int fd) {
        EXPECT_TRUE(write_tetgen_result(fd, 0, points.data(), np, tets.data(), nt, 10, faces.data(), nf));
    });
    ASSERT_TRUE(r.complete) << r.message;
    EXPECT_EQ(r.code, 0);
    ASSERT_EQ(r.TV.rows(), np);
    ASSERT_EQ(r.TT.rows(), nt);
    ASSERT_EQ(r.TT.cols(), 4);  // second-order nodes dropped
    ASSERT_EQ(r.TF.rows(), nf);
    EXPECT_EQ(r.TV(123, 2), points[3 * 123 + 2]);
    // Each written tetrahedron takes ten numbers, so the last one starts at 10 * (nt - 1). A
    // reader that stepped by four would return other indices here.
    EXPECT_EQ(r.TT(nt - 1, 3), tets[10 * (nt - 1) + 3]);
    EXPECT_EQ(r.TF(17, 1), faces[3 * 17 + 1]);
}

TEST(TetgenPipe, ErrorCodeComesWithoutData) {
    const Result r = through_pipe([](int fd) {
        // The counts are 5 but the pointers are null: with a non-zero code the writer must not
        // touch the arrays. It must also send zero counts, since the reader refuses an error code
        // that comes with data.
        EXPECT_TRUE(write_tetgen_result(fd, 3, nullptr, 5, nullptr, 5, 4, nullptr, 5));
    });
    ASSERT_TRUE(r.complete) << r.message;
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.TV.rows(), 0);
    EXPECT_EQ(r.TT.rows(), 0);
}

TEST(TetgenPipe, BadStreamsAreRejected) {
    const std::uint64_t M = kTetgenPipeMagic;
    const double pts[6] = {0, 0, 0, 1, 1, 1};
    // Repeated corners are accepted, as the reader checks the range of an index and not the shape.
    // With two points, the 2 in badTet is the first index out of range.
    const int tet[4] = {0, 1, 1, 0};
    const int badTet[4] = {0, 1, 2, 0};
    struct Case {
        const char* name;
        std::function<void(int)> writer;
        const char* expected;
    };
    const Case cases[] = {
        {"nothing", [](int) {}, "no result"},
        {"half a header", [](int fd) { raw(fd, "VELT", 4); }, "inside its header"},
        {"bad magic", [](int fd) { header(fd, 12345, 0, 0, 0, 0, 0); }, "bad header"},
        {"negative count", [&](int fd) { header(fd, M, 0, -1, 0, 4, 0); }, "impossible counts"},
        {"count beyond int", [&](int fd) { header(fd, M, 0, std::int64_t(INT_MAX) + 1, 0, 4, 0); }, "impossible"},
        {"seven corners", [&](int fd) { header(fd, M, 0, 2, 1, 7, 0); }, "impossible counts"},
        {"error code with data", [&](int fd) { header(fd, M, 3, 2, 0, 4, 0); }, "impossible counts"},
        {"points cut short",
         [&](int fd) {
             // Two points need 2 * 3 * 8 = 48 bytes and five doubles supply 40, the numbers the
             // message has to give.
             header(fd, M, 0, 2, 1, 4, 0);
             raw(fd, pts, 5 * sizeof(double));
         },
         "ends early: 40 of 48 bytes of the points"},
        {"tetrahedra missing",
         [&](int fd) {
             // The stream stops after complete points, with the 16 bytes of the one tetrahedron
             // still due.
             header(fd, M, 0, 2, 1, 4, 0);
             raw(fd, pts, sizeof pts);
         },
         "of the tetrahedra"},
        {"index outside the points",
         [&](int fd) {
             header(fd, M, 0, 2, 1, 4, 0);
             raw(fd, pts, sizeof pts);
             raw(fd, badTet, sizeof badTet);
         },
         "outside its points"},
        {"bytes after the end",
         [&](int fd) {
             header(fd, M, 0, 2, 1, 4, 0);
             raw(fd, pts, sizeof pts);
             raw(fd, tet, sizeof tet);
             raw(fd, "x", 1);
         },
         "after its end"},
    };
    for (const Case& c : cases) {
        const Result r = through_pipe(c.writer);
        EXPECT_FALSE(r.complete) << c.name;
        EXPECT_NE(r.message.find(c.expected), std::string::npos) << c.name << ": " << r.message;
        // A refused stream leaves all three matrices without rows, even when the points had
        // arrived whole before the fault.
        EXPECT_EQ(r.TV.rows() + r.TT.rows() + r.TF.rows(), 0) << c.name;
    }
    // The same stream without the stray byte is fine.
    const Result ok = through_pipe([&](int fd) {
        header(fd, M, 0, 2, 1, 4, 0);
        raw(fd, pts, sizeof pts);
        raw(fd, tet, sizeof tet);
    });
    EXPECT_TRUE(ok.complete) << ok.message;
}

// The input stream: a column-major caller's matrices arrive row by row, large ones whole.
TEST(TetgenPipe, InputRoundTripKeepsRowsAndSwitches) {
    // This test makes its own pipe without through_pipe, so it has to ignore the signal itself.
    std::signal(SIGPIPE, SIG_IGN);
    Eigen::MatrixXd V = Eigen::MatrixXd::Random(40000, 3);
    Eigen::MatrixXi F(30000, 3);
    // The loop runs over the storage, which is column by column, and keeps the values within the
    // rows of V.
    for (Eigen::Index i = 0; i < F.size(); ++i)
        F.data()[i] = static_cast<int>((i * 13) % V.rows());
    const Eigen::MatrixXd H = (Eigen::MatrixXd(2, 3) << 1, 2, 3, 4, 5, 6).finished();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::thread t([&] {
        EXPECT_TRUE(write_tetgen_input(fds[1], V, F, H, "Qpq1.414a0.5"));
        ::close(fds[1]);
    });
    TetgenInput in;
    std::string message;
    const bool ok = read_tetgen_input(fds[0], in, message);
    ::close(fds[0]);
    t.join();
    ASSERT_TRUE(ok) << message;
    ASSERT_EQ(in.points.size(), 3u * 40000);
    ASSERT_EQ(in.facets.size(), 3u * 30000);
    // Coordinate 2 of point 123 is at 3 * 123 + 2, so the stream is in row order. A plain copy of
    // V's storage would put another value there.
    EXPECT_EQ(in.points[3 * 123 + 2], V(123, 2));
    EXPECT_EQ(in.facets[3 * 29999 + 1], F(29999, 1));
    EXPECT_EQ(in.holes, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(in.switches, "Qpq1.414a0.5");
}

TEST(TetgenPipe, BadInputStreamsAreRejected) {
    const std::int64_t M = static_cast<std::int64_t>(kTetgenInputMagic);
    const double pts[6] = {0, 0, 0, 1, 1, 1};
    const int facet[3] = {0, 1, 2};
    struct Case {
        const char* name;
        // The header is a list and not a fixed array so that a case can stop early: two of its
        // five words are 16 of 40 bytes.
        std::vector<std::int64_t> head;
        bool points, facets;
        const char* expected;
    };
    // The counts are chosen against the limit of 10 points passed below, so 11 is just too many.
    // Three declared points need 72 bytes where 48 are sent. In the last case no facet is
    // declared, so the 12 bytes of one are left over.
    const Case cases[] = {
        {"half a header", {M, 2}, false, false, "inside its header"},
        {"bad magic", {7, 2, 0, 0, 0}, false, false, "bad header"},
        {"negative points", {M, -1, 0, 0, 0}, false, false, "impossible counts"},
        {"too many points", {M, 11, 0, 0, 0}, false, false, "impossible counts"},
        {"huge switch string", {M, 2, 0, 0, 1 << 20}, false, false, "impossible counts"},
        {"points cut short", {M, 3, 0, 0, 0}, true, false, "ends early in its points"},
        {"facet outside the points", {M, 2, 1, 0, 0}, true, true, "outside its points"},
        {"bytes after the end", {M, 2, 0, 0, 0}, true, true, "after its end"},
    };
    for (const Case& c : cases) {
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // No thread is needed: header, points and facet come to at most 100 bytes, which the pipe
        // holds until the reader starts.
        raw(fds[1], c.head.data(), c.head.size() * sizeof(std::int64_t));
        if (c.points) raw(fds[1], pts, sizeof pts);
        if (c.facets) raw(fds[1], facet, sizeof facet);
        ::close(fds[1]);
        TetgenInput in;
        std::string message;
        EXPECT_FALSE(read_tetgen_input(fds[0], in, message, 10)) << c.name;
        ::close(fds[0]);
        EXPECT_NE(message.find(c.expected), std::string::npos) << c.name << ": " << message;
    }
}

}  // namespace
}  // namespace veltrim::geometry::detail
