// `veltrim -a FILE` in its real window under Xvfb, driven by mouse events only (xdotool): the window
// opens at stage 8 in analysis mode, "Generate Cage (below)" and "Run analysis" are clicked, and the
// traction files are read back by VTK and compared with the same run of the panel headless. The
// widgets' places come from drawing the same panel headless at the window's size; a screenshot of
// the window is kept in the build tree (stage8_analysis_window.png).
#include "analysis/write_analysis_input.h"
#include "app/GUI.h"
#include "tests/analysis/MarkerSheet.h"
#include "tests/analysis/ReadBack.h"
#include "tests/app/FramebufferShot.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/app/XwdShot.h"
#include "tests/support/LogCapture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace veltrim {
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
    const std::string out = "cmd." + std::to_string(getpid()) + ".out";
    const pid_t pid = Spawn(args, out);
    if (pid < 0) return "";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return test::ReadFile(out);
}

// The window as an RGB picture, grabbed with xwd (32-bit ZPixmap; empty on anything else).
test::Shot Grab(const std::string& window) {
    RunCommand({"xwd", "-id", window, "-silent", "-out", "window.xwd"});
    return test::ReadXwd("window.xwd");
}

// A stored analysis: a 4 x 4 marker sheet in three frames moved by a gentle wave.
void WriteStoredAnalysis(const std::string& path) {
    const test::MarkerSheet sheet = test::MakeMarkerSheet(4, 4, 9.0, 20.0, 0.0, 0.0, 1.0);
    std::vector<Eigen::MatrixXd> frames;
    for (int f = 0; f < 3; ++f) {
        Eigen::MatrixXd V = sheet.V;
        for (Eigen::Index i = 0; i < V.rows(); ++i)
            V.row(i) += f * Eigen::RowVector3d(0.05 * std::sin(0.2 * V(i, 1)), 0.03 * std::cos(0.15 * V(i, 0)), 0.1);
        frames.push_back(V);
    }
    AnalysisInputScalars s;
    s.E = 566.7;
    s.nu = 0.45;
    s.max_tet_vol = 20;
    s.vismesh_rel_area = 1e-5;
    s.discr_order = 1;
    s.upsample = 0;
    s.imgRows = 64;
    s.imgCols = 64;
    s.layerPerImg = 40;
    s.resolutionX = s.resolutionY = 0.325;
    s.resolutionZ = 0.4;
    std::map<int, std::array<int, 2>> rc;
    for (int i = 0; i < 16; ++i) rc[i] = {i / 4, i % 4};
    write_analysis_input(path, frames, sheet.F, 16, static_cast<int>(sheet.F.rows()), s, rc);
}

// Window coordinates of the centres of the stage panel's buttons, and the same clicks headless:
// the panel drawn by draw_menu at the window's size, in the state `veltrim -a path` opens with.
struct Headless {
    test::HeadlessImGui imgui{1600.f, 900.f};
    GUI g;
    test::HeadlessMouse mouse{imgui, g};
    explicit Headless(const std::string& path) {
        test::SetUpLayers(g);
        EXPECT_TRUE(g.LoadAnalysisInputFile(path));
        g.showBackgroundImage = false;
        g.showPropertyEditor = false;
        g.showBadDCPoints = false;
        g.cropArea[1].showCropArea = false;
        g.UpdateAnalysisPointLocArray();
        mouse.frame();
    }
    // Where the button `label` of the panel is hovered first, 14 pixels in.
    ImVec2 place(const char* label) {
        const ImGuiID id = test::HeadlessMouse::Id(test::HeadlessMouse::WindowId("Veltrim Config"), label);
        ImGuiWindow* w = ImGui::FindWindowByName("Veltrim Config");
        EXPECT_TRUE(w);
        if (!w || !mouse.hover(id, ImVec2(w->Pos.x + 14, w->Pos.y), ImVec2(0, 1), static_cast<int>(w->Size.y)))
            return ImVec2(-1, -1);
        const ImVec2 at = ImGui::GetIO().MousePos;
        return ImVec2(at.x + 10, at.y + 5);  // inside the button, off its top edge
    }
    void click(const char* label) {
        const ImVec2 at = place(label);
        ImGui::GetIO().MousePos = at;
        mouse.click();
    }
};

void ClickAt(const std::string& window, ImVec2 at) {
    const std::string x = std::to_string(static_cast<int>(at.x)), y = std::to_string(static_cast<int>(at.y));
    RunCommand({"xdotool", "mousemove", "--window", window, x, y});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    RunCommand({"xdotool", "mousemove", "--window", window, std::to_string(static_cast<int>(at.x) + 1), y});
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    RunCommand({"xdotool", "click", "1"});
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
}

bool WaitFor(const std::string& path, int seconds) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (!std::filesystem::exists(path) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return std::filesystem::exists(path);
}

TEST(Stage8Window, AnalysisModeRunsFromMouseClicksLikeThePanelHeadless) {
    const std::string dir = std::filesystem::absolute("window_run").string();
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::string stored = dir + "/win-AnalysisInput.h5", twin = dir + "/twin-AnalysisInput.h5";
    WriteStoredAnalysis(stored);
    std::filesystem::copy_file(stored, twin);

    // Places of the two buttons, and the reference run, headless.
    ImVec2 cageAt, runAt;
    {
        test::LogCapture log;
        Headless h(twin);
        cageAt = h.place("Generate Cage (below)");
        runAt = h.place("Run analysis");
        ASSERT_GE(cageAt.y, 0);
        ASSERT_GT(runAt.y, cageAt.y);
        h.click("Generate Cage (below)");
        ASSERT_EQ(h.g.cageVb.rows(), 32);
        testing::internal::CaptureStdout();
        h.click("Run analysis");
        testing::internal::GetCapturedStdout();
        ASSERT_TRUE(std::filesystem::exists(twin + "-frame2.vtu")) << log.text();
    }

    const pid_t pid = Spawn({VELTRIM_BINARY_DIR "/veltrim", "-a", stored}, dir + "/veltrim.out");
    ASSERT_GT(pid, 0);
    std::string window;
    for (int i = 0; i < 300 && window.empty(); ++i) {
        window = RunCommand({"xdotool", "search", "--name", "^Veltrim GUI$"});
        if (window.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    window = window.substr(0, window.find('\n'));
    // Wait until the panel is drawn (not black on the left).
    test::Shot shot;
    for (int i = 0; i < 50 && !window.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        shot = Grab(window);
        if (shot.width == 1600 && shot.height == 900 && shot.notColour(0, 40, 300, 400, 0, 0, 0) > 300 * 360 / 2) break;
    }
    const bool opened = !window.empty() && shot.width == 1600;
    if (opened) {
        // The cage button turns into "Undo (below)": its row changes once the click has landed.
        const int y = static_cast<int>(cageAt.y);
        const test::Shot before = Grab(window);
        bool changed = false;
        for (int attempt = 0; attempt < 3 && !changed; ++attempt) {
            ClickAt(window, cageAt);
            for (int i = 0; i < 10 && !changed; ++i) {
                const test::Shot after = Grab(window);
                changed = after.width == before.width &&
                          test::Shot::Differing(before, after, 0, y - 6, 280, y + 6) > 100;
                if (!changed) std::this_thread::sleep_for(std::chrono::milliseconds(300));
            }
        }
        EXPECT_TRUE(changed) << "the cage button did not change";
        ClickAt(window, runAt);
        if (!WaitFor(stored + "-frame1.vtu", 45)) ClickAt(window, runAt);  // the click was lost
        WaitFor(stored + "-frame2.surf.vtu", 120);
        RunCommand({"xdotool", "mousemove", "--window", window, "800", "60"});  // no tooltip over the status
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        shot = Grab(window);
        EXPECT_TRUE(shot.writePng("stage8_analysis_window.png"));
    }
    kill(pid, SIGTERM);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(opened) << "no window named \"Veltrim GUI\" was drawn";

    // The files of the window's run: the same fields as the headless run, and the cage was drawn.
    for (int f = 1; f <= 2; ++f)
        for (const char* s : {".withBoundary.vtu", ".vtu", ".all.vtu", ".surf.vtu"})
            EXPECT_TRUE(std::filesystem::exists(stored + "-frame" + std::to_string(f) + s)) << f << s;
    const auto mine = test::ReadVtu(stored + "-frame2.vtu"), ref = test::ReadVtu(twin + "-frame2.vtu");
    ASSERT_FALSE(mine["error"].get<bool>());
    EXPECT_EQ(mine["points"], ref["points"]);
    ASSERT_EQ(mine["point_data"].size(), ref["point_data"].size());
    for (size_t k = 0; k < ref["point_data"].size(); ++k) {
        EXPECT_EQ(mine["point_data"][k]["name"], ref["point_data"][k]["name"]);
        EXPECT_EQ(mine["point_data"][k]["values"], ref["point_data"][k]["values"]);
    }
}

}  // namespace
}  // namespace veltrim
