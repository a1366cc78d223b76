#pragma once
// A folder on a small file system that is full but for a chosen number of bytes, for tests of
// writers on a full disk. Where the process may mount (root: here and in CI) the folder is a tmpfs
// of its own, and a filler file takes all but the free bytes: writes past them fail with ENOSPC.
// Where it may not, the folder is a plain one and run() calls the writer in a forked child whose
// files may not grow past the free bytes (RLIMIT_FSIZE with SIGXFSZ ignored: EFBIG, the same path
// through a writer that checks its results). The tmpfs is unmounted when the object goes.
// VELTRIM_TEST_NO_MOUNT=1 in the environment takes the second road where mounting would work.

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace veltrim::test {

class FullDisk {
public:
    static constexpr const char* kFiller = ".filler";

    // dir: made under the working directory; size: the file system's size in bytes.
    explicit FullDisk(const std::string& dir, size_t size = size_t(4) << 20) : size_(size) {
        namespace fs = std::filesystem;
        ::umount2(dir.c_str(), MNT_DETACH);  // one left by an aborted run
        fs::remove_all(dir);
        fs::create_directories(dir);
        dir_ = fs::absolute(dir).string();
        const std::string options = "size=" + std::to_string(size);
        const char* noMount = std::getenv("VELTRIM_TEST_NO_MOUNT");
        mounted_ = !(noMount && std::string(noMount) == "1") &&
                   ::mount("tmpfs", dir_.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, options.c_str()) == 0;
    }
    ~FullDisk() {
        if (mounted_) ::umount2(dir_.c_str(), MNT_DETACH);
    }
    FullDisk(const FullDisk&) = delete;
    FullDisk& operator=(const FullDisk&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& dir() const { return dir_; }
    std::string path(const std::string& name) const { return dir_ + "/" + name; }

    // Leaves `bytes` free (whole pages) and removes every other file of the folder. False when the
    // filler cannot be made.
    bool leave(size_t bytes) {
        free_ = bytes;
        namespace fs = std::filesystem;
        for (const auto& e : fs::directory_iterator(dir_))
            if (e.path().filename() != kFiller) fs::remove_all(e.path());
        if (!mounted_) return true;
        const std::string filler = path(kFiller);
        ::unlink(filler.c_str());
        const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0) return false;
        const off_t used = static_cast<off_t>(size_ > bytes ? size_ - bytes : 0);
        const bool ok = used == 0 || ::posix_fallocate(fd, 0, used) == 0;
        ::close(fd);
        return ok;
    }

    // Runs write with the free bytes of the last leave() in force: in this process on the tmpfs,
    // else in a forked child under the file-size limit. Returns write's result; false when the
    // child ended any other way.
    bool run(const std::function<bool()>& write) const {
        if (mounted_) return write();
        const pid_t pid = ::fork();
        if (pid == 0) {
            limitChild();
            std::_Exit(write() ? 0 : 1);
        }
        int status = 0;
        if (pid < 0 || ::waitpid(pid, &status, 0) != pid) return false;
        return WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }

    // In a forked child without the tmpfs: its files may not grow past the free bytes.
    void limitChild() const {
        if (mounted_) return;
        ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit{};
        ::getrlimit(RLIMIT_FSIZE, &limit);
        limit.rlim_cur = static_cast<rlim_t>(free_ > 0 ? free_ : 1);
        ::setrlimit(RLIMIT_FSIZE, &limit);
    }

    // The names in the folder other than the filler, sorted.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_))
            if (e.path().filename() != kFiller) names.push_back(e.path().filename().string());
        std::sort(names.begin(), names.end());
        return names;
    }

private:
    std::string dir_;
    size_t size_ = 0, free_ = 0;
    bool mounted_ = false;
};

}  // namespace veltrim::test
