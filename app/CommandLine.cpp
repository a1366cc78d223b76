#include "app/CommandLine.h"

#include <algorithm>

namespace veltrim {

unsigned int DefaultThreadCount(unsigned int hardwareThreads) {
    const unsigned int n = hardwareThreads == 1 ? 1u : hardwareThreads - 1u;
    return std::min(n, 32u);
}

void AddOptions(CLI::App& app, CommandLine& cl) {
    app.add_option("-i,--img", cl.imagePath, "Input TIFF image to process")->check(CLI::ExistingFile);
    app.add_option("-m", cl.maskPath, "Input mask TIFF image to process")->check(CLI::ExistingFile);
    app.add_option("-n", cl.threads, "Input number of threads");
    app.add_option("-l", cl.solverMethod, "Input least square solver method");
    app.add_option("-b", cl.cropPreset, "");
    app.add_option("-a", cl.analysisPath, "")->check(CLI::ExistingFile);
    app.add_flag("-g", cl.guiDisabled, "");
}

}  // namespace veltrim
