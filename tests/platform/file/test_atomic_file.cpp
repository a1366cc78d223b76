// Files written whole or not at all: the temporary beside the file, the rename, the failures on a
// full disk, a kill in the middle, devices and links.
#include "platform/file/AtomicFile.h"
#include "tests/support/FullDisk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

namespace veltrim {
namespace {

namespace fs = std::filesystem;
using file::AtomicFile;

// A file that cannot be opened yields an empty string, just like an empty file.
std::string Read(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Directory iteration has no fixed order, hence the sort. Hidden names are listed too, which is
// how a leftover temporary shows up.
std::vector<std::string> Names(const std::string& dir) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The i / 4096 term shifts the letters from block to block, so swapped or repeated blocks are
// noticed. Index 0 gives 'a', 1 gives 'h' and 4096 gives 28673 % 26 = 21, 'v'.
std::string Pattern(size_t bytes) {
    std::string s(bytes, '\0');
    for (size_t i = 0; i < bytes; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 4096) % 26);
    return s;
}

TEST(AtomicFile, CommitPutsTheWholeFileUnderItsNameWithTheUsualMode) {
    fs::create_directory("d");
    const std::string data = Pattern(200000);
    {
        AtomicFile f("d/out.txt");
        ASSERT_TRUE(f.ok()) << f.error();
        // The temporary is a hidden sibling of the target. A rename is atomic only within one file
        // system, which sharing the folder provides.
        EXPECT_EQ(f.temp_path().rfind("./d/.out.txt.", 0) == 0 || f.temp_path().rfind("d/.out.txt.", 0) == 0, true)
            << f.temp_path();
        EXPECT_FALSE(fs::exists("d/out.txt")) << "nothing under the name before the commit";
        f.stream() << data.substr(0, 1000);
        // The three pieces are 1000, 99000 and 100000 bytes. If write() bypassed what the stream
        // still buffers, the first piece would land too late.
        ASSERT_TRUE(f.write(data.data() + 1000, 99000));  // after what the stream buffered
        f.stream() << data.substr(100000);
        EXPECT_TRUE(f.commit()) << f.error();
        EXPECT_TRUE(f.commit()) << "a second commit keeps the result";
        EXPECT_EQ(f.error(), "");
    }
    EXPECT_EQ(Read("d/out.txt"), data);
    EXPECT_EQ(Names("d"), std::vector<std::string>{"out.txt"}) << "no temporary left";
    // A file from a plain ofstream gets its mode from the umask, so the comparison holds under
    // whatever umask the test runs with.
    std::ofstream("d/plain.txt") << "x";
    struct stat a{}, b{};
    ASSERT_EQ(stat("d/out.txt", &a), 0);
    ASSERT_EQ(stat("d/plain.txt", &b), 0);
    EXPECT_EQ(a.st_mode, b.st_mode) << "the mode of a file opened for writing";
}

TEST(AtomicFile, EveryFailureLeavesTheOldFileAndNoTemporary) {
    struct Case {
        const char* what;
        // Must return false in each case; the loop treats true as a failure.
        std::function<bool(AtomicFile&)> write;  // the result of the writer's commit
        std::string error;
    };
    const std::vector<Case> cases = {
        {"a writer's own failure", [](AtomicFile& f) { f.stream() << "new"; f.fail("page 3 could not be written");
                                                        return f.commit(); },
         "cannot write \"old.txt\": page 3 could not be written"},
        {"no commit", [](AtomicFile& f) { f.stream() << "new"; return false; }, ""},
        {"discarded", [](AtomicFile& f) { f.stream() << "new"; f.discard(); return f.commit(); }, ""},
    };
    for (const Case& c : cases) {
        // Restores the old content, so that each case starts from the same state.
        std::ofstream("old.txt") << "old content";
        {
            // The inner scope ends before the folder is inspected, because the destructor has to
            // have run by then.
            AtomicFile f("old.txt");
            ASSERT_TRUE(f.ok());
            EXPECT_FALSE(c.write(f)) << c.what;
            if (!c.error.empty()) {
                EXPECT_EQ(f.error(), c.error) << c.what;
            }
        }
        EXPECT_EQ(Read("old.txt"), "old content") << c.what;
        // Expects old.txt to be the only entry, so the test needs a working directory that starts
        // empty.
        EXPECT_EQ(Names("."), std::vector<std::string>{"old.txt"}) << c.what;
    }
    // When opening fails, the object stays usable: writes and commit report failure, and the first
    // reason is kept.
    AtomicFile none("no/such/folder/x.txt");
    EXPECT_FALSE(none.ok());
    EXPECT_FALSE(none.write("x", 1));
    none.stream() << "ignored";
    EXPECT_FALSE(none.commit());
    EXPECT_EQ(none.error(), "cannot write \"no/such/folder/x.txt\": No such file or directory");
}

TEST(AtomicFile, OnAFullDiskTheFileIsWholeOrAbsent) {
    test::FullDisk disk("disk");
    const std::string data = Pattern(100000);
    const std::string reason = std::strerror(disk.mounted() ? ENOSPC : EFBIG);
    int whole = 0, absent = 0;
    // The data is 100000 bytes. 96 << 10 is 98304, just too small, and 256 << 10 is 262144, so
    // only the last size fits.
    for (size_t free : {size_t(0), size_t(4096), size_t(64 << 10), size_t(96 << 10), size_t(256 << 10)}) {
        ASSERT_TRUE(disk.leave(free));
        const std::string path = disk.path("out.bin");
        std::string error;
        const bool ok = disk.run([&] {
            AtomicFile f(path);
            // Writing in 100 small pieces lets the disk fill up in the middle of the stream, with
            // the failure still due to show in commit().
            for (size_t at = 0; at < data.size(); at += 1000) f.stream() << data.substr(at, 1000);
            const bool done = f.commit();
            // The message has to be copied out here, since f is gone once the lambda returns.
            error = f.error();
            return done;
        });
        if (ok) {
            ++whole;
            EXPECT_EQ(Read(path), data) << free << " bytes free";
            EXPECT_EQ(disk.files(), std::vector<std::string>{"out.bin"}) << free;
        } else {
            ++absent;
            EXPECT_TRUE(disk.files().empty()) << free << " bytes free: no file, no temporary";
            if (disk.mounted()) {
                EXPECT_EQ(error, "cannot write \"" + path + "\": " + reason);
            }
        }
    }
    EXPECT_EQ(whole, 1) << "only the largest free space holds the file";
    EXPECT_EQ(absent, 4);
}

TEST(AtomicFile, AKillInTheMiddleLeavesNothingUnderTheName) {
    std::ofstream("kept.txt") << "earlier result";
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    const pid_t pid = fork();
    if (pid == 0) {
        AtomicFile f("kept.txt");
        const std::string half = Pattern(1 << 20);
        f.write(half.data(), half.size());
        f.write("x", 1);
        (void)!::write(ready[1], "w", 1);  // half written: wait for the kill
        // Keeps the child alive with the file uncommitted. The commit below would only run if a
        // handled signal woke it.
        pause();
        f.commit();
        std::_Exit(0);
    }
    char c = 0;
    // Blocks until the child has sent its byte, so the kill cannot arrive before the writes.
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    kill(pid, SIGKILL);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Confirms that the child died from the signal and did not reach its normal exit after the
    // commit.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(Read("kept.txt"), "earlier result");
    // Only the hidden temporary of the killed writer may remain beside it.
    for (const std::string& name : Names("."))
        EXPECT_TRUE(name == "kept.txt" || name.rfind(".kept.txt.", 0) == 0) << name;
}

TEST(AtomicFile, DevicesAndPipesAreWrittenInPlaceAndLinksFollowed) {
    {
        AtomicFile f("/dev/null");
        f.stream() << "nothing";
        EXPECT_TRUE(f.commit()) << f.error();
    }
    {
        AtomicFile f("/dev/full");
        // Every write to /dev/full fails with ENOSPC, so this tests the error path without a full
        // disk.
        f.stream() << Pattern(1 << 17);
        EXPECT_FALSE(f.commit());
        EXPECT_EQ(f.error(), std::string("cannot write \"/dev/full\": ") + std::strerror(ENOSPC));
    }
    struct stat st{};
    ASSERT_EQ(stat("/dev/full", &st), 0);
    // Renaming a temporary over the device would have replaced it with a regular file.
    EXPECT_TRUE(S_ISCHR(st.st_mode)) << "the device stays a device";
    ASSERT_EQ(stat("/dev/null", &st), 0);
    EXPECT_TRUE(S_ISCHR(st.st_mode));

    ASSERT_EQ(mkfifo("pipe", 0644), 0);
    {
        AtomicFile f("pipe");
        // Opening a FIFO for writing without a reader gives ENXIO in non-blocking mode; a blocking
        // open would hang the test here.
        EXPECT_FALSE(f.ok()) << "a pipe without a reader is refused, not waited for";
        EXPECT_NE(f.error().find(std::strerror(ENXIO)), std::string::npos) << f.error();
    }
    ASSERT_EQ(stat("pipe", &st), 0);
    EXPECT_TRUE(S_ISFIFO(st.st_mode));

    fs::create_directory("real");
    std::ofstream("real/target.txt") << "old";
    fs::create_symlink("real/target.txt", "link.txt");
    {
        AtomicFile f("link.txt");
        f.stream() << "new";
        EXPECT_TRUE(f.commit()) << f.error();
    }
    // A rename onto the link's own name would have replaced the link and left the target with its
    // old content.
    EXPECT_TRUE(fs::is_symlink("link.txt"));
    EXPECT_EQ(Read("real/target.txt"), "new");
    EXPECT_EQ(Names("real"), std::vector<std::string>{"target.txt"});
}

}  // namespace
}  // namespace veltrim
