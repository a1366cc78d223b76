// The whole road in the real window under Xvfb, driven by mouse and keyboard events only (xdotool):
// `veltrim -i sample.tif` on the default sample through stages 1 to 8 with their buttons, stage 6
// aligned by typing into the panel's sliders (ctrl+click), stage 7's frames and flow, stage 8's
// tracking, cage, analysis and exports. A headless twin of the panel, drawn at the window's size and
// clicked in step, tells where each widget is and what files the same road writes. Every written file
// is read back by its real reader, and the analysis input file is reopened with `veltrim -a FILE`,
// whose "Run analysis" after a cage gives the same outcome (the same traction files). Screenshots of stages 6, 7 and 8
// are kept in the build tree (road_stage6.png, road_stage7.png, road_stage8.png).
#include "app/GUI.h"
#include "tests/analysis/ReadBack.h"
#include "tests/app/FramebufferShot.h"
#include "tests/app/HeadlessImGui.h"
#include "tests/app/HeadlessMouse.h"
#include "tests/app/XwdShot.h"
#include "tests/support/LogCapture.h"
#include "tests/track/Stage6Fixture.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <sstream>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace veltrim {
namespace {

using Clock = std::chrono::steady_clock;

void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// Starts args in folder `dir` with standard output and error into files there.
pid_t Spawn(const std::vector<std::string>& args, const std::string& dir, const std::string& out) {
    std::vector<char*> argv;
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, dir.c_str());
    posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, STDERR_FILENO, (out + ".err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = -1;
    const int err = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    return err == 0 ? pid : -1;
}

// Runs a command to its end; its standard output, or "" when it failed.
std::string Run(const std::vector<std::string>& args) {
    const std::string out = std::filesystem::absolute("cmd." + std::to_string(getpid()) + ".out").string();
    const pid_t pid = Spawn(args, "", out);
    if (pid < 0) return "";
    int status = 0;
    waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "";
    return test::ReadFile(out);
}

// The window as an RGB picture, grabbed with xwd (32-bit ZPixmap; empty on anything else).
test::Shot Grab(const std::string& window) {
    const std::string file = std::filesystem::absolute("road." + std::to_string(getpid()) + ".xwd").string();
    Run({"xwd", "-id", window, "-silent", "-out", file});
    return test::ReadXwd(file);
}

bool Exists(const std::string& path) { return std::filesystem::exists(path); }

// Number of times `text` occurs in the program's log files in `dir` (flushed every 3 s).
int LogCount(const std::string& dir, const std::string& text) {
    int n = 0;
    for (const std::string& f : test::FilesLike(dir, "Veltrim-log-", ".log")) {
        const std::string s = test::ReadFile(f);
        for (size_t at = s.find(text); at != std::string::npos; at = s.find(text, at + 1)) ++n;
    }
    return n;
}

// The program in its window, and the headless twin of its panel.
struct Road {
    std::string dir, window;
    pid_t pid = -1;
    test::HeadlessImGui imgui{1600.f, 900.f};
    GUI twin;
    test::HeadlessMouse mouse{imgui, twin};
    ImGuiID panel = 0;
    std::string twinOut;

    ~Road() { stop(); }
    void stop() {
        if (pid <= 0) return;
        kill(pid, SIGTERM);
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
    }

    // Waits for the window "Veltrim GUI" and its drawn panel.
    bool open(const std::vector<std::string>& args) {
        pid = Spawn(args, dir, dir + "/veltrim.out");
        if (pid < 0) return false;
        for (int i = 0; i < 300 && window.empty(); ++i) {
            window = Run({"xdotool", "search", "--name", "^Veltrim GUI$"});
            if (window.empty()) Sleep(100);
        }
        window = window.substr(0, window.find('\n'));
        if (window.empty()) return false;
        for (int i = 0; i < 100; ++i) {
            Sleep(200);
            const test::Shot s = Grab(window);
            if (s.width == 1600 && s.height == 900 && s.notColour(0, 40, 300, 400, 0, 0, 0) > 300 * 360 / 2) {
                Run({"xdotool", "windowfocus", window});
                return true;
            }
        }
        return false;
    }

    // Where widget `id` (hashed on `parent`, the panel by default) is hovered first, 14 pixels in.
    ImVec2 place(const char* label, ImGuiID parent = 0) {
        mouse.frame();
        panel = test::HeadlessMouse::WindowId("Veltrim Config");
        const ImGuiID id = test::HeadlessMouse::Id(parent ? parent : panel, label);
        ImGuiWindow* w = ImGui::FindWindowByName("Veltrim Config");
        if (!w) return ImVec2(-1, -1);
        // Down the panel 14 pixels in; then further in, for a widget on the same line as another.
        if (mouse.hover(id, ImVec2(w->Pos.x + 14, w->Pos.y), ImVec2(0, 1), static_cast<int>(w->Size.y))) {
            const ImVec2 at = ImGui::GetIO().MousePos;
            return ImVec2(at.x + 10, at.y + 5);  // inside the widget, off its top edge
        }
        for (float x = 30; x < w->Size.x - 4; x += 10)
            if (mouse.hover(id, ImVec2(w->Pos.x + x, w->Pos.y), ImVec2(0, 2), static_cast<int>(w->Size.y / 2))) {
                const ImVec2 at = ImGui::GetIO().MousePos;
                return ImVec2(at.x + 4, at.y + 5);
            }
        return ImVec2(-1, -1);
    }
    void twinClick(ImVec2 at) {
        ImGui::GetIO().MousePos = at;
        mouse.click();
    }

    void moveTo(ImVec2 at) {
        const std::string x = std::to_string(static_cast<int>(at.x)), y = std::to_string(static_cast<int>(at.y));
        Run({"xdotool", "mousemove", "--window", window, x, y});
        Sleep(300);
        Run({"xdotool", "mousemove", "--window", window, std::to_string(static_cast<int>(at.x) + 1), y});
        Sleep(300);
    }
    void clickAt(ImVec2 at, bool ctrl = false) {
        moveTo(at);
        if (ctrl) Run({"xdotool", "keydown", "ctrl"});
        Sleep(ctrl ? 300 : 0);
        Run({"xdotool", "click", "1"});
        Sleep(ctrl ? 300 : 0);
        if (ctrl) Run({"xdotool", "keyup", "ctrl"});
        Sleep(500);
    }
    void moveAway() {
        Run({"xdotool", "mousemove", "--window", window, "800", "60"});
        Sleep(600);
    }

    // Polls the log for one more `line` than `before`, for at most `seconds`.
    bool waitLog(const std::string& line, int before, int seconds) {
        const auto end = Clock::now() + std::chrono::seconds(seconds);
        while (Clock::now() < end) {
            if (LogCount(dir, line) > before) return true;
            Sleep(300);
        }
        return LogCount(dir, line) > before;
    }

    // Clicks the button `label` in the window (once more if the click was lost) until the log holds
    // one more `line`, then the same button of the twin.
    bool button(const char* label, const std::string& line, int seconds, ImGuiID parent = 0) {
        const ImVec2 at = place(label, parent);
        if (at.y < 0) {
            shot("road_missing.png");
            ADD_FAILURE() << "no \"" << label << "\" in the panel (window: road_missing.png)";
            return false;
        }
        const int before = LogCount(dir, line);
        clickAt(at);
        bool done = waitLog(line, before, seconds);
        if (!done) {
            clickAt(at);
            done = waitLog(line, before, seconds);
        }
        EXPECT_TRUE(done) << "\"" << label << "\" did not log \"" << line << "\"";
        testing::internal::CaptureStdout();  // the twin's ICP and flow diagnostics
        twinClick(at);
        twinOut += testing::internal::GetCapturedStdout();
        return done;
    }

    // Clicks `label` until the panel rows from `y0` to `y1` below it change (a stage title, a label).
    bool clickUntilChanged(const char* label, int y0, int y1, ImGuiID parent = 0, int pixels = 40) {
        const ImVec2 at = place(label, parent);
        if (at.y < 0) {
            shot("road_missing.png");
            ADD_FAILURE() << "no \"" << label << "\" in the panel (window: road_missing.png)";
            return false;
        }
        moveTo(at);
        const test::Shot before = Grab(window);
        bool changed = false;
        for (int attempt = 0; attempt < 3 && !changed; ++attempt) {
            clickAt(at);
            for (int i = 0; i < 20 && !changed; ++i) {
                const test::Shot after = Grab(window);
                changed = after.width == before.width &&
                          test::Shot::Differing(before, after, 0, static_cast<int>(at.y) + y0, 300,
                                                static_cast<int>(at.y) + y1) > pixels;
                if (!changed) Sleep(300);
            }
        }
        if (!changed) shot("road_unchanged.png");
        EXPECT_TRUE(changed) << "\"" << label << "\" did not change the panel (window: road_unchanged.png)";
        twinClick(at);
        return changed;
    }

    bool nextStage() { return clickUntilChanged("Next Stage", 12, 40); }

    // Types `text` into the slider `label` (ctrl+click turns it into a text field); Return commits.
    void typeInto(const char* label, ImGuiID parent, const std::string& text) {
        const ImVec2 at = place(label, parent);
        ASSERT_GE(at.y, 0) << "no slider \"" << label << "\"";
        clickAt(at, true);
        Run({"xdotool", "type", "--delay", "60", "--", text});  // "--": a value may start with "-"
        Sleep(300);
        Run({"xdotool", "key", "Return"});
        Sleep(600);
    }

    // Presses "Run analysis" (once more if the click was lost) and waits for its outcome: the line
    // that frame `last` is exported, or the refusal of the contact surface or of the mesher. The
    // diagnostics the program printed for the run: its standard output and error from the press on.
    std::string runAnalysis(const std::string& started, const std::string& lastDone) {
        const ImVec2 at = place("Run analysis");
        EXPECT_GE(at.y, 0) << "no \"Run analysis\" in the panel";
        if (at.y < 0) return "";
        const size_t out0 = test::ReadFile(dir + "/veltrim.out").size(), err0 = test::ReadFile(dir + "/veltrim.out.err").size();
        const int before = LogCount(dir, started);
        clickAt(at);
        if (!waitLog(started, before, 20)) clickAt(at);
        EXPECT_TRUE(waitLog(started, before, 60)) << "\"Run analysis\" did not start";
        const auto end = Clock::now() + std::chrono::seconds(400);
        std::string out, err;
        for (;;) {
            out = test::ReadFile(dir + "/veltrim.out").substr(out0);
            err = test::ReadFile(dir + "/veltrim.out.err").substr(err0);
            if (out.find(lastDone) != std::string::npos || err.find("[WARNING] bm_area") != std::string::npos ||
                err.find("[ERROR]") != std::string::npos || Clock::now() > end)
                break;
            Sleep(500);
        }
        Sleep(1000);  // the last file is complete
        return out + err;
    }

    void shot(const std::string& png) {
        moveAway();
        EXPECT_TRUE(Grab(window).writePng(png));
    }
};

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// {path: [dtype, [shape], sum]} of TIFF files, read by tifffile.
nlohmann::json ReadTiffs(const std::vector<std::string>& files) {
    std::string args;
    for (const auto& f : files) args += " '" + f + "'";
    bool ok = false;
    const std::string out = test::RunPython(R"PY(import sys, json, tifffile
r = {}
for p in sys.argv[1:]:
    a = tifffile.imread(p)
    r[p] = [str(a.dtype), list(a.shape), float(a.astype('float64').sum())]
print(json.dumps(r))
)PY",
                                            args, ok, "road_tif");
    return ok ? nlohmann::json::parse(out) : nlohmann::json();
}

// {dataset: shape} of an HDF5 file, read by h5py.
nlohmann::json ReadH5(const std::string& path) {
    bool ok = false;
    const std::string out = test::RunPython(R"PY(import sys, json, h5py
r = {}
with h5py.File(sys.argv[1], "r") as f:
    f.visititems(lambda n, o: r.__setitem__(n, list(o.shape)) if isinstance(o, h5py.Dataset) else None)
print(json.dumps(r))
)PY",
                                            "'" + path + "'", ok, "road_h5");
    return ok ? nlohmann::json::parse(out) : nlohmann::json();
}

// Same points, cells and point fields (to `tol`) in two VTU files read by VTK.
void ExpectSameVtu(const std::string& a, const std::string& b, double tol) {
    SCOPED_TRACE(a + " vs " + b);
    const auto x = test::ReadVtu(a), y = test::ReadVtu(b);
    ASSERT_FALSE(x["error"].get<bool>());
    ASSERT_FALSE(y["error"].get<bool>());
    ASSERT_EQ(x["points"].size(), y["points"].size());
    ASSERT_GT(x["points"].size(), 0u);
    EXPECT_EQ(x["cells"], y["cells"]);
    double worst = 0;
    for (size_t i = 0; i < x["points"].size(); ++i)
        for (int k = 0; k < 3; ++k)
            worst = std::max(worst, std::abs(x["points"][i][k].get<double>() - y["points"][i][k].get<double>()));
    ASSERT_EQ(x["point_data"].size(), y["point_data"].size());
    for (size_t k = 0; k < x["point_data"].size(); ++k) {
        EXPECT_EQ(x["point_data"][k]["name"], y["point_data"][k]["name"]);
        const auto &u = x["point_data"][k]["values"], &v = y["point_data"][k]["values"];
        ASSERT_EQ(u.size(), v.size());
        for (size_t i = 0; i < u.size(); ++i) {
            // NaN (null) where a vertex has no triangle, in both files alike.
            ASSERT_EQ(u[i].is_null(), v[i].is_null()) << x["point_data"][k]["name"] << " " << i;
            if (u[i].is_null()) continue;
            worst = std::max(worst, std::abs(u[i].get<double>() - v[i].get<double>()));
        }
    }
    EXPECT_LE(worst, tol);
}

// The single file in dir named prefix...suffix (empty when none or several).
std::string OneFile(const std::string& dir, const std::string& prefix, const std::string& suffix) {
    const auto f = test::FilesLike(dir, prefix, suffix);
    EXPECT_EQ(f.size(), 1u) << prefix << "*" << suffix;
    return f.size() == 1 ? f[0] : std::string();
}


TEST(WindowRoad, SampleThroughEveryStageByMouseAndKeyboard) {
    const auto start = Clock::now();
    const std::string root = std::filesystem::absolute("road").string();
    std::filesystem::remove_all(root);
    const std::string winDir = root + "/window", twinDir = root + "/twin", againDir = root + "/reopen";
    for (const auto& d : {winDir, twinDir, againDir}) std::filesystem::create_directories(d);
    const std::string sample = VELTRIM_BINARY_DIR "/sample/sample.tif";
    std::filesystem::copy_file(sample, winDir + "/sample.tif");
    std::filesystem::copy_file(sample, twinDir + "/sample.tif");

    test::LogCapture log;
    std::string h5, twinOut, windowRun;
    {
        Road r;
        r.dir = winDir;
        test::SetUpLayers(r.twin);
        r.twin.imagePath = twinDir + "/sample.tif";
        ASSERT_TRUE(r.twin.LoadPreviewImage(r.twin.imagePath));
        ASSERT_TRUE(r.open({VELTRIM_BINARY_DIR "/veltrim", "-i", winDir + "/sample.tif"}))
            << "no window named \"Veltrim GUI\" was drawn";

        // Stages 1 to 5: each stage's button, then "Next Stage".
        ASSERT_TRUE(r.button("Apply", "   <button> Apply", 60));
        ASSERT_TRUE(r.nextStage());
        ASSERT_EQ(r.twin.stage, 2);
        ASSERT_TRUE(r.button("Compute B-spline", "   <button> Compute B-spline", 120));
        ASSERT_TRUE(r.nextStage());
        ASSERT_TRUE(r.button("Start Grid Search", "   <button> Start Grid Search", 120));
        ASSERT_TRUE(r.nextStage());
        ASSERT_TRUE(r.button("Start Optimization", "   <button> Optimization", 180));
        ASSERT_TRUE(r.nextStage());
        ASSERT_TRUE(r.button("Cluster", "   <button> Cluster", 60));
        const int finalized = LogCount(winDir, "   <auto> Finalize cluster locations");
        ASSERT_TRUE(r.nextStage());
        ASSERT_EQ(r.twin.stage, 6);
        EXPECT_TRUE(r.waitLog("   <auto> Finalize cluster locations", finalized, 60));
        ASSERT_GT(r.twin.markerRecord.at(0).num, 20);

        // Stage 6: the lattice, brought onto the markers by typing into "Scale" and the two
        // displacements under "Advanced ICP", then "Run ICP".
        ASSERT_TRUE(r.button("Generate triangular pattern", "   <button> Generate triangular pattern", 60));
        ASSERT_TRUE(r.clickUntilChanged("Advanced ICP", 12, 60));
        const ImGuiID advanced = test::HeadlessMouse::Id(r.panel, "Advanced ICP");
        GUI& t = r.twin;
        const std::string scale = Fixed(1 / 1.07, 4);
        test::AlignByHand(t, std::stod(scale));
        const std::string dx = Fixed(t.manualDispX, 3), dy = Fixed(t.manualDispY, 3);
        std::printf("stage 6 typed: Scale %s, X displacement %s, Y displacement %s\n", scale.c_str(), dx.c_str(), dy.c_str());
        r.typeInto("Scale", advanced, scale);
        r.typeInto("X displacement", advanced, dx);
        r.typeInto("Y displacement", advanced, dy);
        t.manualScale = std::stof(scale);
        t.manualDispX = std::stof(dx);
        t.manualDispY = std::stof(dy);
        t.UpdateRefPointManualAlignment();
        t.UpdateRefPointLoc();
        ASSERT_TRUE(r.button("Run ICP", "   <button> Run ICP", 60));
        ASSERT_EQ(t.icpMatchIdx.size(), t.markerRecord[0].num);
        ASSERT_GT(t.markerMeshF.rows(), t.markerRecord[0].num);
        r.shot("road_stage6.png");
        // The window's ICP took the typed alignment: its stdout shows the same last RMSE as the twin's.

        // Stage 7: every frame, then the flow.
        ASSERT_TRUE(r.nextStage());
        ASSERT_TRUE(r.button("Prepare all frames", "   <button> Prepare all frames", 180));
        ASSERT_EQ(t.framesLoaded, 3);
        ASSERT_TRUE(r.button("Start Optical Flow", "   <button> Start Optical Flow", 180));
        ASSERT_EQ(t.opticalFlowCorrection.size(), 2u);
        r.shot("road_stage7.png");

        // Stage 8: tracking, the cage below, the analysis, the exports.
        ASSERT_TRUE(r.nextStage());
        ASSERT_EQ(t.stage, 8);
        ASSERT_TRUE(r.button("Calculate Displacement", "   <button> Calculate Displacement", 240));
        EXPECT_EQ(t.markerRecord.size(), 3u);
        ASSERT_TRUE(r.clickUntilChanged("Generate Cage (below)", -6, 6));
        ASSERT_GT(t.cageVb.rows(), 0);
        windowRun = r.runAnalysis("Run analysis: frames 1 to 2 of 3", "-frame2  analysis and export done!");
        EXPECT_NE(windowRun.find("bm_v.size = "), std::string::npos) << windowRun;
        // The VTU exports are ticked under "Advanced export".
        ASSERT_TRUE(r.clickUntilChanged("Advanced export", 12, 60));
        const ImGuiID advancedExport = test::HeadlessMouse::Id(r.panel, "Advanced export");
        ASSERT_TRUE(r.clickUntilChanged("Save mesh as VTU", -5, 12, advancedExport, 8));
        ASSERT_TRUE(r.clickUntilChanged("Save jacobian", -5, 12, advancedExport, 8));
        ASSERT_TRUE(r.button("Export TIFF (and VTU)", "   <button> Export VTU & TIFF", 120));
        r.shot("road_stage8.png");
        r.stop();
        twinOut = r.twinOut;
    }
    std::printf("window road: stages 1 to 8 in %.0f s\n", std::chrono::duration<double>(Clock::now() - start).count());
    const std::string winOut = test::ReadFile(winDir + "/veltrim.out");
    EXPECT_NE(winOut.find("====== ICP ======"), std::string::npos);
    EXPECT_NE(winOut.find("Optical Flow from [frame 1] to [frame 2]"), std::string::npos);
    // The typed alignment: the window's ICP went through the twin's iterations, from the first on.
    const auto iterations = [](const std::string& s) {
        std::string kept;
        std::istringstream in(s);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("iter = ", 0) == 0) kept += line + "\n";
        return kept;
    };
    EXPECT_FALSE(iterations(twinOut).empty());
    EXPECT_EQ(iterations(winOut), iterations(twinOut));
    EXPECT_EQ(LogCount(winDir, "[Stage lock]"), 0);

    // Exports: the window's files equal the twin's, read back by VTK and tifffile.
    // "Only save first frame mesh" is on by default: the fixed mesh with the displacements.
    for (const char* tag : {"sample-FixedMesh-point-", "sample-FixedMesh-cell-"})
        for (int f = 0; f < 3; ++f) {
            const std::string suffix = "-frame" + std::to_string(f) + ".vtu";
            const std::string a = OneFile(winDir, tag, suffix), b = OneFile(twinDir, tag, suffix);
            if (a.empty() || b.empty()) continue;
            ExpectSameVtu(a, b, 1e-9);
            if (std::string(tag) == "sample-FixedMesh-cell-") {
                EXPECT_FALSE(test::FindArray(test::ReadVtu(a)["cell_data"], "jacobian").is_null());
            }
        }
    std::vector<std::string> tiffs = test::FilesLike(winDir, "sample-", ".tif");
    tiffs.erase(std::remove(tiffs.begin(), tiffs.end(), winDir + "/sample.tif"), tiffs.end());
    std::vector<std::string> twinTiffs = test::FilesLike(twinDir, "sample-", ".tif");
    ASSERT_EQ(tiffs.size(), 6u);  // marker and cell channel of three frames
    ASSERT_EQ(twinTiffs.size(), 6u);
    const nlohmann::json mine = ReadTiffs(tiffs), ref = ReadTiffs(twinTiffs);
    ASSERT_FALSE(mine.is_null());
    for (size_t i = 0; i < tiffs.size(); ++i) {
        SCOPED_TRACE(tiffs[i]);
        EXPECT_EQ(mine[tiffs[i]][0], "uint8");
        EXPECT_EQ(mine[tiffs[i]][1], ref[twinTiffs[i]][1]);
        EXPECT_EQ(mine[tiffs[i]][2], ref[twinTiffs[i]][2]);
        EXPECT_GT(mine[tiffs[i]][2].get<double>(), 0.0);
    }

    // The analysis input file, read by h5py, and the traction files of the window's run.
    h5 = OneFile(winDir, "sample-analysis-", "-AnalysisInput.h5");
    ASSERT_FALSE(h5.empty());
    const nlohmann::json sets = ReadH5(h5);
    EXPECT_EQ(sets.size(), 19u) << sets.dump();
    const std::string base = h5.substr(0, h5.size() - std::string("-AnalysisInput.h5").size());
    const bool solved = windowRun.find("-frame2  analysis and export done!") != std::string::npos;
    EXPECT_TRUE(solved) << "\"Run analysis\" in the window wrote no traction files:\n" << windowRun;
    if (solved)
        for (int f = 1; f <= 2; ++f)
            for (const char* s : {".withBoundary.vtu", ".vtu", ".all.vtu", ".surf.vtu"}) {
                const std::string p = base + "-frame" + std::to_string(f) + s;
                ASSERT_TRUE(Exists(p)) << p;
                EXPECT_FALSE(test::ReadVtu(p)["error"].get<bool>()) << p;
            }

    // `veltrim -a FILE`: at stage 8, "Generate Cage (below)" and "Run analysis" give the same traction
    // files from the same body.
    const std::string stored = againDir + "/road-AnalysisInput.h5";
    std::filesystem::copy_file(h5, stored);
    std::string reopenedRun;
    {
        Road r;
        r.dir = againDir;
        test::SetUpLayers(r.twin);
        ASSERT_TRUE(r.twin.LoadAnalysisInputFile(stored));
        r.twin.showBackgroundImage = false;
        r.twin.showPropertyEditor = false;
        r.twin.showBadDCPoints = false;
        r.twin.cropArea[1].showCropArea = false;
        r.twin.UpdateAnalysisPointLocArray();
        ASSERT_EQ(r.twin.stage, 8);
        ASSERT_TRUE(r.open({VELTRIM_BINARY_DIR "/veltrim", "-a", stored})) << "no window for -a";
        ASSERT_TRUE(r.clickUntilChanged("Generate Cage (below)", -6, 6));
        reopenedRun = r.runAnalysis("Run analysis: frames 1 to 2 of 3", "-frame2  analysis and export done!");
        r.shot("road_reopened.png");
    }
    // The same diagnostics, file names aside.
    const auto figures = [](const std::string& s) {
        std::string kept;
        std::istringstream in(s);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("bm_", 0) == 0 || line.rfind("[WARNING] bm_area", 0) == 0) kept += line + "\n";
        return kept;
    };
    EXPECT_FALSE(figures(windowRun).empty());
    const auto sheet = [&](const std::string& s) {  // the marker sheet handed to the mesher
        const std::string f = figures(s);
        std::string kept;
        for (const char* key : {"bm_v.size = ", "bm_f.size = ", "bm_area = "}) {
            const size_t at = f.find(key);
            if (at != std::string::npos) kept += f.substr(at, f.find(' ', at + std::strlen(key)) - at) + "\n";
        }
        return kept;
    };
    EXPECT_EQ(sheet(reopenedRun), sheet(windowRun));
    EXPECT_EQ(reopenedRun.find("-frame2  analysis and export done!") != std::string::npos, solved);
    EXPECT_EQ(figures(reopenedRun), figures(windowRun)) << "the reopened analysis meshed another body";
    if (solved)
        for (int f = 1; f <= 2; ++f)
            for (const char* s : {".withBoundary.vtu", ".vtu", ".all.vtu", ".surf.vtu"})
                ExpectSameVtu(stored + "-frame" + std::to_string(f) + s, base + "-frame" + std::to_string(f) + s, 1e-9);
    std::printf("window road and reopened analysis: %.0f s\n",
                std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace
}  // namespace veltrim
