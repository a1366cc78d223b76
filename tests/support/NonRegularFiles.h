#pragma once
// Input paths that are no regular file, made in the test's folder: a named pipe without a writer
// (a plain open() of it blocks), a folder, a character device, a socket; and two that only an
// unprivileged user cannot read (a file of mode 000, a file inside a folder of mode 000).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace veltrim::test {

class NonRegularFiles {
public:
    struct Case {
        std::string path;
        const char* reason;  // part of the refusal
    };

    NonRegularFiles() {
        namespace fs = std::filesystem;
        dir_ = fs::absolute("non-regular").string();
        fs::create_directories(dir_);
        ::mkfifo((dir_ + "/pipe.tif").c_str(), 0644);
        fs::create_directories(dir_ + "/folder.tif");
        socket_ = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string sock = dir_ + "/socket.h5";
        if (sock.size() < sizeof addr.sun_path) {
            std::strcpy(addr.sun_path, sock.c_str());
            if (::bind(socket_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) hasSocket_ = true;
        }
        std::ofstream(unreadableFile()) << "II*\0";
        ::chmod(unreadableFile().c_str(), 0);
        fs::create_directories(dir_ + "/locked");
        std::ofstream(fileInLockedFolder()) << "II*\0";
        ::chmod((dir_ + "/locked").c_str(), 0);
    }
    ~NonRegularFiles() {
        ::chmod((dir_ + "/locked").c_str(), 0755);
        if (socket_ >= 0) ::close(socket_);
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    NonRegularFiles(const NonRegularFiles&) = delete;
    NonRegularFiles& operator=(const NonRegularFiles&) = delete;

    std::vector<Case> cases() const {
        std::vector<Case> c = {
            {dir_ + "/pipe.tif", "pipe.tif is a named pipe, not a regular file"},
            {dir_ + "/folder.tif", "folder.tif is a folder, not a file"},
            {"/dev/zero", "/dev/zero is a character device, not a regular file"},
            {dir_ + "/missing.tif", "missing.tif: No such file or directory"},
        };
        if (hasSocket_) c.push_back({dir_ + "/socket.h5", "socket.h5 is a socket, not a regular file"});
        return c;
    }
    std::string pipe() const { return dir_ + "/pipe.tif"; }
    std::string unreadableFile() const { return dir_ + "/unreadable.tif"; }
    std::string fileInLockedFolder() const { return dir_ + "/locked/inside.tif"; }

private:
    std::string dir_;
    int socket_ = -1;
    bool hasSocket_ = false;
};

inline const std::string kNoUnprivilegedUser = "<no unprivileged user>";

// Runs f as user and group "nobody" (65534) in a forked child when this process is root (root reads
// files of any mode), else here; returns f's text, or kNoUnprivilegedUser when root cannot drop.
inline std::string AsUnprivilegedUser(const std::function<std::string()>& f) {
    if (::geteuid() != 0) return f();
    int fds[2];
    if (::pipe(fds) != 0) return kNoUnprivilegedUser;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
        const std::string text = f();
        [[maybe_unused]] const ssize_t n = ::write(fds[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return kNoUnprivilegedUser;
    return text;
}

}  // namespace veltrim::test
