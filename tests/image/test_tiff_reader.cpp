/*
 * Drives the stack reader and writer through real files in the working directory. A test writes a
 * fixture whose samples are computed from page, row and column, calls ReadTif, ReadTifFirstFrame
 * or GetDescription, and recomputes the formula to see which page and pixel a value came from.
 * Failures are checked by return value, stderr text, captured log lines and what is left in the
 * output frames, so message wording and partial results are part of the contract. WriteTif is
 * checked by reading its files back, both with this program's reader and with tifffile. File names
 * are fixed and some are reused, so tests sharing a directory must not run at the same time.
 */
#include "image/TiffReader.h"
#include "platform/tiff/Reader.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/LogCapture.h"
#include "tests/platform/tiff/TiffFixture.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <tbb/global_control.h>
#include <tbb/parallel_for.h>

#include <sys/resource.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <thread>

namespace veltrim {
namespace {

using test::LogCapture;
using test::TiffLayout;
using Level = spdlog::level::level_enum;

// Compared as a whole with stderr (plus a newline) and with one error line in the log, so a change
// of wording in the reader has to be made here too.
const char* const kOpenError = "ERROR reading (not existent, not accessible or no TIFF file)";
const char* const kFormatError = "ERROR: TinyTIFFReader_getBitsPerSample wrong format";

// A 16-bit stack whose every sample of page p is p (so a slice tells which page it came from).
void PageIndexStack(const std::string& path, int pages, uint32_t w = 6, uint32_t h = 4, const std::string& desc = "") {
    // The ASSERT below returns from this helper alone when it fails: the calling test goes on with
    // whatever file is there, and the recorded failure marks it as failed.
    TiffLayout L;
    L.description = desc;
    ASSERT_TRUE(test::WriteTiffFixture(path, L, test::Pages(pages, w, h), [](int p, uint32_t, uint32_t, int) { return p; }));
}

// Undoes the reader's division by 65535, so it holds for 16-bit unsigned stacks only. Page 11 is
// read as 11 / 65535, about 0.000168, and comes back as 11; lround absorbs the rounding of the
// division. The top-left sample is enough because a page is uniform.
int PageOf(const Eigen::MatrixXd& slice) { return static_cast<int>(std::lround(slice(0, 0) * 65535.0)); }

// Keeps the order of the slices, so comparing with a list checks selection, order and slice count
// at once. A frame without slices gives an empty list.
std::vector<int> PagesOf(const image_t& frame) {
    std::vector<int> v;
    for (const auto& s : frame) v.push_back(PageOf(s));
    return v;
}

// Matches whole log texts, not parts of them.
bool Contains(const std::vector<std::string>& lines, const std::string& text) {
    return std::find(lines.begin(), lines.end(), text) != lines.end();
}

// ---- GetDescription ----

struct DescCase {
    // Goes into the fixture's image description unchanged, line breaks included.
    const char* description;
    bool ok;
    int slices, channels, frames;  // expected out-parameters (77: untouched)
};

// The keys are looked up in the order slices, frames, channels, whatever their order in the text:
// with "slices=3 frames=4 channels=10" the 10 is refused after 3 and 4 have been stored. A missing
// key gives 1.
TEST(GetDescription, ParsesKeysInOrderAndStopsAtTheFirstBadValue) {
    // The rows pin the limits: slices 999 passes, 0 and 1000 do not; channels 9 passes, 10 does
    // not. Numbers too large for an int are refused, not wrapped. The first key followed by digits
    // wins, so "slices=" with nothing behind it is passed over. The match is case-sensitive and
    // may start inside a word: "nslices=5" gives 5.
    const DescCase cases[] = {
        {"", true, 1, 1, 1},
        {"no keys here", true, 1, 1, 1},
        {"ImageJ=1.53t\nimages=48\nchannels=2\nslices=8\nframes=3\nhyperstack=true\n", true, 8, 2, 3},
        {"slices=0", false, 77, 77, 77},
        {"slices=1000", false, 77, 77, 77},
        {"slices=999", true, 999, 1, 1},
        {"slices=3\nframes=4\nchannels=10", false, 3, 77, 4},
        {"slices=3 frames=0 channels=2", false, 3, 77, 77},
        {"frames=999 channels=9", true, 1, 9, 999},
        {"slices=3 and later slices=5", true, 3, 1, 1},
        {"slices=007", true, 7, 1, 1},
        {"slices=\nslices=6", true, 6, 1, 1},
        {"slices=99999999999999999999999", false, 77, 77, 77},
        {"slices=2147483648", false, 77, 77, 77},
        {"Slices=4 nslices=5", true, 5, 1, 1},
    };
    for (const DescCase& c : cases) {
        const std::string path = "desc.tif";
        PageIndexStack(path, 1, 2, 2, c.description);
        // No row expects 77 as a parsed value, so a 77 left afterwards proves that the parameter
        // was not written.
        int slices = 77, channels = 77, frames = 77;
        EXPECT_EQ(GetDescription(path, slices, channels, frames), c.ok) << c.description;
        EXPECT_EQ(slices, c.slices) << c.description;
        EXPECT_EQ(channels, c.channels) << c.description;
        EXPECT_EQ(frames, c.frames) << c.description;
    }
}

TEST(GetDescription, LogsTheTriedPathAndTheParsedValues) {
    PageIndexStack("d.tif", 1, 2, 2, "channels=2\nslices=8\nframes=3");
    LogCapture log;
    int s = 0, c = 0, f = 0;
    ASSERT_TRUE(GetDescription("d.tif", s, c, f));
    std::vector<std::string> lines = log.texts();
    EXPECT_TRUE(Contains(lines, "Trying to parse image description with path d.tif"));
    EXPECT_TRUE(Contains(lines, "Image description successfully parsed: layerPerImg=8 numChannel=2 frames=3"));

    // A file that cannot be opened must leave the three values as they were, hence the sum of 15.
    s = c = f = 5;
    EXPECT_FALSE(GetDescription("missing.tif", s, c, f));
    EXPECT_EQ(s + c + f, 15);
    // Compared with the complete list, so texts() has to return just what was logged since the
    // call before. It shows that a failed open adds no success line.
    lines = log.texts();
    EXPECT_EQ(lines, std::vector<std::string>{"Trying to parse image description with path missing.tif"});
}

// ---- ReadTif: scaling, bit depths ----

TEST(ReadTif, ScalesEightSixteenAndThirtyTwoBitSamplesToTheUnitInterval) {
    struct Case {
        int bits;
        uint64_t value;
        double expected;
    };
    // The values are exact fifths of the full range: 51 / 255, 13107 / 65535 and 858993459 /
    // 4294967295 are all 0.2. One correctly rounded division therefore gives the same double as
    // the literal 0.2, which is why the check below can ask for equality without a tolerance.
    for (const Case& c : {Case{8, 51, 0.2}, Case{8, 255, 1.0}, Case{16, 65535, 1.0}, Case{16, 0, 0.0},
                          Case{16, 13107, 0.2}, Case{32, 4294967295u, 1.0}, Case{32, 858993459u, 0.2}}) {
        TiffLayout L;
        L.bits = c.bits;
        // A 3 x 5 page (rows x columns): value at (1, 4), zero elsewhere.
        ASSERT_TRUE(test::WriteTiffFixture("scale.tif", L, test::Pages(1, 5, 3),
                                           [&](int, uint32_t r, uint32_t col, int) { return r == 1 && col == 4 ? c.value : 0; }));
        image_t frame;
        ASSERT_TRUE(ReadTifFirstFrame("scale.tif", 1, 1, frame, -1, -1, -1, -1, 0)) << c.bits;
        ASSERT_EQ(frame.size(), 1u);
        // Rows and columns differ on purpose: a transposed slice would fail here, before the
        // element at column 4 is looked up.
        ASSERT_EQ(frame[0].rows(), 3);
        ASSERT_EQ(frame[0].cols(), 5);
        EXPECT_EQ(frame[0](1, 4), c.expected) << c.bits << " bits, value " << c.value;
        // The samples cannot be negative, so a sum equal to the one value proves that the other 14
        // are zero.
        EXPECT_EQ(frame[0].sum(), c.expected);
    }
}

TEST(ReadTif, FloatSamplesAreDividedByTheLargestOneReadAndNonFiniteOnesReadAsZero) {
    // The fixture callback returns samples as integers, so a float has to be passed as its bit
    // pattern. A cast would convert the number: 312.5 would become the integer 312.
    auto bits = [](float v) {
        uint32_t u = 0;
        std::memcpy(&u, &v, sizeof u);
        return uint64_t(u);
    };
    TiffLayout L;
    L.bits = 32;
    L.sampleFormat = SAMPLEFORMAT_IEEEFP;
    L.description = "slices=2\nframes=2";
    // Two frames of two 3 x 5 pages (rows x columns); the largest value, 313, on the last page.
    ASSERT_TRUE(test::WriteTiffFixture("float.tif", L, test::Pages(4, 5, 3), [&](int p, uint32_t r, uint32_t c, int) {
        // A NaN or an infinity must neither become the divisor nor reach the slices; both are
        // expected back as 0.
        if (r == 0 && c == 0) return bits(std::numeric_limits<float>::quiet_NaN());
        if (r == 0 && c == 1) return bits(-std::numeric_limits<float>::infinity());
        if (r == 2 && c == 3) return bits(-1.5f);
        // The background is 0.125 * (p + 1), and the pixel at (1, 4) gets 312.5 more: 312.625,
        // 312.75, 312.875 and 313 on pages 0 to 3. These are exact in a float, so the expected
        // quotients need no allowance for the fixture.
        return bits(0.125f * float(p + 1) + 312.5f * float(r == 1 && c == 4));
    }));
    // The divisor is known only after the last page, and pages may be read in a different order on
    // four threads. The result has to be the same as on one.
    for (int threads : {1, 4}) {
        tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
        std::vector<image_t> out;
        ASSERT_TRUE(ReadTif("float.tif", 2, {true}, 2, out, -1, -1, -1, -1)) << threads;
        ASSERT_EQ(out.size(), 2u);
        for (int p = 0; p < 4; ++p) {
            // Page p is slice p % 2 of frame p / 2. Both frames share the divisor 313, so
            // brightness stays comparable over time.
            const Eigen::MatrixXd& s = out[static_cast<size_t>(p / 2)][static_cast<size_t>(p % 2)];
            EXPECT_EQ(s(0, 0), 0.0);
            EXPECT_EQ(s(0, 1), 0.0);
            // Negative samples are divided like the others and not clamped to 0.
            EXPECT_DOUBLE_EQ(s(2, 3), -1.5 / 313.0);
            EXPECT_DOUBLE_EQ(s(1, 4), (0.125 * (p + 1) + 312.5) / 313.0);
            EXPECT_DOUBLE_EQ(s(2, 2), 0.125 * (p + 1) / 313.0);
        }
        // Frame 0 read alone is divided by its own largest value (on its second page).
        image_t first;
        // The divisor covers what was read, not the whole file: pages 0 and 1 peak at 312.625 and
        // 312.75, so the second slice reaches 1.0 here, while ReadTif above gave it 312.75 / 313.
        ASSERT_TRUE(ReadTifFirstFrame("float.tif", 2, 1, first, -1, -1, -1, -1, 0));
        EXPECT_DOUBLE_EQ(first[1](1, 4), 1.0);
        EXPECT_DOUBLE_EQ(first[0](1, 4), 312.625 / 312.75);
    }
    // Without a positive value nothing is divided.
    ASSERT_TRUE(test::WriteTiffFixture("negative.tif", L, test::Pages(2, 5, 3),
                                       [&](int, uint32_t, uint32_t, int) { return bits(-2.0f); }));
    // L still describes float samples here. The largest value is -2, and dividing by it would turn
    // the slice into ones, so the samples must come back unchanged.
    image_t negative;
    ASSERT_TRUE(ReadTifFirstFrame("negative.tif", 2, 1, negative, -1, -1, -1, -1, 0));
    EXPECT_EQ(negative[0](1, 1), -2.0);
}

TEST(ReadTif, RefusesSignedIntegerAndNarrowFloatSamplesWithTheirReason) {
    struct Case {
        int bits;
        uint16_t format;
        const char* message;
    };
    // Both are 16 bits wide, a depth that is accepted for unsigned samples, so it is the sample
    // format that has to be looked at and named in the message.
    for (const Case& c : {Case{16, SAMPLEFORMAT_INT, "ERROR: page 0 holds signed integer samples; unsigned integer and "
                                                     "32-bit floating-point samples are read (convert the stack, for "
                                                     "example in ImageJ)"},
                          Case{16, SAMPLEFORMAT_IEEEFP, "ERROR: page 0 holds 16-bit floating-point samples; only 32-bit "
                                                        "ones are read"}}) {
        TiffLayout L;
        L.bits = c.bits;
        L.sampleFormat = c.format;
        ASSERT_TRUE(test::WriteTiffFixture("signed.tif", L, test::Pages(2, 4, 4), [](int, uint32_t, uint32_t, int) { return 7; }));
        LogCapture log;
        testing::internal::CaptureStderr();
        image_t frame;
        EXPECT_FALSE(ReadTifFirstFrame("signed.tif", 2, 1, frame, -1, -1, -1, -1, 0)) << c.message;
        // Exact equality, although both pages have the refused format: the read must stop at page
        // 0 and print one message, not one for each page.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(c.message) + "\n");
        EXPECT_EQ(LogCapture::count(log.lines(), Level::err, c.message), 1);
        EXPECT_TRUE(frame.empty());
    }
}

TEST(ReadTif, RefusesOtherBitDepthsWithTheFormatMessage) {
    // 12 is below and 64 above the largest depth read, so neither may be taken for its neighbour
    // of 8, 16 or 32 bits.
    for (int bits : {12, 64}) {
        TiffLayout L;
        L.bits = bits;
        if (bits == 64) {
            ASSERT_TRUE(test::WriteTiffFixture("odd.tif", L, test::Pages(2, 4, 4), [](int, uint32_t, uint32_t, int) { return 1; }));
        } else {
            ASSERT_TRUE(test::WriteTiffFixture("odd.tif", L, test::Pages(2, 4, 4), [](int, uint32_t, uint32_t, int) { return 0; }));
        }
        LogCapture log;
        testing::internal::CaptureStderr();
        std::vector<image_t> out;
        EXPECT_FALSE(ReadTif("odd.tif", 2, {true}, 1, out, -1, -1, -1, -1)) << bits;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kFormatError) + "\n");
        // The same text goes to stderr and to the log, and one time to each, even though both
        // pages have the wrong depth.
        EXPECT_EQ(LogCapture::count(log.lines(), Level::err, kFormatError), 1);
    }
}

TEST(ReadTif, ARefusedPageKeepsTheSlicesReadBeforeItAsItsFrame) {
    // Two frames of three slices; one page of frame 1 is 12-bit: the middle one, or the very last
    // page of the request.
    for (int bad : {4, 5}) {
        TiffLayout L;
        // Sets the depth page by page: five pages stay at 16 bits, and the refusal can start in
        // the middle of a frame.
        L.pageBits.assign(6, 16);
        L.pageBits[bad] = 12;
        ASSERT_TRUE(test::WriteTiffFixture("mixed.tif", L, test::Pages(6, 6, 4), [](int p, uint32_t, uint32_t, int) { return p; }));
        std::vector<image_t> out;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ReadTif("mixed.tif", 3, {true}, 2, out, -1, -1, -1, -1)) << bad;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string(kFormatError) + "\n");
        ASSERT_EQ(out.size(), 2u);
        EXPECT_EQ(PagesOf(out[0]), (std::vector<int>{0, 1, 2}));
        // The pages of frame 1 in front of the refused one: {3} when page 4 is bad, {3, 4} when
        // page 5 is. The call returns false but these slices are kept, so a caller cannot take a
        // filled frame as a sign of success.
        std::vector<int> before;
        for (int p = 3; p < bad; ++p) before.push_back(p);
        EXPECT_EQ(PagesOf(out[1]), before) << "refused page " << bad;
    }
}

// ---- ReadTif: crops ----

TEST(ReadTif, CropsToTheInclusiveBlockOrKeepsWholeSlicesWithAnErrorLine) {
    // 20 rows x 30 columns, sample = 100 * row + column; 2 channels x 3 slices, channel 0 read.
    ASSERT_TRUE(test::WriteTiffFixture("crop.tif", {}, test::Pages(6, 30, 20),
                                       [](int, uint32_t r, uint32_t c, int) { return 100 * r + c; }));
    // r0, c0, r1, c1 are the request; the rest is the expected slice size, the source pixel at its
    // top-left corner, and the number of error lines.
    struct Case {
        int r0, c0, r1, c1;
        int rows, cols, firstRow, firstCol;
        int errorLines;
    };
    // Both corners belong to the block: rows 2..5 and columns 3..10 give 4 x 8. In the rows with a
    // -1, one such coordinate is enough to switch the crop off without a message. An end past row
    // 19 or column 29, or an end row not greater than the start row (2..2 as well as 5..2), keeps
    // the whole slice and logs an error.
    const Case cases[] = {
        {2, 3, 5, 10, 4, 8, 2, 3, 0},     {-1, -1, -1, -1, 20, 30, 0, 0, 0}, {2, 3, 5, -1, 20, 30, 0, 0, 0},
        {-1, 3, 5, 10, 20, 30, 0, 0, 0},  {2, 3, 2, 10, 20, 30, 0, 0, 3},     {2, 3, 20, 10, 20, 30, 0, 0, 3},
        {2, 3, 19, 29, 18, 27, 2, 3, 0},  {2, 3, 5, 30, 20, 30, 0, 0, 3},     {5, 3, 2, 10, 20, 30, 0, 0, 3},
    };
    for (const Case& c : cases) {
        LogCapture log;
        std::vector<image_t> out;
        ASSERT_TRUE(ReadTif("crop.tif", 3, {true, false}, 1, out, c.r0, c.c0, c.r1, c.c1));
        ASSERT_EQ(out.size(), 1u);
        ASSERT_EQ(out[0].size(), 3u);
        for (const auto& s : out[0]) {
            ASSERT_EQ(s.rows(), c.rows);
            ASSERT_EQ(s.cols(), c.cols);
            // There are fewer than 100 columns, so 100 * row + column names one pixel. For the
            // first case the two corners read 203 and 510, which fixes both the offset and the
            // extent of the crop.
            EXPECT_DOUBLE_EQ(s(0, 0) * 65535, 100 * c.firstRow + c.firstCol);
            EXPECT_DOUBLE_EQ(s(c.rows - 1, c.cols - 1) * 65535, 100 * (c.firstRow + c.rows - 1) + c.firstCol + c.cols - 1);
        }
        // The line is logged once for each slice read, hence the expected 3 for a refused crop.
        const std::string line = fmt::format("Crop error: r0={} c0={} r1={} c1={} imgRows=20 imgCols=30", c.r0, c.c0, c.r1, c.c1);
        EXPECT_EQ(LogCapture::count(log.lines(), Level::err, line), c.errorLines) << line;
    }
}

// ---- ReadTif: page mapping, short files, progress ----

TEST(ReadTif, MapsPagesToChannelsSlicesAndFrames) {
    PageIndexStack("map.tif", 12);
    std::vector<image_t> out;
    // Channels alternate fastest, then slices, then frames: page = (frame * slices + slice) *
    // channels + channel. With 3 slices and 2 channels, frame 1, slice 0, channel 1 is page (3 +
    // 0) * 2 + 1 = 7.
    ASSERT_TRUE(ReadTif("map.tif", 3, {false, true}, 2, out, -1, -1, -1, -1));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(PagesOf(out[0]), (std::vector<int>{1, 3, 5}));
    EXPECT_EQ(PagesOf(out[1]), (std::vector<int>{7, 9, 11}));
    // The same vector is passed again: a read replaces the frames held from the one before and
    // does not append to them.
    ASSERT_TRUE(ReadTif("map.tif", 3, {true, false}, 2, out, -1, -1, -1, -1));
    EXPECT_EQ(PagesOf(out[0]), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(PagesOf(out[1]), (std::vector<int>{6, 8, 10}));
    // One channel, 4 slices: three frames of four pages.
    ASSERT_TRUE(ReadTif("map.tif", 4, {true}, 3, out, -1, -1, -1, -1));
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(PagesOf(out[2]), (std::vector<int>{8, 9, 10, 11}));

    image_t first;
    // Here the channel is given as a number (the last argument) together with the channel count,
    // in place of a mask. It must pick the same pages as the mask {false, true} did.
    ASSERT_TRUE(ReadTifFirstFrame("map.tif", 3, 2, first, -1, -1, -1, -1, 1));
    EXPECT_EQ(PagesOf(first), (std::vector<int>{1, 3, 5}));
}

TEST(ReadTif, ShortFilesGiveAShortLastFrameOrFalse) {
    PageIndexStack("short.tif", 9);  // 1.5 frames of 2 channels x 3 slices
    std::vector<image_t> out(4);
    out[3].resize(2);  // frames beyond the request are removed
    // Pages 6, 7 and 8 are what is left for frame 1, and channel 0 owns 6 and 8 of them. A last
    // frame with at least one slice still counts as success.
    ASSERT_TRUE(ReadTif("short.tif", 3, {true, false}, 2, out, -1, -1, -1, -1));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(PagesOf(out[0]), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(PagesOf(out[1]), (std::vector<int>{6, 8}));

    PageIndexStack("one.tif", 6);  // exactly one frame
    // Frame 1 would start at page 6, which the file does not have. The five 1 x 1 slices are a
    // marker that shows whether the unreached frame is touched.
    out.assign(2, image_t(5, Eigen::MatrixXd::Zero(1, 1)));
    EXPECT_FALSE(ReadTif("one.tif", 3, {true, false}, 2, out, -1, -1, -1, -1));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(PagesOf(out[0]), (std::vector<int>{0, 2, 4}));
    EXPECT_EQ(out[1].size(), 5u) << "a frame not reached keeps its old content";

    // The first frame of a short file is returned short; the preview counts what it got.
    image_t first;
    // 30 slices are asked for and the file has 9 pages. The call succeeds with 9, so callers must
    // take the slice count from the frame and not from their request.
    ASSERT_TRUE(ReadTifFirstFrame("short.tif", 30, 1, first, -1, -1, -1, -1, 0));
    EXPECT_EQ(first.size(), 9u);
}

TEST(ReadTif, LogsPathDescriptionAndProgressEveryFiftyPages) {
    PageIndexStack("progress.tif", 130, 3, 3, "slices=65\nchannels=2");
    LogCapture log;
    std::vector<image_t> out;
    // 30 slices x 2 channels x 2 frames are 120 pages out of the 130 in the file. The count in the
    // progress lines includes pages of the channel that is not selected: just 60 pages are kept,
    // yet "Processed 100" is expected.
    ASSERT_TRUE(ReadTif("progress.tif", 30, {true, false}, 2, out, -1, -1, -1, -1));
    const auto lines = log.lines();
    EXPECT_EQ(LogCapture::count(lines, Level::info, "progress.tif"), 1);
    EXPECT_EQ(LogCapture::count(lines, Level::info, "slices=65\nchannels=2"), 1);
    EXPECT_EQ(LogCapture::count(lines, Level::trace, "Processed 50 slices / 120 slices (total 130)"), 1);
    EXPECT_EQ(LogCapture::count(lines, Level::trace, "Processed 100 slices / 120 slices (total 130)"), 1);
    // Counts progress lines of any wording, to show that there is none at the start or at page
    // 120.
    int progress = 0;
    for (const auto& l : lines) progress += l.text.rfind("Processed ", 0) == 0;
    EXPECT_EQ(progress, 2);
}

TEST(ReadTif, WideSlicesConvertedInPartsAndOnSeveralThreadsHoldEverySample) {
    // Slices wide enough to be filled in several parts; twelve frames of two slices on the
    // scheduler's threads, with and without a crop. Enough pages that a thread waiting for its own
    // page's parts is offered another page (which must not reuse its buffer).
    const uint32_t w = 5000, h = 600;
    // The three factors make neighbouring pages, rows and columns differ, so a part written at the
    // wrong place or a buffer overwritten by another page shows up as wrong samples. The modulus
    // keeps values within 16 bits.
    ASSERT_TRUE(test::WriteTiffFixture("wide.tif", {}, test::Pages(24, w, h),
                                       [](int p, uint32_t r, uint32_t c, int) { return (p * 7919 + r * 131 + c * 17) % 65536; }));
    struct Case {
        int r0, c0, r1, c1;
    };
    for (const Case& k : {Case{-1, -1, -1, -1}, Case{3, 1001, 590, 4998}}) {
        std::vector<image_t> out;
        ASSERT_TRUE(ReadTif("wide.tif", 2, {true}, 12, out, k.r0, k.c0, k.r1, k.c1));
        // The offset from slice to page coordinates; a crop of -1 means that the slice starts at
        // 0.
        const int r0 = std::max(k.r0, 0), c0 = std::max(k.c0, 0);
        for (int f = 0; f < 12; ++f) {
            ASSERT_EQ(out[f].size(), 2u);
            for (int z = 0; z < 2; ++z) {
                const Eigen::MatrixXd& s = out[f][z];
                ASSERT_EQ(s.rows(), k.r0 < 0 ? int(h) : k.r1 - k.r0 + 1);
                ASSERT_EQ(s.cols(), k.c0 < 0 ? int(w) : k.c1 - k.c0 + 1);
                const int p = 2 * f + z;
                // Mismatches are counted and checked once per slice: an uncropped slice has 3
                // million samples, and an expectation for each would be slow and could flood the
                // output.
                size_t bad = 0;
                for (Eigen::Index c = 0; c < s.cols(); ++c)
                    for (Eigen::Index r = 0; r < s.rows(); ++r)
                        bad += s(r, c) != ((p * 7919 + (r + r0) * 131 + (c + c0) * 17) % 65536) / 65535.0;
                EXPECT_EQ(bad, 0u) << "frame " << f << " slice " << z;
            }
        }
    }
}

// Exit status of reading big.tif (four 4096 x 4096 pages, 128 MiB as doubles each) with at most
// 96 MiB more address space: 0 when the read fails with the out-of-memory message.
int ReadWithLittleMemory() {
    // The logger's and the scheduler's threads exist before the limit (threads are address space).
    logger().info("limited");
    // Has to stay alive during the read: it holds the scheduler to the few threads that the next
    // line starts.
    const tbb::global_control threads(tbb::global_control::max_allowed_parallelism, 4);
    // The sleeps keep the tasks busy long enough for the worker threads to join in. Started later,
    // their stacks would be charged to the 96 MiB, and the thread creation could fail instead of
    // the slice allocation.
    tbb::parallel_for(0, 32, [](int) { std::this_thread::sleep_for(std::chrono::milliseconds(5)); });
    // Less than the 128 MiB of a single slice (4096 * 4096 * 8 bytes), so not even the first one
    // can be allocated.
    const test::AddressSpaceLimit limit(96.0 * (1 << 20));
    // A code of its own: if the limit could not be set, nothing was tested, and that must not pass
    // for the expected 0.
    if (!limit.active()) return 5;
    std::vector<image_t> out;
    return ReadTif("big.tif", 4, {true}, 1, out, -1, -1, -1, -1) ? 1 : 0;
}

TEST(ReadTif, RunningOutOfMemoryIsAFailureWithAMessage) {
    VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS();
    TiffLayout L;
    L.bits = 8;
    // The pages are uniform and compress to very little, so the fixture stays small while the
    // decoded slices are large.
    L.compression = COMPRESSION_ADOBE_DEFLATE;
    ASSERT_TRUE(test::WriteTiffFixture("big.tif", L, test::Pages(4, 4096, 4096), [](int, uint32_t, uint32_t, int) { return 9; }));
    // This style runs the test binary again for the child instead of just forking, so the child
    // does not inherit a process whose other threads have vanished. The test body runs again there
    // up to EXPECT_EXIT, fixture included.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // _Exit ends the child without destructors or exit handlers, which could need memory or change
    // the status. The message is matched as a regular expression against the child's stderr.
    EXPECT_EXIT(std::_Exit(ReadWithLittleMemory()), testing::ExitedWithCode(0),
                "ERROR: out of memory while reading big.tif");
}

// n pages of 1 x 1 pixel (8 bits) whose size tags claim 16384 x 16384 pixels each: 2 GiB per page
// as doubles, from a file of a few kilobytes.
void ClaimedHugePages(const std::string& path, int n) {
    TiffLayout L;
    L.bits = 8;
    ASSERT_TRUE(test::WriteTiffFixture(path, L, test::Pages(static_cast<size_t>(n), 1, 1),
                                       [](int, uint32_t, uint32_t, int) { return 3; }));
    // The file is written validly first and then changed in memory, because a writer told the huge
    // size would have to supply that many samples.
    std::vector<unsigned char> b = test::ReadBytes(path);
    ASSERT_EQ(b[0], 'I') << "a classic little-endian file";
    uint32_t ifd = 0;
    // In a classic TIFF, bytes 4 to 7 hold the offset of the first directory. The values are
    // copied as they lie in the file, so the host has to be little-endian too.
    std::memcpy(&ifd, &b[4], 4);
    int patched = 0;
    // Directories form a chain that ends with offset 0. A directory is a 2-byte entry count, then
    // 12 bytes per entry, then the 4-byte offset of the next one.
    while (ifd != 0 && ifd + 2 <= b.size()) {
        uint16_t entries = 0;
        std::memcpy(&entries, &b[ifd], 2);
        for (uint16_t i = 0; i < entries; ++i) {
            // Entry i starts after the count: for i = 1 that is ifd + 14. Its layout is tag (2
            // bytes), type (2), count (4), value (4).
            unsigned char* e = &b[ifd + 2 + 12 * size_t(i)];
            uint16_t tag = 0;
            std::memcpy(&tag, e, 2);
            if (tag != TIFFTAG_IMAGEWIDTH && tag != TIFFTAG_IMAGELENGTH) continue;
            // Type and count are overwritten along with the value, since the writer may have
            // stored the size as a 16-bit number. One LONG fits into the value field, so no other
            // part of the file has to move.
            const uint16_t type = TIFF_LONG;
            const uint32_t one = 1, value = 16384;
            std::memcpy(e + 2, &type, 2);
            std::memcpy(e + 4, &one, 4);
            std::memcpy(e + 8, &value, 4);
            ++patched;
        }
        std::memcpy(&ifd, &b[ifd + 2 + 12 * size_t(entries)], 4);
    }
    // Width and height of each page must have been found: 400 changes for 200 pages. With fewer,
    // some pages would still claim 1 x 1.
    ASSERT_EQ(patched, 2 * n);
    test::WriteBytes(path, b, b.size());
}

TEST(ReadTif, AFrameSetBeyondTheMemoryIsRefusedBeforeAnyPageIsRead) {
    ClaimedHugePages("claimed_huge.tif", 200);
    struct Case {
        const char* name;
        std::vector<bool> mask;
        int layerPerImg, frames;
        double gib;  // what the read needs
    };
    // 200 pages in the file: the frames asked for beyond them are not counted.
    const std::vector<Case> cases = {
        {"one channel, one frame", {true}, 200, 1, 400.0},
        {"frames beyond the file", {true}, 100, 5, 400.0},
        {"one of two channels", {false, true}, 100, 1, 200.0},
    };
    for (const Case& c : cases) {
        // A recognisable old frame, to show that the refusal comes before the output is resized or
        // cleared.
        const image_t before(1, Eigen::MatrixXd::Constant(2, 2, 0.25));
        std::vector<image_t> out(1, before);
        LogCapture log;
        EXPECT_FALSE(ReadTif("claimed_huge.tif", c.layerPerImg, c.mask, c.frames, out, -1, -1, -1, -1)) << c.name;
        ASSERT_EQ(out.size(), 1u) << c.name;
        EXPECT_EQ(out[0][0], before[0]) << c.name << ": the frames held are left alone";
        const std::string text = log.text();
        // The estimate is pages to keep x 2 GiB. For 5 frames of 100 slices, 500 pages are asked
        // for but the file has 200, so 400 GiB; with one of two channels, 100 pages are kept, so
        // 200 GiB. The frame count in the text is still the one requested. What follows the comma
        // is not compared.
        EXPECT_NE(text.find(fmt::format("[error] ERROR: {} frame(s) of 16384 x 16384 pixels of claimed_huge.tif need "
                                        "{:.1f} GiB of memory, ",
                                        c.frames, c.gib)),
                  std::string::npos)
            << c.name << "\n" << text;
        EXPECT_EQ(text.find("TIFF page"), std::string::npos) << c.name << ": no page was decoded\n" << text;
    }
    // Cropped to 10 x 10 pixels the same frame set fits: the read goes on to the damaged pages.
    LogCapture log;
    std::vector<image_t> out;
    // Memory is estimated from the cropped size: 200 slices of 10 x 10 doubles are 160,000 bytes.
    // The read then gets as far as decoding page 0, whose data holds one pixel and not the claimed
    // 16384 x 16384.
    EXPECT_FALSE(ReadTif("claimed_huge.tif", 200, {true}, 1, out, 0, 0, 9, 9));
    const std::string text = log.text();
    EXPECT_EQ(text.find("GiB of memory"), std::string::npos) << text;
    EXPECT_NE(text.find("ERROR: the samples of page 0 cannot be read"), std::string::npos) << text;
}

// Pages decoded on several threads: a page in the middle that cannot be decoded ends the read
// there as a page-by-page read would: the frames before it whole, its own frame up to it, the
// frames after it as they were, one message.
TEST(ReadTif, AnUndecodablePageEndsTheReadThereWhateverTheThreads) {
    TiffLayout L;
    L.compression = COMPRESSION_LZW;
    ASSERT_TRUE(test::WriteTiffFixture("lzw9.tif", L, test::Pages(9, 64, 48),
                                       [](int p, uint32_t r, uint32_t c, int) { return (p * 1000 + r * 7 + c) % 60000; }));
    // Wipe the compressed data of page 4 (frame 1, slice 1).
    uint64_t at = 0, bytes = 0;
    {
        TIFF* t = TIFFOpen("lzw9.tif", "r");
        ASSERT_NE(t, nullptr);
        // Directory numbers count from 0 in libtiff, like the page numbers in the reader's
        // messages.
        ASSERT_EQ(TIFFSetDirectory(t, 4), 1);
        // libtiff returns pointers to arrays that belong to the handle, so the numbers are copied
        // out before TIFFClose.
        uint64_t* offsets = nullptr;
        uint64_t* counts = nullptr;
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_STRIPOFFSETS, &offsets), 1);
        ASSERT_EQ(TIFFGetField(t, TIFFTAG_STRIPBYTECOUNTS, &counts), 1);
        at = offsets[0];
        bytes = counts[0];
        TIFFClose(t);
    }
    std::vector<unsigned char> b = test::ReadBytes("lzw9.tif");
    // Overwrites in place without changing the length, so the offsets of the other pages stay
    // valid and the damage is confined to page 4.
    for (uint64_t i = at; i < at + bytes && i < b.size(); ++i) b[i] = 0xFF;
    test::WriteBytes("lzw9_broken.tif", b, b.size());

    for (int threads : {1, 3, 8}) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
        const image_t before(1, Eigen::MatrixXd::Constant(2, 2, 0.5));
        // All three frames start as a 2 x 2 marker, which tells a frame that was filled from one
        // left alone.
        std::vector<image_t> out(3, before);
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(ReadTif("lzw9_broken.tif", 3, {true}, 3, out, -1, -1, -1, -1)) << threads << " threads";
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(out.size(), 3u);
        ASSERT_EQ(out[0].size(), 3u) << threads << " threads";
        // Frame 1 covers pages 3 to 5 and keeps page 3 alone. Page 5 and frame 2 may already have
        // been decoded by another thread when page 4 fails; their results must not appear.
        ASSERT_EQ(out[1].size(), 1u) << threads << " threads";
        EXPECT_EQ(out[2], before) << threads << " threads: the frame after it is left alone";
        for (int z = 0; z < 3; ++z)
            EXPECT_DOUBLE_EQ(out[0][z](5, 6), ((z * 1000 + 5 * 7 + 6) % 60000) / 65535.0) << threads << " threads";
        // Page 3 at (2, 3) is 3000 + 14 + 3 = 3017, which proves that the slice kept is page 3 and
        // not a later one that finished first.
        EXPECT_DOUBLE_EQ(out[1][0](2, 3), ((3 * 1000 + 2 * 7 + 3) % 60000) / 65535.0) << threads << " threads";
        EXPECT_EQ(LogCapture::count(log.lines(), Level::err, "ERROR: the samples of page 4 cannot be read"), 1)
            << threads << " threads";
    }
}

// Private tags on every page: libtiff notes them on every page and on every thread's handle; the
// log holds each note once.
TEST(ReadTif, EachLibtiffNoteIsLoggedOncePerRead) {
    TiffLayout L;
    L.bits = 8;
    // Three different tags, so that dropping repeats by text can be told from dropping everything
    // after the first note.
    L.privateTags = {40000, 40001, 40002};
    ASSERT_TRUE(test::WriteTiffFixture("private.tif", L, test::Pages(30, 8, 8), [](int p, uint32_t, uint32_t, int) { return p; }));
    for (int threads : {1, 8}) {
        const tbb::global_control limit(tbb::global_control::max_allowed_parallelism, static_cast<size_t>(threads));
        LogCapture log;
        std::vector<image_t> out;
        ASSERT_TRUE(ReadTif("private.tif", 30, {true}, 1, out, -1, -1, -1, -1));
        ASSERT_EQ(out[0].size(), 30u);
        const auto logged = log.lines();
        // Searched as a part of the line, because the rest of the wording comes from libtiff.
        for (const char* tag : {"tag 40000", "tag 40001", "tag 40002"}) {
            int lines = 0;
            for (const auto& l : logged) lines += l.text.find(tag) != std::string::npos;
            EXPECT_EQ(lines, 1) << tag << ", " << threads << " threads";
        }
    }
}

// ---- bad input ----

TEST(ReadTif, RefusesBadArgumentsAndFilesWithAClearMessage) {
    PageIndexStack("ok.tif", 4);
    struct Case {
        const char* name;
        // The lambdas write to out and frame by reference, so both are declared before the table
        // and keep their content from case to case.
        std::function<bool()> call;
        std::string message;
    };
    std::vector<image_t> out;
    // The 0.5 is a marker: it is still checked after the whole table has run, and so covers the
    // failing first-frame calls together.
    image_t frame(1, Eigen::MatrixXd::Constant(1, 1, 0.5));
    // ok.tif exists and is readable, so in the cases that use it the arguments alone are the
    // reason to refuse. The texts repeat the rejected value, and a channel is valid from 0 to the
    // channel count minus 1.
    const std::vector<Case> cases = {
        {"layerPerImg 0", [&] { return ReadTif("ok.tif", 0, {true}, 1, out, -1, -1, -1, -1); },
         "ERROR: cannot read ok.tif: slices per frame must be at least 1, not 0"},
        {"empty mask", [&] { return ReadTif("ok.tif", 2, {}, 1, out, -1, -1, -1, -1); },
         "ERROR: cannot read ok.tif: the channel mask (0 channels) selects no channel"},
        {"nothing selected", [&] { return ReadTif("ok.tif", 2, {false, false}, 1, out, -1, -1, -1, -1); },
         "ERROR: cannot read ok.tif: the channel mask (2 channels) selects no channel"},
        {"frames 0", [&] { return ReadTif("ok.tif", 2, {true}, 0, out, -1, -1, -1, -1); },
         "ERROR: cannot read ok.tif: the number of frames must be at least 1, not 0"},
        {"channel outside", [&] { return ReadTifFirstFrame("ok.tif", 2, 2, frame, -1, -1, -1, -1, 2); },
         "ERROR: cannot read ok.tif: channel 2 is not one of the 2 channels"},
        {"negative channel", [&] { return ReadTifFirstFrame("ok.tif", 2, 2, frame, -1, -1, -1, -1, -1); },
         "ERROR: cannot read ok.tif: channel -1 is not one of the 2 channels"},
        {"no channels", [&] { return ReadTifFirstFrame("ok.tif", 2, 0, frame, -1, -1, -1, -1, 0); },
         "ERROR: cannot read ok.tif: channel 0 is not one of the 0 channels"},
        {"layerPerImg -3 (first frame)", [&] { return ReadTifFirstFrame("ok.tif", -3, 1, frame, -1, -1, -1, -1, 0); },
         "ERROR: cannot read ok.tif: slices per frame must be at least 1, not -3"},
        {"missing file", [&] { return ReadTif("missing.tif", 2, {true}, 1, out, -1, -1, -1, -1); }, kOpenError},
        {"missing file (first frame)", [&] { return ReadTifFirstFrame("missing.tif", 2, 1, frame, -1, -1, -1, -1, 0); },
         kOpenError},
    };
    for (const Case& c : cases) {
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(c.call()) << c.name;
        // Exact equality: a second message, for instance from a later step that fails as a
        // consequence, would fail the test.
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + "\n") << c.name;
        EXPECT_EQ(LogCapture::count(log.lines(), Level::err, c.message), 1) << c.name;
    }
    ASSERT_EQ(frame.size(), 1u);
    EXPECT_EQ(frame[0](0, 0), 0.5) << "ReadTifFirstFrame leaves out alone on failure";

    LogCapture log;
    // The exit line is logged on failure as well as on success; its leading space is part of the
    // text.
    EXPECT_FALSE(ReadTifFirstFrame("missing.tif", 2, 1, frame, -1, -1, -1, -1, 0));
    EXPECT_EQ(LogCapture::count(log.lines(), Level::info, " exiting ReadTifFirstFrame() with status false"), 1);
    ASSERT_TRUE(ReadTifFirstFrame("ok.tif", 2, 1, frame, -1, -1, -1, -1, 0));
    EXPECT_EQ(LogCapture::count(log.lines(), Level::info, " exiting ReadTifFirstFrame() with status true"), 1);
}

TEST(ReadTif, RefusesPagesOfAnotherSize) {
    ASSERT_TRUE(test::WriteTiffFixture("sizes.tif", {}, {{6, 4}, {6, 4}, {7, 4}, {6, 4}},
                                       [](int p, uint32_t, uint32_t, int) { return p; }));
    LogCapture log;
    testing::internal::CaptureStderr();
    std::vector<image_t> out;
    EXPECT_FALSE(ReadTif("sizes.tif", 4, {true}, 1, out, -1, -1, -1, -1));
    const std::string msg = "ERROR: page 2 is 7 x 4 pixels, the first page is 6 x 4";
    EXPECT_EQ(testing::internal::GetCapturedStderr(), msg + "\n");
    EXPECT_EQ(LogCapture::count(log.lines(), Level::err, msg), 1);
    // Page 2 is where the size changes. Page 3 has the right size again but is not read, since the
    // refusal ends the read.
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(PagesOf(out[0]), (std::vector<int>{0, 1})) << "slices read before the refusal are kept";
    // The odd page is not selected: nothing to refuse.
    ASSERT_TRUE(ReadTif("sizes.tif", 2, {false, true}, 1, out, -1, -1, -1, -1));
    EXPECT_EQ(PagesOf(out[0]), (std::vector<int>{1, 3}));
}

TEST(ReadTif, TruncatedAndCorruptFilesNeverCrashOrThrow) {
    TiffLayout L;
    L.compression = COMPRESSION_LZW;
    // A 64-row page becomes 8 separately compressed strips, so a cut can leave a page with some
    // strips whole and others missing.
    L.rowsPerStrip = 8;
    ASSERT_TRUE(test::WriteTiffFixture("whole.tif", L, test::Pages(8, 64, 64),
                                       [](int p, uint32_t r, uint32_t c, int) { return (p * 1000 + r * 64 + c) % 60000; }));
    const std::vector<unsigned char> bytes = test::ReadBytes("whole.tif");
    ASSERT_GT(bytes.size(), 1000u);
    // Cut anywhere: never a crash or an exception; a cut inside page data is a failure, never silent junk.
    for (size_t cut : {size_t(4), size_t(8), size_t(16), bytes.size() / 8, bytes.size() / 3, bytes.size() / 2,
                       bytes.size() - 10}) {
        // The third argument is the number of bytes written: 4 ends inside the 8-byte header, 8
        // leaves the bare header, and the fractions fall at different places in the pages.
        test::WriteBytes("cut.tif", bytes, cut);
        std::vector<image_t> out;
        LogCapture log;
        testing::internal::CaptureStderr();
        bool ok = true;
        EXPECT_NO_THROW(ok = ReadTif("cut.tif", 8, {true}, 1, out, -1, -1, -1, -1)) << cut;
        testing::internal::GetCapturedStderr();
        // A cut inside page data fails; a cut in a later page's directory ends the frame early. Either
        // way the log tells why.
        int errors = 0;
        for (const auto& l : log.lines()) errors += l.level == Level::err;
        EXPECT_GE(errors, 1) << "cut at " << cut;
        // A cut may also count as a shorter stack. Then the frame must hold fewer than the 8
        // slices asked for, and those it holds must have their full size.
        if (ok) {
            ASSERT_EQ(out.size(), 1u);
            EXPECT_LT(out[0].size(), 8u) << "cut at " << cut;
            for (const auto& s : out[0]) EXPECT_EQ(s.rows() * s.cols(), 64 * 64);
        }
    }
    // Corrupt bytes spread over the file, different seeds.
    for (unsigned seed = 1; seed <= 20; ++seed) {
        std::vector<unsigned char> bad = bytes;
        unsigned x = seed;
        for (int i = 0; i < 40; ++i) {
            // A small generator with fixed arithmetic in place of a library one: the same seed
            // damages the same bytes on each run, so a seed named in a failure can be repeated.
            // Unsigned overflow wraps, which the formula relies on.
            x = x * 1103515245u + 12345u;
            // The first 8 bytes are spared, so the header still opens as a TIFF and the damage
            // reaches the directory and sample decoding. The higher bits of x choose the place,
            // and the XOR flips bits there.
            bad[8 + (x >> 8) % (bad.size() - 8)] ^= static_cast<unsigned char>(x >> 3);
        }
        test::WriteBytes("bad.tif", bad, bad.size());
        std::vector<image_t> out;
        testing::internal::CaptureStderr();
        // The result is not checked: depending on where the bytes fall, success and failure are
        // both possible, and the rule here is just that no exception gets out.
        EXPECT_NO_THROW(ReadTif("bad.tif", 8, {true}, 1, out, -1, -1, -1, -1)) << seed;
        testing::internal::GetCapturedStderr();
        int s = 0, c = 0, f = 0;
        EXPECT_NO_THROW(GetDescription("bad.tif", s, c, f));
    }
}

TEST(ReadTif, ReadsEveryLayoutTheLayerDecodes) {
    struct Case {
        const char* name;
        TiffLayout layout;
    };
    // Each case changes one property of the default layout, so a failure points to that property.
    // The name is printed because the file name is the same for all five.
    std::vector<Case> cases(5);
    cases[0] = {"tiles", {}};
    cases[0].layout.tiled = true;
    cases[1] = {"deflate", {}};
    cases[1].layout.compression = COMPRESSION_ADOBE_DEFLATE;
    cases[2] = {"big-endian", {}};
    cases[2].layout.bigEndian = true;
    cases[3] = {"BigTIFF", {}};
    cases[3].layout.bigTiff = true;
    cases[4] = {"RGB", {}};
    cases[4].layout.samplesPerPixel = 3;
    for (Case& c : cases) {
        c.layout.description = "slices=2\nchannels=2";
        ASSERT_TRUE(test::WriteTiffFixture("layout.tif", c.layout, test::Pages(4, 40, 20),
                                           [](int p, uint32_t r, uint32_t col, int s) { return p * 10000 + r * 40 + col + s * 7; }));
        int slices = 0, channels = 0, frames = 0;
        ASSERT_TRUE(GetDescription("layout.tif", slices, channels, frames)) << c.name;
        // One number for two checks: 22 means 2 slices and 2 channels.
        EXPECT_EQ(slices * 10 + channels, 22) << c.name;
        image_t frame;
        // The crop takes rows 1..18 and columns 2..38, so it starts inside the first row and
        // column and, for the tiled layout, does not begin at a tile border.
        ASSERT_TRUE(ReadTifFirstFrame("layout.tif", slices, channels, frame, 1, 2, 18, 38, 1)) << c.name;
        ASSERT_EQ(frame.size(), 2u);
        EXPECT_EQ(frame[1].rows(), 18);
        EXPECT_EQ(frame[1].cols(), 37);
        // Slice 1 of channel 1 is page 3, and (4, 5) in the crop is row 5, column 7 of the page:
        // 30000 + 200 + 7 = 30207. There is no s * 7 term, so for RGB it is the first sample of
        // the pixel that is read.
        EXPECT_DOUBLE_EQ(frame[1](4, 5) * 65535, 3 * 10000 + 5 * 40 + 7) << c.name;
    }
}

// ---- WriteTif ----

std::vector<uint8_t> PageBytes(const std::string& path, int page) {
    auto r = tiff::Reader::Open(path);
    // The reader opens at page 0 and moves one page at a time. The path must open and the page
    // must exist: neither is checked here.
    for (int i = 0; i < page; ++i) r->next();
    EXPECT_EQ(r->bitsPerSample(), 8);
    // Sized for one 8-bit sample per pixel, which is what the expectation above it demands.
    std::vector<uint8_t> b(size_t(r->width()) * r->height());
    EXPECT_TRUE(r->readSamples(b.data(), b.size()));
    return b;
}

TEST(WriteTif, ClampsThenTruncatesRowByRow) {
    Eigen::MatrixXd s(2, 4);
    // The stream operator fills the matrix row by row, while Eigen stores it by columns. The byte
    // lists below are in row order, so writing the storage as it lies would fail.
    s << 0, 0.5, 1.0, 1.7, 0.999, -0.3, std::numeric_limits<double>::quiet_NaN(), 0.2;
    image_t img{Eigen::MatrixXd::Zero(2, 4), s, s * 0.5};
    // Both ends of the range are written. Slice 0 is all zeros and stays out; if it were written
    // by mistake, the first page would show it.
    ASSERT_TRUE(WriteTif("out.tif", img, 1, 2));
    auto r = tiff::Reader::Open("out.tif");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->pageCount(), 2);
    EXPECT_EQ(r->width(), 4u);
    EXPECT_EQ(r->height(), 2u);
    // Values are limited to 0..1, multiplied by 255 and cut, not rounded: 0.5 gives 127.5 and so
    // 127, 0.999 gives 254.7 and so 254. 1.7 ends at 255, -0.3 and NaN at 0.
    EXPECT_EQ(PageBytes("out.tif", 0), (std::vector<uint8_t>{0, 127, 255, 255, 254, 0, 0, 51}));
    // The halved slice shows that the limit is applied to the sample itself: 0.85 gives 216.75 and
    // so 216, where 1.7 limited before halving would give 127.
    EXPECT_EQ(PageBytes("out.tif", 1), (std::vector<uint8_t>{0, 63, 127, 216, 127, 0, 0, 25}));
    // Our own reader gets the slices back (values rounded down to 1/255 steps).
    image_t back;
    ASSERT_TRUE(ReadTifFirstFrame("out.tif", 2, 1, back, -1, -1, -1, -1, 0));
    EXPECT_DOUBLE_EQ(back[0](0, 1), 127.0 / 255.0);
    int slices = 0, channels = 0, frames = 0;
    // The slice count comes from the description that WriteTif stores, so it must match the 2
    // pages written and not the 3 slices of the volume.
    ASSERT_TRUE(GetDescription("out.tif", slices, channels, frames));
    EXPECT_EQ(slices, 2);
}

// Output of a script run by the system's python3 (defined below).
std::string Python(const std::string& script);

TEST(WriteTif, EmptyRangeWritesAFileWithoutPages) {
    image_t img{Eigen::MatrixXd::Zero(3, 3)};
    // A file left by an earlier run would otherwise satisfy the check that one was created.
    std::remove("empty.tif");
    // An end before the start is an empty request and succeeds, even though slice 2 is outside
    // this one-slice volume.
    EXPECT_TRUE(WriteTif("empty.tif", img, 2, 1));
    std::ifstream f("empty.tif");
    EXPECT_TRUE(f.good());
    const std::string out = Python(R"(
import tifffile
with tifffile.TiffFile('empty.tif') as t:
    print(len(t.pages))
)");
    // Takes the last line, since stderr is mixed in and tifffile may print a notice first. The
    // search starts before the final newline; if there is no other, npos + 1 is 0 and the whole
    // text is compared.
    EXPECT_EQ(out.substr(out.find_last_of('\n', out.size() - 2) + 1), "0\n") << out;
}

TEST(WriteTif, RefusesRangesOutsideTheVolumeMismatchedSlicesAndUncreatablePaths) {
    image_t img{Eigen::MatrixXd::Zero(3, 4), Eigen::MatrixXd::Zero(3, 4), Eigen::MatrixXd::Zero(4, 3)};
    struct Case {
        const char* path;
        int start, end;
        std::string message;
    };
    // In the mismatch case the range 1..2 does not include slice 0, yet slice 0 is the one whose
    // size the others must have. The last case has a valid range, so the failure can come from the
    // path alone.
    const Case cases[] = {
        {"w.tif", 0, 3, "ERROR writing TIFF w.tif: slices 0..3 are outside the volume of 3 slices"},
        {"w.tif", -1, 0, "ERROR writing TIFF w.tif: slices -1..0 are outside the volume of 3 slices"},
        {"w.tif", 1, 2, "ERROR writing TIFF w.tif: slice 2 is 4 x 3, slice 0 is 3 x 4"},
        {"no_dir/w.tif", 0, 1,
         "ERROR writing TIFF no_dir/w.tif: cannot write \"no_dir/w.tif\": No such file or directory"},
    };
    for (const Case& c : cases) {
        LogCapture log;
        testing::internal::CaptureStderr();
        EXPECT_FALSE(WriteTif(c.path, img, c.start, c.end)) << c.message;
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.message + "\n");
        EXPECT_EQ(LogCapture::count(log.lines(), Level::err, c.message), 1) << c.message;
    }
    // A page write that fails (the device is full) is a failure, not a success.
    std::ifstream full("/dev/full");
    // The device accepts an open and fails on writing with "no space left". Where it does not
    // exist, this part is left out.
    if (full.good()) {
        LogCapture log;
        testing::internal::CaptureStderr();
        image_t big{Eigen::MatrixXd::Constant(512, 512, 0.5), Eigen::MatrixXd::Constant(512, 512, 0.5)};
        EXPECT_FALSE(WriteTif("/dev/full", big, 0, 1));
        testing::internal::GetCapturedStderr();
    }
}

TEST(WriteTif, ReportsAPageThatCannotBeWritten) {
    // In a fresh child process whose files may not grow past 64 KiB: the page directories fit, the
    // first 256 KiB page does not.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Exceeding the size limit normally kills the process with SIGXFSZ; ignored, the write fails
    // with an error that WriteTif can report. The limit is set in the child, so the files of other
    // tests are not affected. The exit status is 0 when WriteTif returns false.
    EXPECT_EXIT(
        {
            std::signal(SIGXFSZ, SIG_IGN);
            rlimit limit{};
            getrlimit(RLIMIT_FSIZE, &limit);
            limit.rlim_cur = 64 << 10;
            setrlimit(RLIMIT_FSIZE, &limit);
            const image_t img(2, Eigen::MatrixXd::Constant(512, 512, 0.5));
            std::_Exit(WriteTif("fsize.tif", img, 0, 1) ? 1 : 0);
        },
        testing::ExitedWithCode(0), "ERROR writing TIFF fsize.tif: page 0 could not be written");
}

// ---- read-back by tifffile ----

std::string Python(const std::string& script) {
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before the interpreter starts.
    std::ofstream("check.py") << script;
    // stderr is joined to the output, so a traceback or a missing module shows up in the failed
    // comparison.
    const std::string cmd = std::string(VELTRIM_SYSTEM_PYTHON) + " check.py 2>&1";
    std::string out;
    // If the command cannot be started the result is an empty string, which the callers'
    // comparisons reject. The exit status is not looked at, so a script has to print what it wants
    // checked.
    if (FILE* p = popen(cmd.c_str(), "r")) {
        char buf[512];
        while (fgets(buf, sizeof buf, p)) out += buf;
        pclose(p);
    }
    return out;
}

TEST(WriteTif, FilesReadBackWithTifffileAsAnImageJStack) {
    image_t img;
    for (int k = 0; k < 5; ++k) {
        Eigen::MatrixXd s(3, 7);
        // Sample number k * 21 + r * 7 + c is stored as a fraction of 255. The added 1e-9 keeps a
        // product such as 72.99999999 from being cut to 72, because WriteTif truncates.
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 7; ++c) s(r, c) = (k * 21 + r * 7 + c) / 255.0 + 1e-9;
        img.push_back(s);
    }
    ASSERT_TRUE(WriteTif("py.tif", img, 1, 4));
    const std::string out = Python(R"(
import numpy, tifffile
with tifffile.TiffFile('py.tif') as t:
    s = t.series[0]
    a = s.asarray()
    print(t.is_imagej, s.axes, a.shape, a.dtype, int(a[0, 0, 0]), int(a[2, 1, 3]), int(a[3, 2, 6]))
)");
    // Page 0 of the file is slice 1 of the volume, so its first sample is 21. Index (2, 1, 3) is
    // slice 3: 63 + 7 + 3 = 73, and (3, 2, 6) is slice 4: 84 + 14 + 6 = 104. The axes ZYX show
    // that the pages are understood as depth and not as time.
    EXPECT_EQ(out, "True ZYX (4, 3, 7) uint8 21 73 104\n");
}

}  // namespace
}  // namespace veltrim
