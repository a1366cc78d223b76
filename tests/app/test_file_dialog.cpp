/*
 * Runs the file dialog against a fake zenity that returns a prepared output and exit code, and
 * checks the returned path and the arguments passed. A second test hides the program by changing
 * PATH.
 */
#include "app/FileDialog.h"
#include "tests/support/LogCapture.h"
#include "tests/platform/dialog/FakeZenity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

namespace {

TEST(FileDialog, ReturnsTheChosenTiffPathOrEmptyWhenCancelled) {
    veltrim::test::FakeZenity fake;
    // The trailing newline must go, while spaces, quotes and $(x) must come back untouched.
    fake.answer("/data/my stack's $(x).tif\n", 0);
    EXPECT_EQ(FileDialog::openFileName("./.*", {"*.tif", "*.tiff"}, ""), "/data/my stack's $(x).tif");
    // With an empty description, the patterns themselves serve as the filter's label.
    const std::vector<std::string> expected = {"--file-selection", "--title=Open File", "--filename=./.*",
                                               "--file-filter=*.tif *.tiff | *.tif *.tiff"};
    EXPECT_EQ(fake.args(), expected);

    fake.answer("", 1);
    EXPECT_EQ(FileDialog::openFileName("./.*", {"*.tif", "*.tiff"}, ""), "");
    // A nonzero exit code discards the path even though one was printed.
    fake.answer("/ignored\n", 3);
    EXPECT_EQ(FileDialog::openFileName("./.*", {"*.tif"}, "TIFF"), "");
}

TEST(FileDialog, WithoutZenityReturnsEmptyAndSaysWhatIsMissing) {
    const std::filesystem::path empty = std::filesystem::absolute("no-zenity-here");
    std::filesystem::create_directories(empty);
    const char* path = std::getenv("PATH");
    // Copied before setenv, which may invalidate the pointer from getenv.
    const std::string oldPath = path ? path : "";
    setenv("PATH", empty.c_str(), 1);
    veltrim::test::LogCapture log;
    testing::internal::CaptureStderr();
    EXPECT_EQ(FileDialog::openFileName("./.*", {"*.tif", "*.tiff"}, ""), "");
    EXPECT_NE(testing::internal::GetCapturedStderr().find("zenity was not found"), std::string::npos);
    EXPECT_EQ(FileDialog::openFileName("./.*", {"*.tif", "*.tiff"}, ""), "");
    setenv("PATH", oldPath.c_str(), 1);
    EXPECT_NE(log.text().find("No file dialog: zenity was not found on PATH"), std::string::npos);
}

}  // namespace
