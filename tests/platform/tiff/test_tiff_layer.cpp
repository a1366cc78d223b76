/*
 * Checks the TIFF reader and writer by making small files, reading them back and comparing
 * samples, page order, descriptions and messages. Most reader tests start from a fixture file
 * written with a chosen layout and derive the expected samples from the same formula; some then
 * damage bytes of the file. Writer tests read their output back through the reader, or through
 * libtiff itself where file offsets matter. The message sink is state shared by all tests here: it
 * is set to the logger at start-up, and a test that replaces it has to put it back. Files are
 * written by relative name into the working directory, so their names must differ between tests.
 */
#include "platform/tiff/Reader.h"
#include "platform/tiff/Writer.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/support/NonRegularFiles.h"
#include "tests/platform/tiff/TiffFixture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace veltrim {
namespace {

using test::TiffLayout;

// The layer's messages go where the application sends them: here, as in the program, to logger().
void SinkToLogger() {
    // The array is indexed by the numeric value of the level, so its order has to follow the
    // enumeration. A level added there needs an entry here, or the index runs past the end.
    tiff::SetMessageSink([](tiff::MessageLevel level, const std::string& text) {
        const spdlog::level::level_enum to[] = {spdlog::level::trace, spdlog::level::debug, spdlog::level::warn,
                                                spdlog::level::err};
        // The text is passed as an argument and not as the format string, so braces in a file name
        // or libtiff message are printed as they are.
        logger().log(to[static_cast<int>(level)], "{}", text);
    });
}
// The comma expression calls SinkToLogger while the globals are initialised, before main runs the
// tests; the value true only gives the constant something to hold.
const bool sinkSet = (SinkToLogger(), true);

// Collects what reaches the layer's sink while it lives; then the logger takes over again.
class SinkCapture {
public:
    // The sink keeps a pointer to this object, so the object must stay in place until the
    // destructor has replaced the sink. The mutex member already rules out copying and moving.
    SinkCapture() {
        tiff::SetMessageSink([this](tiff::MessageLevel level, const std::string& text) {
            std::lock_guard<std::mutex> lock(mutex_);
            lines_.emplace_back(level, text);
        });
    }
    ~SinkCapture() { SinkToLogger(); }
    // Returns a copy taken under the lock, so a caller can walk the lines while further messages
    // arrive.
    std::vector<std::pair<tiff::MessageLevel, std::string>> lines() {
        std::lock_guard<std::mutex> lock(mutex_);
        return lines_;
    }
    // Lines holding `part`.
    std::vector<std::string> with(const std::string& part) {
        // Works on the copy from lines(), which takes the lock itself. Locking here as well would
        // deadlock, as std::mutex is not recursive.
        std::vector<std::string> out;
        for (const auto& l : lines())
            if (l.second.find(part) != std::string::npos) out.push_back(l.second);
        return out;
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<tiff::MessageLevel, std::string>> lines_;
};

// Gives a repeatable sample value that depends on page, row, column and sample, so that a mix-up
// of any of them shows. At 8 bits, page 1, row 2, column 3, sample 0 gives v = 7919 + 262 + 51 =
// 8232 and 8232 % 255 = 72, while sample 1 of the same pixel gives 115.
uint64_t Pattern(int p, uint32_t r, uint32_t c, int s, int bits) {
    const uint64_t v = uint64_t(p) * 7919 + uint64_t(r) * 131 + uint64_t(c) * 17 + uint64_t(s) * 100003;
    // At 32 bits the offset sets the top bit, so a reader that treats samples as signed or narrows
    // them fails. For sample 0 of the pages used here the sum stays below 2^32; the shift in the
    // other branch is done in 64 bits.
    return bits == 32 ? v * 40503 + 0x80000000u : (v % ((uint64_t(1) << bits) - 1));
}

// Reads the current page and widens its samples to 64 bits, so one comparison serves 8, 16 and 32
// bits. It uses EXPECT because the ASSERT macros need a function returning void; after a failed
// read the caller still gets a vector of the page's size.
std::vector<uint64_t> ReadAll(tiff::Reader& r) {
    const int bytes = r.bitsPerSample() / 8;
    std::vector<unsigned char> buf(size_t(r.width()) * r.height() * bytes);
    EXPECT_TRUE(r.readSamples(buf.data(), buf.size()));
    std::vector<uint64_t> v(size_t(r.width()) * r.height());
    for (size_t i = 0; i < v.size(); ++i) {
        // Only the low bytes are filled, so x must start at zero. This relies on a little-endian
        // host: the bytes BF 0B become 0x0BBF = 3007.
        uint64_t x = 0;
        std::memcpy(&x, buf.data() + i * bytes, bytes);
        v[i] = x;
    }
    return v;
}

// The name becomes part of both the test name and the file name, so it has to be unique and made
// of letters, digits and underscores.
struct LayoutCase {
    const char* name;
    TiffLayout layout;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// LayoutCase; otherwise failures print the raw bytes of the struct.
void PrintTo(const LayoutCase& c, std::ostream* os) { *os << c.name; }

// The parameter pairs a layout with a bit depth, which replaces the depth stored in the layout.
class ReaderLayouts : public ::testing::TestWithParam<std::tuple<LayoutCase, int>> {};

TEST_P(ReaderLayouts, GivesSampleZeroOfEveryPixelRowByRow) {
    TiffLayout L = std::get<0>(GetParam()).layout;
    L.bits = std::get<1>(GetParam());
    L.description = "hello=1\nslices=3";
    // Neither size is a multiple of 16, so tiles are padded at the right and bottom edges. 23 rows
    // also leave a short last strip for the strip heights 4, 5, 6 and 7; with 5 rows a strip the
    // last one has 3.
    const uint32_t w = 37, h = 23;
    // The bit depth is part of the name so that the instances of one layout do not overwrite each
    // other's file.
    const std::string path = std::string("layout_") + std::get<0>(GetParam()).name + std::to_string(L.bits) + ".tif";
    auto value = [&](int p, uint32_t r, uint32_t c, int s) { return Pattern(p, r, c, s, L.bits); };
    ASSERT_TRUE(test::WriteTiffFixture(path, L, test::Pages(3, w, h), value));

    auto reader = tiff::Reader::Open(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->description(), "hello=1\nslices=3");
    EXPECT_EQ(reader->pageCount(), 3);
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(reader->pageIndex(), p);
        EXPECT_EQ(reader->bitsPerSample(), L.bits);
        EXPECT_EQ(reader->width(), w);
        EXPECT_EQ(reader->height(), h);
        const std::vector<uint64_t> v = ReadAll(*reader);
        // Mismatches are counted and checked once a page, so a broken layout gives one failure
        // instead of one for each of the 851 pixels.
        size_t bad = 0;
        for (uint32_t r = 0; r < h; ++r)
            for (uint32_t c = 0; c < w; ++c) bad += v[size_t(r) * w + c] != value(p, r, c, 0);
        EXPECT_EQ(bad, 0u) << "page " << p;
        // True after pages 0 and 1, false on the last page. The check after the loop shows that
        // the failed step leaves the reader on page 2.
        EXPECT_EQ(reader->next(), p < 2);
    }
    EXPECT_EQ(reader->pageIndex(), 2);
}

// testing::Values deduces its argument types, so each entry must already be a LayoutCase. The
// declared parameter type here is what lets {} stand for a default layout.
LayoutCase Case(const char* name, TiffLayout L) { return {name, L}; }

// Twelve layouts times three depths make 36 tests, with names such as strips5_16.
INSTANTIATE_TEST_SUITE_P(
    Layouts, ReaderLayouts,
    ::testing::Combine(
        ::testing::Values(Case("strip", {}), Case("strips5", [] { TiffLayout L; L.rowsPerStrip = 5; return L; }()),
                          Case("tiles", [] { TiffLayout L; L.tiled = true; return L; }()),
                          Case("lzw", [] { TiffLayout L; L.compression = COMPRESSION_LZW; L.rowsPerStrip = 4; return L; }()),
                          Case("deflate_tiles", [] { TiffLayout L; L.compression = COMPRESSION_ADOBE_DEFLATE; L.tiled = true; return L; }()),
                          Case("packbits", [] { TiffLayout L; L.compression = COMPRESSION_PACKBITS; return L; }()),
                          Case("bigendian", [] { TiffLayout L; L.bigEndian = true; L.rowsPerStrip = 7; return L; }()),
                          Case("bigtiff", [] { TiffLayout L; L.bigTiff = true; L.bigEndian = true; return L; }()),
                          Case("rgb", [] { TiffLayout L; L.samplesPerPixel = 3; L.rowsPerStrip = 6; return L; }()),
                          Case("rgb_tiles", [] { TiffLayout L; L.samplesPerPixel = 3; L.tiled = true; return L; }()),
                          Case("planar", [] { TiffLayout L; L.samplesPerPixel = 3; L.planarSeparate = true; L.rowsPerStrip = 4; return L; }()),
                          Case("planar_tiles", [] { TiffLayout L; L.samplesPerPixel = 2; L.planarSeparate = true; L.tiled = true; return L; }())),
        ::testing::Values(8, 16, 32)),
    [](const auto& info) { return std::string(std::get<0>(info.param).name) + "_" + std::to_string(std::get<1>(info.param)); });

TEST(Reader, RefusesMissingAndNonTiffFilesWithoutErrorLines) {
    test::LogCapture log;
    EXPECT_FALSE(tiff::Reader::Open("no_such_file.tif"));
    test::WriteBytes("not_a_tiff.tif", std::vector<unsigned char>(100, 'x'), 100);
    EXPECT_FALSE(tiff::Reader::Open("not_a_tiff.tif"));
    // A refused open may log, but below warning level: the caller decides whether a file that is
    // no TIFF is a problem.
    for (const auto& l : log.lines()) EXPECT_LT(l.level, spdlog::level::warn) << l.text;
}

// The reason of a refused open: what the file is (a pipe is never opened), what the system says, or
// why libtiff cannot read it.
TEST(Reader, RefusalsSayWhy) {
    test::NonRegularFiles files;
    std::string reason;
    for (const test::NonRegularFiles::Case& c : files.cases()) {
        EXPECT_FALSE(tiff::Reader::Open(c.path, reason)) << c.path;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << reason;
    }
    test::WriteBytes("text.tif", std::vector<unsigned char>(100, 'x'), 100);
    EXPECT_FALSE(tiff::Reader::Open("text.tif", reason));
    EXPECT_NE(reason.find("text.tif is not a TIFF file libtiff can read: Not a TIFF"), std::string::npos) << reason;
    // Opened as another user because root is not held back by file permissions. Where the helper
    // answers with kNoUnprivilegedUser, the check below is skipped.
    const std::string asNobody = test::AsUnprivilegedUser([&] {
        std::string why;
        tiff::Reader::Open(files.unreadableFile(), why);
        return why;
    });
    if (asNobody != test::kNoUnprivilegedUser) {
        EXPECT_NE(asNobody.find("unreadable.tif: Permission denied"), std::string::npos) << asNobody;
    }
}

// A page that cannot be decoded must not stop the file from opening: header and directories are
// intact here, so Open succeeds and readSamples fails.
TEST(Reader, ReportsUndecodablePagesAndOtherBitDepthsThroughTheLogger) {
    TiffLayout L;
    L.compression = COMPRESSION_LZW;
    ASSERT_TRUE(test::WriteTiffFixture("lzw.tif", L, test::Pages(2, 64, 64),
                                       [](int, uint32_t r, uint32_t c, int) { return (r * 7 + c * 13) % 5000; }));
    std::vector<unsigned char> bytes = test::ReadBytes("lzw.tif");
    // Wipe the compressed data of the first page (it starts right after the 8-byte header).
    for (size_t i = 8; i < 200; ++i) bytes[i] = 0xFF;
    test::WriteBytes("lzw_broken.tif", bytes, bytes.size());

    test::LogCapture log;
    // The capture has to begin before the open and ends with GetCapturedStderr; libtiff's own
    // default handlers would print to standard error.
    testing::internal::CaptureStderr();
    auto reader = tiff::Reader::Open("lzw_broken.tif");
    ASSERT_TRUE(reader);
    std::vector<unsigned char> buf(64 * 64 * 2);
    EXPECT_FALSE(reader->readSamples(buf.data(), buf.size()));
    EXPECT_FALSE(reader->readSamples(buf.data(), 10)) << "buffer too small";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "libtiff must not write to standard error";
    bool libtiffError = false;
    // rfind with position 0 matches only at the start of the text, so this asks for the prefix
    // that marks messages coming from libtiff.
    for (const auto& l : log.lines()) libtiffError |= l.level == spdlog::level::err && l.text.rfind("libtiff: ", 0) == 0;
    EXPECT_TRUE(libtiffError);

    TiffLayout L12;
    L12.bits = 12;
    ASSERT_TRUE(test::WriteTiffFixture("bits12.tif", L12, test::Pages(1, 8, 8), [](int, uint32_t, uint32_t, int) { return 0; }));
    auto r12 = tiff::Reader::Open("bits12.tif");
    ASSERT_TRUE(r12);
    EXPECT_EQ(r12->bitsPerSample(), 12);
    // The buffer of 8192 bytes is far larger than an 8 x 8 page needs, so the refusal comes from
    // the bit depth and not from the size.
    EXPECT_FALSE(r12->readSamples(buf.data(), buf.size()));
}

// A 1 x 1 8-bit page whose tile tags claim 65536 x 65536 pixels (a 4 GiB tile).
void HugeTileFile(const std::string& path) {
    TiffLayout L;
    L.bits = 8;
    L.tiled = true;
    ASSERT_TRUE(test::WriteTiffFixture(path, L, test::Pages(1, 1, 1), [](int, uint32_t, uint32_t, int) { return 7; }));
    std::vector<unsigned char> b = test::ReadBytes(path);
    // The offsets below hold for classic TIFF only, and the plain memcpy needs file and host to be
    // little-endian.
    ASSERT_EQ(b[0], 'I') << "a classic little-endian file";
    uint32_t ifd = 0;
    uint16_t entries = 0;
    // Bytes 4 to 7 of the header hold the offset of the first directory, which starts with a
    // 16-bit entry count.
    std::memcpy(&ifd, &b[4], 4);
    std::memcpy(&entries, &b[ifd], 2);
    int patched = 0;
    for (uint16_t i = 0; i < entries; ++i) {
        // Directory entries take 12 bytes: tag (2), type (2), count (4), value (4). Entry 3 thus
        // starts 2 + 36 bytes after the directory's start.
        unsigned char* e = &b[ifd + 2 + 12 * size_t(i)];
        uint16_t tag = 0;
        std::memcpy(&tag, e, 2);
        if (tag != TIFFTAG_TILEWIDTH && tag != TIFFTAG_TILELENGTH) continue;
        // 65536 is one more than a SHORT can hold, so the type is changed to LONG along with the
        // value. One LONG still fits into the entry's own value field, so nothing else in the file
        // moves.
        const uint16_t type = TIFF_LONG;
        const uint32_t value = 65536;
        std::memcpy(e + 2, &type, 2);
        std::memcpy(e + 8, &value, 4);
        ++patched;
    }
    // Both tags must have been found, or the file would not claim the size that the test is about.
    ASSERT_EQ(patched, 2);
    test::WriteBytes(path, b, b.size());
}

// Exit status of reading huge_tile.tif with at most 1 GiB more address space: 0 refused with the
// tile message, 2 out of memory, others wrong.
int ReadHugeTileWithLittleMemory() {
    test::LogCapture log;
    const test::AddressSpaceLimit limit(double(1 << 30));
    // Without a working limit the result would prove nothing, so this ends in a failure with its
    // own status.
    if (!limit.active()) return 5;
    try {
        auto r = tiff::Reader::Open("huge_tile.tif");
        unsigned char px = 0;
        // One byte is enough for the 1 x 1 page of 8 bits, so a refusal cannot be blamed on the
        // buffer.
        if (!r || r->width() != 1 || r->readSamples(&px, 1)) return 1;
    } catch (const std::bad_alloc&) {
        // Reached when something tried to allocate more than the limit allows, such as the 4 GiB
        // tile; the refusal must come before that.
        return 2;
    }
    return test::LogCapture::count(log.lines(), spdlog::level::err,
                                   "TIFF page 0: tiles of 65536 x 65536 pixels are not read") == 1
               ? 0
               : 4;
}

TEST(Reader, RefusesTilesFarLargerThanTheirPageWithoutAllocatingThem) {
    // The threadsafe style runs this test from its top in the child, so the file is written there
    // again, before the limit is set.
    HugeTileFile("huge_tile.tif");
    // In a fresh child process (the test binary run again), so that the limit binds nothing else.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child with the helper's status at once, without running exit handlers or
    // static destructors.
    EXPECT_EXIT(std::_Exit(ReadHugeTileWithLittleMemory()), testing::ExitedWithCode(0), "");
}

TEST(Writer, WritesEightBitPagesThatReadBack) {
    const uint32_t w = 300, h = 7;  // strips of several rows, odd sizes
    {
        // The inner block destroys the writer before the file is opened for reading.
        auto writer = tiff::Writer::Open("w8.tif", w, h, 3, 8, false, "desc=1");
        ASSERT_TRUE(writer);
        std::vector<uint8_t> page(w * h);
        for (int p = 0; p < 3; ++p) {
            // The cast wraps modulo 256: pixel 100 of page 1 is 301, stored as 45. Pages differ by
            // one in every pixel, so a swapped page is noticed.
            for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint8_t>(i * 3 + p);
            ASSERT_TRUE(writer->writePage(page.data()));
        }
        EXPECT_EQ(writer->pagesWritten(), 3);
        EXPECT_FALSE(writer->writePage(page.data())) << "past the page count";
        // The refused fourth page does not count as an error of the file: all announced pages were
        // written, so close succeeds.
        EXPECT_TRUE(writer->close());
    }
    auto reader = tiff::Reader::Open("w8.tif");
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->pageCount(), 3);
    EXPECT_EQ(reader->description(), "desc=1");
    for (int p = 0; p < 3; ++p) {
        EXPECT_EQ(reader->bitsPerSample(), 8);
        const std::vector<uint64_t> v = ReadAll(*reader);
        for (size_t i = 0; i < v.size(); ++i) ASSERT_EQ(v[i], static_cast<uint8_t>(i * 3 + p)) << i;
        EXPECT_EQ(reader->description(), p == 0 ? "desc=1" : "") << "description on the first page only";
        reader->next();
    }
}

TEST(Writer, SixteenBitPagesAreContiguousAfterTheDirectories) {
    const uint32_t w = 5, h = 3;
    {
        // There is no call of close here: leaving the block must be enough to complete the file.
        auto writer = tiff::Writer::Open("w16.tif", w, h, 4, 16, false, "slices=4");
        ASSERT_TRUE(writer);
        std::vector<uint16_t> page(w * h);
        for (int p = 0; p < 4; ++p) {
            for (size_t i = 0; i < page.size(); ++i) page[i] = static_cast<uint16_t>(1000 * p + i);
            ASSERT_TRUE(writer->writePage(page.data()));
        }
    }
    TIFF* tif = TIFFOpen("w16.tif", "r");
    ASSERT_TRUE(tif);
    uint64_t expected = 0;
    for (int p = 0; p < 4; ++p) {
        // Looking at strile 0 alone suffices because the byte count checked below, 5 x 3 x 2 = 30,
        // is that of a whole page.
        const uint64_t offset = TIFFGetStrileOffset(tif, 0);
        if (p > 0) {
            EXPECT_EQ(offset, expected) << "page " << p << " follows page " << p - 1;
        }
        // The next page has to start where this one ends. The first page's own offset is left
        // open, as it depends on the size of the directories.
        expected = offset + TIFFGetStrileByteCount(tif, 0);
        EXPECT_EQ(TIFFGetStrileByteCount(tif, 0), w * h * 2);
        TIFFReadDirectory(tif);
    }
    TIFFClose(tif);
    auto reader = tiff::Reader::Open("w16.tif");
    ASSERT_TRUE(reader);
    for (int p = 0; p < 3; ++p) reader->next();
    EXPECT_EQ(reader->bitsPerSample(), 16);
    // Three steps lead to page 3, whose pixel 7 was written as 1000 * 3 + 7.
    EXPECT_EQ(ReadAll(*reader)[7], 3007u);

    // Fewer pages than announced: close reports it.
    auto partial = tiff::Writer::Open("w_partial.tif", w, h, 3, 16);
    ASSERT_TRUE(partial);
    ASSERT_TRUE(partial->writePage(std::vector<uint16_t>(w * h).data()));
    EXPECT_FALSE(partial->close());
}

TEST(Writer, BigTiffAndUncreatablePaths) {
    {
        auto writer = tiff::Writer::Open("big.tif", 4, 4, 1, 8, true);
        ASSERT_TRUE(writer);
        std::vector<uint8_t> page(16, 200);
        ASSERT_TRUE(writer->writePage(page.data()));
    }
    const std::vector<unsigned char> bytes = test::ReadBytes("big.tif");
    ASSERT_GE(bytes.size(), 4u);
    // The version follows the two byte-order bytes; in a little-endian file its low byte comes
    // first. Classic TIFF has 42 there.
    EXPECT_EQ(bytes[2], 43) << "BigTIFF version number";
    auto reader = tiff::Reader::Open("big.tif");
    ASSERT_TRUE(reader);
    EXPECT_EQ(ReadAll(*reader), std::vector<uint64_t>(16, 200));

    test::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(tiff::Writer::Open("no_such_dir/x.tif", 4, 4, 1));
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(Messages, GoToTheSinkTheApplicationSetsAndElseToStandardError) {
    TiffLayout L12;
    L12.bits = 12;
    ASSERT_TRUE(test::WriteTiffFixture("sink12.tif", L12, test::Pages(1, 8, 8), [](int, uint32_t, uint32_t, int) { return 0; }));
    std::vector<unsigned char> buf(256);
    {
        // The capture object lives in its own block, so its destructor has set the logger sink
        // again before the null sink is installed below.
        SinkCapture sink;
        testing::internal::CaptureStderr();
        auto r = tiff::Reader::Open("sink12.tif");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->readSamples(buf.data(), buf.size()));
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
        const auto lines = sink.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].first, tiff::MessageLevel::Error);
        EXPECT_EQ(lines[0].second, "TIFF page 0: cannot read samples of 12 bits");
    }
    // With no sink set, messages fall back to standard error, one line each.
    tiff::SetMessageSink(nullptr);
    testing::internal::CaptureStderr();
    {
        auto r = tiff::Reader::Open("sink12.tif");
        ASSERT_TRUE(r);
        EXPECT_FALSE(r->readSamples(buf.data(), buf.size()));
    }
    const std::string err = testing::internal::GetCapturedStderr();
    // Restored before the comparison, so later tests log as usual whatever its result.
    SinkToLogger();
    EXPECT_EQ(err, "TIFF page 0: cannot read samples of 12 bits\n");
}

struct RepeatCase {
    const char* name;
    int pages;
    size_t tags;
};

class RepeatedWarnings : public ::testing::TestWithParam<RepeatCase> {};

// Every page carries the same private tags, unknown to libtiff: it notes each of them on every page.
TEST_P(RepeatedWarnings, AreReportedOncePerFileWithTheirCount) {
    const RepeatCase c = GetParam();
    TiffLayout L;
    L.bits = 8;
    // Numbers count up from 40000 so that the notes can be matched to tags by position further
    // down.
    for (size_t i = 0; i < c.tags; ++i) L.privateTags.push_back(static_cast<uint32_t>(40000 + i));
    const std::string path = std::string("private_") + c.name + ".tif";
    ASSERT_TRUE(test::WriteTiffFixture(path, L, test::Pages(static_cast<size_t>(c.pages), 4, 4),
                                       [](int p, uint32_t, uint32_t, int) { return p; }));
    // Set up after the fixture is written, so only messages from reading are collected.
    SinkCapture sink;
    {
        auto r = tiff::Reader::Open(path);
        ASSERT_TRUE(r);
        std::vector<unsigned char> buf(16);
        int pages = 0;
        // Each page is visited, since the repeats arise as libtiff reads one directory after
        // another. The notes are held back until the reader is destroyed at the end of the block.
        do {
            EXPECT_TRUE(r->readSamples(buf.data(), buf.size()));
            ++pages;
        } while (r->next());
        EXPECT_EQ(pages, c.pages);
        EXPECT_TRUE(sink.with("Unknown field").empty()) << "reported while the file is open";
    }
    // Only the first kMaxDistinct different messages are kept in full; the rest are merely
    // counted.
    const size_t kept = std::min(c.tags, tiff::MessageContext::kMaxDistinct);
    const auto notes = sink.with("Unknown field with tag");
    ASSERT_EQ(notes.size(), kept);
    for (size_t i = 0; i < kept; ++i) {
        EXPECT_NE(notes[i].find("tag " + std::to_string(40000 + i)), std::string::npos) << notes[i];
        // The count is added only for repeats: thirty_pages ends its notes with "(30 times in
        // private_thirty_pages.tif)", one_page has no such ending.
        if (c.pages > 1)
            EXPECT_NE(notes[i].find("(" + std::to_string(c.pages) + " times in " + path + ")"), std::string::npos)
                << notes[i];
        else
            EXPECT_EQ(notes[i].find("times"), std::string::npos) << notes[i];
    }
    const auto further = sink.with("further warnings in " + path);
    // The summary counts occurrences and not distinct tags: in many_tags each tag beyond the limit
    // adds 12, one for each page.
    if (c.tags > kept) {
        ASSERT_EQ(further.size(), 1u);
        EXPECT_EQ(further[0].find("libtiff: " + std::to_string((c.tags - kept) * c.pages) + " further warnings"), 0u)
            << further[0];
    } else {
        EXPECT_TRUE(further.empty());
    }
    // The bound holds for all lines together: the kept notes plus one summary, however many pages
    // the file has.
    EXPECT_LE(sink.lines().size(), tiff::MessageContext::kMaxDistinct + 1);
}

// many_tags reaches the summary branch only while its 200 tags exceed kMaxDistinct; raising that
// limit calls for more tags here.
INSTANTIATE_TEST_SUITE_P(Files, RepeatedWarnings,
                         ::testing::Values(RepeatCase{"one_page", 1, 3}, RepeatCase{"thirty_pages", 30, 3},
                                           RepeatCase{"many_tags", 12, 200}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veltrim
