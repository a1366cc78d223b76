#include "app/CommandLine.h"
#include "app/GUI.h"
#include "app/Logger.h"
#include "app/TaskScheduler.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <iostream>
#include <memory>
#include <thread>

int main(int argc, char** argv) {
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

    const bool ok = veltrim::RunWithThreads(cl.threads, [&] {
        veltrim::logger().info("Desired #threads = {}", cl.threads);
        return gui->init(cl.imagePath, cl.maskPath, cl.analysisPath, cl.cropPreset, cl.guiDisabled);
    });
    veltrim::Logger::shutdown();
    gui.reset();
    return ok ? 0 : 1;
}
