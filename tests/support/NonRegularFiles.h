#pragma once
// Input paths that are no regular file, made in the test's folder: a named pipe without a writer
// (a plain open() of it blocks), a folder, a character device, a socket; and two that only an
// unprivileged user cannot read (a file of mode 000, a file inside a folder of mode 000).

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/fsuid.h>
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

// Runs f with the file-system user and group "nobody" (65534) on this thread when the process is
// root (root reads files of any mode; the file-system ids are per thread and drop the file
// capabilities while they are not 0), else as it is; returns f's text, or kNoUnprivilegedUser
// when the ids cannot be changed.
inline std::string AsUnprivilegedUser(const std::function<std::string()>& f) {
    if (::geteuid() != 0) return f();
    ::setfsgid(65534);
    ::setfsuid(65534);
    const bool dropped = ::setfsuid(static_cast<uid_t>(-1)) == 65534;
    const std::string text = dropped ? f() : kNoUnprivilegedUser;
    ::setfsuid(0);
    ::setfsgid(0);
    return text;
}

}  // namespace veltrim::test
