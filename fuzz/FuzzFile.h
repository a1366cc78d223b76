#pragma once
// The fuzzer's bytes as a file on disk, for readers that take a path. One file per process (fork
// mode runs several), rewritten for every input and removed at exit. Each target writes to one path.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fcntl.h>
#include <unistd.h>

namespace veltrim::fuzz {

inline const std::string& FuzzPath(const char* suffix) {
    static const std::string path = [&] {
        const char* dir = std::getenv("TMPDIR");
        std::string p = std::string(dir && *dir ? dir : "/tmp") + "/veltrim-fuzz-" + std::to_string(::getpid()) + suffix;
        std::atexit([] { std::remove(FuzzPath("").c_str()); });
        return p;
    }();
    return path;
}

// Writes the bytes to the file; false when it cannot. The file stays open between inputs and is
// overwritten in place and cut to the input's length: cheaper than creating it anew each time.
inline bool WriteFuzzFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    static const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, static_cast<off_t>(done));
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return ::ftruncate(fd, static_cast<off_t>(size)) == 0;
}

}  // namespace veltrim::fuzz
