// The running window under Xvfb is quiet while nothing happens: its CPU time while idle is a small
// part of what an interaction burst costs, and what the input changes is drawn without more input.
#include "tests/app/ProgramRun.h"
#include "tests/app/XwdShot.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <string>
#include <thread>

namespace {

using veltrim::test::CpuSeconds;

void Sleep(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

veltrim::test::Shot Grab(const std::string& window) {
    veltrim::test::RunIn("xwd.run", {"xwd", "-id", window, "-silent", "-out", "../idle-window.xwd"});
    return veltrim::test::ReadXwd("idle-window.xwd");
}

TEST(ProgramIdle, AnIdleWindowCostsLittleNextToAnInteractionAndShowsWhatInputChanged) {
    const pid_t pid = veltrim::test::SpawnIn(
        "idle", {VELTRIM_BINARY_DIR "/veltrim", "-n", "2", "-i", VELTRIM_BINARY_DIR "/sample/sample.tif"});
    ASSERT_GT(pid, 0);
    const std::string window = veltrim::test::WaitForWindow("Veltrim GUI", 30);
    ASSERT_FALSE(window.empty()) << veltrim::test::ReadFile("idle/out.txt");
    // Start-up (the first frames, the textures) ends: the window falls quiet within a few seconds,
    // also on a busy machine. A window that never does fails below.
    double c0 = CpuSeconds(pid);
    for (int attempt = 0; attempt < 40; ++attempt) {
        Sleep(0.5);
        const double c = CpuSeconds(pid);
        const bool quiet = c - c0 < 0.02;
        c0 = c;
        if (quiet) break;
    }

    // Idle: nothing but the periodic log flush happens.
    Sleep(3.0);
    const double c1 = CpuSeconds(pid);

    // A burst of mouse moves over the 3D view for about as long.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    for (int i = 0; std::chrono::steady_clock::now() < until; ++i)
        veltrim::test::RunIn("xdotool.run", {"xdotool", "mousemove", "--window", window, std::to_string(600 + 7 * (i % 60)),
                                             std::to_string(300 + 5 * (i % 40))});
    const double c2 = CpuSeconds(pid);
    const double idle = c1 - c0, burst = c2 - c1;
    RecordProperty("idle_cpu_seconds", std::to_string(idle));
    RecordProperty("burst_cpu_seconds", std::to_string(burst));
    std::printf("idle: %.3f s CPU in 3 s, interaction burst: %.3f s CPU in 3 s\n", idle, burst);
    EXPECT_GT(burst, 0.05) << "the mouse moves drew nothing";
    EXPECT_LT(idle, 0.1 * burst) << "idle " << idle << " s against " << burst << " s for the burst";

    // A click on "Help" opens its menu and the window shows it with no further event: the frames
    // after the last input are drawn before the window goes quiet.
    veltrim::test::RunIn("xdotool.run", {"xdotool", "mousemove", "--window", window, "700", "450"});
    Sleep(1.0);
    const veltrim::test::Shot before = Grab(window);
    ASSERT_EQ(before.width, 1600);
    veltrim::test::RunIn("xdotool.run", {"xdotool", "mousemove", "--window", window, "110", "9", "click", "1"});
    // Grabbing the window sends it no event: the menu shows only if the window drew it by itself.
    // The menu drops below its title, over the stage panel.
    int changed = 0;
    for (int attempt = 0; attempt < 50 && changed <= 100; ++attempt) {
        Sleep(0.2);
        const veltrim::test::Shot after = Grab(window);
        ASSERT_EQ(after.width, 1600);
        changed = veltrim::test::Shot::Differing(before, after, 90, 22, 200, 40);
    }
    EXPECT_GT(changed, 100) << "the opened menu is not drawn";

    kill(pid, SIGTERM);
    EXPECT_NE(veltrim::test::WaitForExit(pid, 20), -1);
}

}  // namespace
