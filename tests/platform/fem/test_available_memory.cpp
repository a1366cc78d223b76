/*
 * Checks the functions that report how much memory the process may still take. The cgroup tests
 * write small text trees with FakeRoot and pass the tree's path to cgroup_memory_left_bytes, so
 * the expected numbers do not depend on the machine's own cgroups; a negative result means that no
 * limit is known. The last test asks about the real process instead and lowers the address space
 * in a forked child, so the limit ends with that child.
 */
#include "platform/fem/AvailableMemory.h"

#include "tests/support/AddressSpaceLimit.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace veltrim::fem {
namespace {

namespace fs = std::filesystem;

// A fake root: /proc/self/{cgroup,mountinfo} and cgroup files, path -> content.
std::string FakeRoot(const std::string& name, const std::map<std::string, std::string>& files) {
    const std::string root = fs::absolute(name).string();
    // A limit file left by an earlier run would change the result, so the old tree goes first.
    // With an empty map nothing is created afterwards and the returned path does not exist.
    fs::remove_all(root);
    for (const auto& [path, text] : files) {
        // The keys start with a slash, so they are joined as text: fs::path(root) / path would
        // drop root and point at the real /proc or /sys.
        fs::create_directories(fs::path(root + path).parent_path());
        // The temporary stream closes at the end of the statement, so the text is written out
        // before the caller reads it.
        std::ofstream(root + path) << text;
    }
    return root;
}

// The fourth field, /, is the cgroup folder that the mount shows, so a path from /proc/self/cgroup
// is appended to the mount point unchanged.
const char* const kV2Mount = "30 25 0:26 / /sys/fs/cgroup rw,nosuid,nodev - cgroup2 cgroup2 rw,nsdelegate\n";

TEST(CgroupMemory, V2TakesTheLeastLeftAlongTheCgroupAndItsAncestors) {
    const std::string root = FakeRoot(
        "v2", {{"/proc/self/mountinfo", std::string("22 1 8:1 / / rw - ext4 /dev/sda1 rw\n") + kV2Mount},
               {"/proc/self/cgroup", "0::/user.slice/app\n"},
               {"/sys/fs/cgroup/memory.stat", "inactive_file 1\n"},  // the root: no limit files
               {"/sys/fs/cgroup/user.slice/memory.max", "max\n"},
               {"/sys/fs/cgroup/user.slice/memory.high", "800000000\n"},
               {"/sys/fs/cgroup/user.slice/memory.current", "600000000\n"},
               {"/sys/fs/cgroup/user.slice/app/memory.max", "1000000000\n"},
               {"/sys/fs/cgroup/user.slice/app/memory.high", "max\n"},
               {"/sys/fs/cgroup/user.slice/app/memory.current", "400000000\n"},
               {"/sys/fs/cgroup/user.slice/app/memory.stat", "anon 300000000\ninactive_file 100000000\n"}});
    // app: 1e9 - 4e8 + 1e8 dropped cache = 7e8; user.slice: memory.high 8e8 - 6e8 = 2e8.
    EXPECT_DOUBLE_EQ(cgroup_memory_left_bytes(root), 2e8);

    // Opening the stream truncates the file, so each rewrite below replaces one value and keeps
    // the rest of the tree.
    std::ofstream(root + "/sys/fs/cgroup/user.slice/memory.high") << "max\n";
    EXPECT_DOUBLE_EQ(cgroup_memory_left_bytes(root), 7e8) << "the process's own memory.max";
    // 1e9 - 1.2e9 + 1e8 is -1e8, which has to come out as 0 because a negative result already
    // means no limit.
    std::ofstream(root + "/sys/fs/cgroup/user.slice/app/memory.current") << "1200000000\n";
    EXPECT_DOUBLE_EQ(cgroup_memory_left_bytes(root), 0.0) << "over the limit leaves nothing";
    std::ofstream(root + "/sys/fs/cgroup/user.slice/app/memory.max") << "max\n";
    EXPECT_LT(cgroup_memory_left_bytes(root), 0.0) << "\"max\" everywhere: no limit";
}

TEST(CgroupMemory, V1MemoryControllerBesideAnEmptyV2Hierarchy) {
    const std::string root = FakeRoot(
        "v1", {{"/proc/self/mountinfo",
                "25 24 0:22 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
                "31 25 0:27 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
                "33 25 0:29 / /sys/fs/cgroup/memory rw,relatime - cgroup cgroup rw,memory\n"
                "38 25 0:34 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n"},
               {"/proc/self/cgroup", "4:memory:/jobs/run\n1:cpu:/\n0::/\n"},
               {"/sys/fs/cgroup/memory/memory.limit_in_bytes", "9223372036854771712\n"},
               {"/sys/fs/cgroup/memory/memory.usage_in_bytes", "8000000000\n"},
               {"/sys/fs/cgroup/memory/jobs/memory.limit_in_bytes", "9223372036854771712\n"},
               {"/sys/fs/cgroup/memory/jobs/memory.usage_in_bytes", "3000000000\n"},
               {"/sys/fs/cgroup/memory/jobs/run/memory.limit_in_bytes", "2000000000\n"},
               {"/sys/fs/cgroup/memory/jobs/run/memory.usage_in_bytes", "500000000\n"},
               {"/sys/fs/cgroup/memory/jobs/run/memory.stat",
                "cache 200000000\ninactive_file 50000000\ntotal_inactive_file 100000000\n"}});
    // The folder jobs/run decides: 2e9 - 5e8 + 1e8 = 1.6e9. The cache added back is
    // total_inactive_file; inactive_file would give 1.55e9. The two folders above have limits near
    // 2^63 and so never leave the least.
    EXPECT_DOUBLE_EQ(cgroup_memory_left_bytes(root), 1.6e9);
}

// Inside a container the mount shows the container's own cgroup folder at the mount point.
TEST(CgroupMemory, MountOfANonRootCgroupFolder) {
    const std::string root = FakeRoot(
        "container", {{"/proc/self/mountinfo", "40 30 0:26 /docker/abc /sys/fs/cgroup ro - cgroup2 cgroup2 rw\n"},
                      {"/proc/self/cgroup", "0::/docker/abc/inner\n"},
                      {"/sys/fs/cgroup/memory.max", "900000000\n"},
                      {"/sys/fs/cgroup/memory.current", "100000000\n"},
                      {"/sys/fs/cgroup/inner/memory.max", "max\n"},
                      {"/sys/fs/cgroup/inner/memory.current", "50000000\n"}});
    EXPECT_DOUBLE_EQ(cgroup_memory_left_bytes(root), 8e8) << "the container's limit, one folder up";
    EXPECT_LT(cgroup_memory_left_bytes(FakeRoot("none", {})), 0.0) << "no /proc: no limit known";
}

// The address-space limit counts as it does for an allocation: in a child, below what the machine has.
TEST(AvailableMemory, AddressSpaceLimitBoundsTheAvailableMemory) {
    VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS();
    const double before = available_memory_bytes();
    ASSERT_GT(before, 0.0);
    const pid_t pid = fork();
    if (pid == 0) {
        test::AddressSpaceLimit limit(256.0 * (1 << 20));
        // The child answers through its exit code: 2 for no limit set, 1 for a value out of range,
        // 0 for success. _exit skips the exit handlers and the buffered output inherited from the
        // parent.
        if (!limit.active()) _exit(2);
        const double left = available_memory_bytes();
        _exit(left > 200.0 * (1 << 20) && left <= 256.0 * (1 << 20) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 2) GTEST_SKIP() << "cannot lower the address-space limit";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace veltrim::fem
