#pragma once
// A stand-in for zenity in the test's working directory: it records its arguments (NUL-separated)
// and prints a given answer with a given exit status.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace veltrim::test {

class FakeZenity {
public:
    // Writes dir/zenity and puts dir first on PATH; each test gets its own dir, since tests of
    // one working directory run in parallel.
    FakeZenity()
        : dir_(std::filesystem::current_path() /
               ("fakebin-" + std::string(testing::UnitTest::GetInstance()->current_test_info()->name()))) {
        std::filesystem::create_directories(dir_);
        const std::filesystem::path script = dir_ / "zenity";
        std::ofstream(script) << "#!/bin/sh\n"
                                 ": > \"$FAKE_ZENITY_ARGV\"\n"
                                 "for a in \"$@\"; do printf '%s\\0' \"$a\" >> \"$FAKE_ZENITY_ARGV\"; done\n"
                                 "printf '%s' \"$FAKE_ZENITY_ANSWER\"\n"
                                 "exit \"${FAKE_ZENITY_STATUS:-0}\"\n";
        std::filesystem::permissions(script, std::filesystem::perms::owner_all);
        const char* path = std::getenv("PATH");
        oldPath_ = path ? path : "";
        setenv("PATH", (dir_.string() + ":" + oldPath_).c_str(), 1);
        setenv("FAKE_ZENITY_ARGV", (dir_ / "argv").c_str(), 1);
        answer("", 0);
    }
    ~FakeZenity() { setenv("PATH", oldPath_.c_str(), 1); }

    void answer(const std::string& text, int status) {
        setenv("FAKE_ZENITY_ANSWER", text.c_str(), 1);
        setenv("FAKE_ZENITY_STATUS", std::to_string(status).c_str(), 1);
    }

    // The arguments of the last run, argv[0] excluded.
    std::vector<std::string> args() const {
        std::ifstream in(dir_ / "argv", std::ios::binary);
        std::vector<std::string> out;
        std::string a;
        while (std::getline(in, a, '\0')) out.push_back(a);
        return out;
    }

private:
    std::filesystem::path dir_;
    std::string oldPath_;
};

}  // namespace veltrim::test
