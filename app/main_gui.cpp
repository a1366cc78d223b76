#include "app/CommandLine.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "app/SignalWatcher.h"
#include "app/TaskScheduler.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    // First of all: from here on a signal reaches the watcher, never the default action mid-way.
    veltrim::SignalWatcher signals;
    veltrim::CommandLine cl;
    const unsigned int defaultThreads = veltrim::DefaultThreadCount(std::thread::hardware_concurrency());
    cl.threads = defaultThreads;

    CLI::App app("VeltRim", "");
    veltrim::AddOptions(app, cl);
    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    }

    const std::vector<std::string> notes = veltrim::IgnoredOptionNotes(cl);
    for (const std::string& note : notes) std::cerr << note << std::endl;

    std::string threadWarning;
    if (cl.threads < 1 || cl.threads > veltrim::kMaxThreads) {
        threadWarning = fmt::format("-n {} is not a usable number of threads (1 to {}); using {}.", cl.threads,
                                    veltrim::kMaxThreads, defaultThreads);
        std::cerr << threadWarning << std::endl;
        cl.threads = defaultThreads;
    }

    // Heap-held so the logger can be shut down before the GUI (and its log stream) is destroyed.
    auto gui = std::make_unique<veltrim::GUI>();
    veltrim::Logger::init(gui->logStream);
    spdlog::set_level(spdlog::level::trace);
    spdlog::flush_every(std::chrono::seconds(3));
    veltrim::logger().info("Veltrim_gui logger initialized.");
    if (!threadWarning.empty()) veltrim::logger().warn(threadWarning);
    for (const std::string& note : notes) veltrim::logger().warn(note);

    // A signal closes the window as its close button does, so the log is flushed on the way out; a
    // second one (an action that does not return) ends the program at once after draining the log.
    signals.setHandler([&gui](int sig, int count) {
        if (count == 1) {
            veltrim::logger().info("{} received: closing the window.", veltrim::SignalWatcher::Name(sig));
            gui->viewer.request_close();
        } else {
            veltrim::logger().warn("{} received again: ending now.", veltrim::SignalWatcher::Name(sig));
            veltrim::Logger::shutdown();
            std::_Exit(128 + sig);
        }
    });

    if (veltrim::Logger::streamSink_)
        veltrim::Logger::streamSink_->setOnWrite([viewer = &gui->viewer] { viewer->post_redraw(); });

    const bool ok = veltrim::RunWithThreads(cl.threads, [&] {
        veltrim::logger().info("Desired #threads = {}", cl.threads);
        return gui->init(cl.imagePath, cl.maskPath, cl.analysisPath, cl.cropPreset, cl.guiDisabled);
    });
    // The batch road tells a refused analysis input file (2) from one that ran nothing (1).
    const bool fileRefused = cl.guiDisabled && !cl.analysisPath.empty() && gui->analysisInputPath.empty();
    signals.setHandler(nullptr);
    if (veltrim::Logger::streamSink_) veltrim::Logger::streamSink_->setOnWrite(nullptr);
    veltrim::Logger::shutdown();
    gui.reset();
    return ok ? 0 : fileRefused ? 2 : 1;
}
