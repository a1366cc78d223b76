/*
 * Binds the options to a CommandLine, picks a default thread count and words the notes on ignored
 * options. AddOptions only registers references, so cl must outlive the parse, and a field whose
 * option is absent keeps its earlier value. IgnoredOptionNotes reads the fields and is meaningful
 * only after parsing.
 */
#include "app/CommandLine.h"

#include "platform/file/InputFile.h"

#include <fmt/format.h>

#include <algorithm>

namespace veltrim {

unsigned int DefaultThreadCount(unsigned int hardwareThreads) {
    // A single hardware thread is kept apart because 1 - 1 would leave none; 8 gives 7, and 0
    // wraps to the largest unsigned value, which the cap then cuts to 32.
    const unsigned int n = hardwareThreads == 1 ? 1u : hardwareThreads - 1u;
    return std::min(n, 32u);
}

namespace {

// An existing regular file this process can read; the message says what is wrong otherwise (the
// check opens no pipe or device, so it cannot block).
const CLI::Validator kReadableFile(
    [](std::string& path) { return file::ReadableFileProblem(path); }, "FILE", "readable regular file");

}  // namespace

void AddOptions(CLI::App& app, CommandLine& cl) {
    // A non-empty message from the check makes the parse fail, so a bad path is reported before
    // the image is loaded.
    app.add_option("-i,--img", cl.imagePath, "Input TIFF image to process")->check(kReadableFile);
    app.add_option("-m", cl.maskPath, "Input mask TIFF image to process")->check(kReadableFile);
    app.add_option("-n", cl.threads, "Input number of threads");
    app.add_option("-l", cl.solverMethod, "Input least square solver method");
    app.add_option("-b", cl.cropPreset, "");
    app.add_option("-a", cl.analysisPath, "")->check(kReadableFile);
    app.add_flag("-g", cl.guiDisabled, "");
}

std::vector<std::string> IgnoredOptionNotes(const CommandLine& cl) {
    std::vector<std::string> notes;
    const int presets[] = {-1, 0, 1, 2, 3};
    if (std::find(std::begin(presets), std::end(presets), cl.cropPreset) == std::end(presets))
        notes.push_back(fmt::format("-b {} is no crop preset (-1, 1, 2 or 3; 0 for none): no crop preset is applied.",
                                    cl.cropPreset));
    // Only the image path counts here: -m together with -a but without -i still gets the note.
    if (!cl.maskPath.empty() && cl.imagePath.empty())
        notes.push_back(fmt::format("-m {} is ignored without -i: the mask is loaded only with an image.", cl.maskPath));
    return notes;
}

}  // namespace veltrim
