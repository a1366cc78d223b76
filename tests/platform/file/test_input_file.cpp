#include "platform/file/InputFile.h"

#include "tests/support/NonRegularFiles.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>

namespace veltrim::file {
namespace {

TEST(InputFile, EveryKindOfNonRegularFileIsRefusedWithoutBlocking) {
    test::NonRegularFiles files;
    std::ofstream("regular.txt") << "content";
    std::string reason;
    const int fd = OpenForReading("regular.txt", reason);
    ASSERT_GE(fd, 0) << reason;
    char c = 0;
    EXPECT_EQ(::read(fd, &c, 1), 1) << "the descriptor reads (blocking mode is back)";
    ::close(fd);
    EXPECT_EQ(ReadableFileProblem("regular.txt"), "");
    // A named pipe without a writer would block a plain open() for ever: this returns at once.
    for (const test::NonRegularFiles::Case& c : files.cases()) {
        EXPECT_EQ(OpenForReading(c.path, reason), -1) << c.path;
        EXPECT_NE(reason.find(c.reason), std::string::npos) << c.path << ": " << reason;
        EXPECT_EQ(ReadableFileProblem(c.path), reason);
    }
}

// Root reads everything; the unreadable cases run as an unprivileged user in a child process.
TEST(InputFile, UnreadableFilesAndUnsearchableFoldersSayPermissionDenied) {
    test::NonRegularFiles files;
    const std::string out = test::AsUnprivilegedUser([&] {
        return ReadableFileProblem(files.unreadableFile()) + "\n" + ReadableFileProblem(files.fileInLockedFolder());
    });
    if (out == test::kNoUnprivilegedUser) GTEST_SKIP() << "cannot run as an unprivileged user";
    EXPECT_NE(out.find("cannot open " + files.unreadableFile() + ": Permission denied"), std::string::npos) << out;
    EXPECT_NE(out.find("cannot open " + files.fileInLockedFolder() + ": Permission denied"), std::string::npos) << out;
    EXPECT_EQ(out.find("No such file"), std::string::npos) << "an unsearchable folder is not a missing file: " << out;
}

}  // namespace
}  // namespace veltrim::file
