/*
 * Opens input files for reading and puts the cause of each refusal into words. OpenForReading
 * checks the path with stat, opens it, checks the descriptor again with fstat and only then
 * restores blocking reads; ReadableFileProblem runs the same steps and keeps just the reason. On
 * success the reason is empty and the caller owns the descriptor and must close it.
 */
#include "platform/file/InputFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace veltrim::file {

namespace {

// What a file that is not a regular one is, or null for a regular file.
const char* NotRegular(mode_t mode) {
    if (S_ISREG(mode)) return nullptr;
    if (S_ISDIR(mode)) return "a folder, not a file";
    if (S_ISFIFO(mode)) return "a named pipe, not a regular file";
    if (S_ISCHR(mode)) return "a character device, not a regular file";
    if (S_ISBLK(mode)) return "a block device, not a regular file";
    if (S_ISSOCK(mode)) return "a socket, not a regular file";
    return "not a regular file";
}

std::string SystemReason(const std::string& what, const std::string& path, int error) {
    std::string reason = what + " " + path + ": " + std::strerror(error);
    // A folder on the way that cannot be searched hides whether the file exists at all.
    if (error == EACCES) reason += " (the file, or a folder on its path, is not accessible to this user)";
    return reason;
}

}  // namespace

int OpenForReading(const std::string& path, std::string& reason) {
    reason.clear();
    if (path.empty()) {
        reason = "no file name given";
        return -1;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
        reason = SystemReason("cannot open", path, errno);
        return -1;
    }
    if (const char* kind = NotRegular(st.st_mode)) {
        reason = path + " is " + kind;
        return -1;
    }
    int fd = -1;
    do {
        // O_NONBLOCK lets the open return at once if a pipe without a writer took the file's place
        // after stat; O_NOCTTY keeps a terminal from becoming the controlling one.
        fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        reason = SystemReason("cannot open", path, errno);
        return -1;
    }
    if (::fstat(fd, &st) != 0) {
        // The reason is built before close, which may overwrite errno.
        reason = SystemReason("cannot read", path, errno);
        ::close(fd);
        return -1;
    }
    if (const char* kind = NotRegular(st.st_mode)) {
        reason = path + " is " + kind;
        ::close(fd);
        return -1;
    }
    // F_SETFL replaces the whole set of status flags, so the current ones are read first and only
    // the non-blocking bit is dropped.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return fd;
}

std::string ReadableFileProblem(const std::string& path) {
    std::string reason;
    const int fd = OpenForReading(path, reason);
    if (fd >= 0) ::close(fd);
    return reason;
}

}  // namespace veltrim::file
