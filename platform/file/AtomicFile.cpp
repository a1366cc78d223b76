#include "platform/file/AtomicFile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <streambuf>
#include <vector>

namespace veltrim::file {

namespace {

// Writes all of data to fd; the errno of the failing call, or 0.
int WriteAll(int fd, const char* data, size_t bytes) {
    while (bytes > 0) {
        const ssize_t n = ::write(fd, data, bytes);
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        data += n;
        bytes -= static_cast<size_t>(n);
    }
    return 0;
}

// Six letters or digits; a name already taken is met by O_EXCL and another tag.
std::string RandomTag() {
    static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static std::atomic<unsigned> counter{0};
    const auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    std::seed_seq seed{static_cast<unsigned>(now), static_cast<unsigned>(now >> 32), static_cast<unsigned>(getpid()),
                       counter.fetch_add(1)};
    std::mt19937 gen(seed);
    std::string tag(6, 'A');
    for (char& c : tag) c = kChars[gen() % (sizeof kChars - 1)];
    return tag;
}

// The folder part of path ("." for a bare name) and the name part.
void Split(const std::string& path, std::string& dir, std::string& name) {
    const std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) {
        dir = ".";
        name = path;
    } else {
        dir = slash == 0 ? "/" : path.substr(0, slash);
        name = path.substr(slash + 1);
    }
}

}  // namespace

// The stream's buffer: 64 KiB at a time to the file; the first failure is kept and ends all output.
class AtomicFile::Buffer : public std::streambuf {
public:
    explicit Buffer(int fd) : fd_(fd), data_(1 << 16) { setp(data_.data(), data_.data() + data_.size()); }
    int error() const { return err_; }
    bool drain() {
        if (err_ == 0 && pptr() > pbase()) err_ = WriteAll(fd_, pbase(), static_cast<size_t>(pptr() - pbase()));
        setp(data_.data(), data_.data() + data_.size());
        return err_ == 0;
    }

protected:
    int_type overflow(int_type c) override {
        if (!drain()) return traits_type::eof();
        if (!traits_type::eq_int_type(c, traits_type::eof())) {
            *pptr() = traits_type::to_char_type(c);
            pbump(1);
        }
        return traits_type::not_eof(c);
    }
    int sync() override { return drain() ? 0 : -1; }

private:
    int fd_;
    int err_ = 0;
    std::vector<char> data_;
};

AtomicFile::AtomicFile(const std::string& path) : path_(path) {
    // A symbolic link is followed: the file it names is replaced, the link stays.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char* real = ::realpath(path.c_str(), nullptr)) {
            path_ = real;
            std::free(real);
        }
    }
    // Something other than a regular file (a device such as /dev/null, a pipe) is written in
    // place: a rename would replace the device node itself. A pipe without a reader is refused
    // rather than waited for.
    if (::stat(path_.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        direct_ = true;
        const int fd = ::open(path_.c_str(), O_WRONLY | O_CLOEXEC | O_NONBLOCK);
        if (fd < 0) {
            failErrno("", errno);
            return;
        }
        const int flags = ::fcntl(fd, F_GETFL);
        if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
        fd_ = fd;
        temp_ = path_;
        buffer_ = std::make_unique<Buffer>(fd_);
        stream_ = std::make_unique<std::ostream>(buffer_.get());
        return;
    }
    std::string dir, name;
    Split(path_, dir, name);
    if (name.empty()) {
        failed_ = true;
        reason_ = "the path names no file";
        return;
    }
    // Names stay below the usual 255-byte limit of a file name.
    const std::string stem = "." + name.substr(0, 200) + ".";
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::string candidate = (dir == "/" ? "/" : dir + "/") + stem + RandomTag() + ".tmp";
        const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd >= 0) {
            fd_ = fd;
            temp_ = candidate;
            buffer_ = std::make_unique<Buffer>(fd_);
            stream_ = std::make_unique<std::ostream>(buffer_.get());
            return;
        }
        if (errno != EEXIST) {
            failErrno("", errno);
            return;
        }
    }
    failErrno("", EEXIST);
}

AtomicFile::~AtomicFile() {
    if (!committed_) discard();
}

bool AtomicFile::ok() const { return !failed_ && (!buffer_ || buffer_->error() == 0); }

std::ostream& AtomicFile::stream() {
    if (!stream_) {
        // No temporary: a stream that takes nothing.
        stream_ = std::make_unique<std::ostream>(nullptr);
        stream_->setstate(std::ios::badbit);
    }
    return *stream_;
}

bool AtomicFile::write(const void* data, size_t bytes) {
    if (!ok() || fd_ < 0) return false;
    if (!buffer_->drain()) return false;
    const int err = WriteAll(fd_, static_cast<const char*>(data), bytes);
    if (err != 0) failErrno("", err);
    return err == 0;
}

void AtomicFile::fail(const std::string& reason) {
    if (failed_) return;
    failed_ = true;
    reason_ = reason;
}

void AtomicFile::failErrno(const char* what, int err) {
    if (failed_) return;
    failed_ = true;
    reason_ = std::string(what) + std::strerror(err);
}

bool AtomicFile::commit() {
    if (committed_) return true;
    if (fd_ >= 0 && buffer_ && !buffer_->drain()) failErrno("", buffer_->error());
    if (buffer_ && buffer_->error() != 0) failErrno("", buffer_->error());
    if (!failed_ && fd_ >= 0) {
        if (!direct_ && ::fsync(fd_) != 0) failErrno("", errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0 && !failed_) failErrno("", errno);
    }
    if (failed_ || temp_.empty()) {
        discard();
        if (!failed_) fail("nothing was written");
        return false;
    }
    if (direct_) {
        committed_ = true;
        temp_.clear();
        return true;
    }
    if (::rename(temp_.c_str(), path_.c_str()) != 0) {
        failErrno("cannot rename the temporary file onto it: ", errno);
        discard();
        return false;
    }
    committed_ = true;
    temp_.clear();
    // The new name itself is made durable too; a failure here leaves the file whole either way.
    std::string dir, name;
    Split(path_, dir, name);
    const int dirFd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        (void)::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

void AtomicFile::discard() {
    if (fd_ >= 0) {
        ::close(fd_);
        fd_ = -1;
    }
    if (!temp_.empty()) {
        if (!direct_) ::unlink(temp_.c_str());
        temp_.clear();
    }
    if (!committed_ && !failed_) {
        failed_ = true;
        reason_ = "discarded";
    }
}

std::string AtomicFile::error() const {
    if (failed_ || (buffer_ && buffer_->error() != 0)) {
        const std::string why = !reason_.empty() ? reason_ : std::strerror(buffer_->error());
        return "cannot write \"" + path_ + "\": " + why;
    }
    return "";
}

}  // namespace veltrim::file
