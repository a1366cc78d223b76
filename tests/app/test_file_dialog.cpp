#include "app/FileDialog.h"
#include "tests/platform/dialog/FakeZenity.h"

#include <gtest/gtest.h>

namespace {

TEST(FileDialog, ReturnsTheChosenTiffPathOrEmptyWhenCancelled) {
    veltrim::test::FakeZenity fake;
    fake.answer("/data/my stack's $(x).tif\n", 0);
    EXPECT_EQ(FileDialog::openFileName("./.*", {"*.tif", "*.tiff"}, ""), "/data/my stack's $(x).tif");
    const std::vector<std::string> expected = {"--file-selection", "--title=Open File", "--filename=./.*",
                                               "--file-filter=*.tif *.tiff | *.tif *.tiff"};
    EXPECT_EQ(fake.args(), expected);

    fake.answer("", 1);
    EXPECT_EQ(FileDialog::openFileName("./.*", {"*.tif", "*.tiff"}, ""), "");
    fake.answer("/ignored\n", 3);
    EXPECT_EQ(FileDialog::openFileName("./.*", {"*.tif"}, "TIFF"), "");
}

}  // namespace
