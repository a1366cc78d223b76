#pragma once
// The fuzzer's bytes as a file on disk, for readers that take a path. One file per process (fork
// mode runs several), rewritten for every input and removed at exit.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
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

// Writes the bytes to the file; false when it cannot.
inline bool WriteFuzzFile(const std::string& path, const std::uint8_t* data, std::size_t size) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    const bool ok = size == 0 || std::fwrite(data, 1, size, f) == size;
    return std::fclose(f) == 0 && ok;
}

}  // namespace veltrim::fuzz
