// `veltrim -i sample.tif` under Xvfb: the program opens "Veltrim GUI" with the stack's projection and the
// stage panel. The window is found with xdotool and grabbed with xwd.
#include "tests/app/FramebufferShot.h"
#include "tests/app/XwdShot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

pid_t Spawn(const std::vector<std::string>& args, const std::string& out) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return err == 0 ? pid : -1;
}

// Runs a command to its end; its standard output, or "" when it failed.
std::string RunCommand(const std::vector<std::string>& args) {
    const pid_t pid = Spawn(args, "run.out");
    if (pid < 0) return "";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    std::ifstream in("run.out");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The background of the 3D view, (0.7, 0.7, 0.75).
constexpr int kBgR = 178, kBgG = 178, kBgB = 191;

// Pixels of the box [x0, x1) x [y0, y1) that are neither the view's background nor black.
int Drawn(const veltrim::test::Shot& s, int x0, int y0, int x1, int y1) {
    int n = 0;
    for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) n += s.is(x, y, kBgR, kBgG, kBgB) || s.is(x, y, 0, 0, 0) ? 0 : 1;
    return n;
}

TEST(VeltrimProgram, OpensTheWindowWithTheProjectionAndTheStagePanel) {
    // The synthetic sample stack of the build (128 x 128, 24 slices, 2 channels).
    const pid_t pid = Spawn({VELTRIM_BINARY_DIR "/veltrim", "-i", VELTRIM_BINARY_DIR "/sample/sample.tif"}, "veltrim.out");
    ASSERT_GT(pid, 0);

    std::string window;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (window.empty() && std::chrono::steady_clock::now() < deadline) {
        window = RunCommand({"xdotool", "search", "--name", "^Veltrim GUI$"});
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!window.empty()) window = window.substr(0, window.find('\n'));

    veltrim::test::Shot shot;
    // A window that has not drawn yet is black: wait for the view's background beside the image,
    // the image in the middle of the view and the stage panel on the left.
    int background = 0, image = 0, panel = 0;
    for (int attempt = 0; attempt < 50 && !window.empty(); ++attempt) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        RunCommand({"xwd", "-id", window, "-silent", "-out", "window.xwd"});
        shot = veltrim::test::ReadXwd("window.xwd");
        if (shot.width == 1600 && shot.height == 900) {
            background = 100 * 100 - shot.notColour(400, 100, 500, 200, kBgR, kBgG, kBgB);
            image = Drawn(shot, 700, 300, 900, 500);
            panel = Drawn(shot, 0, 40, 300, 890);
            if (background == 100 * 100 && image > 200 * 200 / 2 && panel > 300 * 850 / 2) break;
        }
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);

    ASSERT_FALSE(window.empty()) << "no window named \"Veltrim GUI\" appeared";
    ASSERT_EQ(shot.width, 1600);
    ASSERT_EQ(shot.height, 900);
    EXPECT_TRUE(shot.writePng("veltrim_window.png"));
    EXPECT_EQ(background, 100 * 100) << "no view background beside the image";
    EXPECT_GT(image, 200 * 200 / 2) << "no image in the middle of the view";
    EXPECT_GT(panel, 300 * 850 / 2) << "no stage panel";
}

}  // namespace
