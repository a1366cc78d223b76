#pragma once
// The command line of veltrim: values, defaults and the option table.

#include <CLI/CLI.hpp>

#include <string>
#include <vector>

namespace veltrim {

struct CommandLine {
    std::string imagePath;
    std::string maskPath;
    unsigned int threads = 1;
    int solverMethod = 2;  // accepted, never used
    int cropPreset = 0;
    std::string analysisPath;
    bool guiDisabled = false;
};

// Threads for hardwareThreads reported by the system (0: unknown): h - 1, at least 1, at most 32,
// in unsigned arithmetic (so 0 gives 32).
unsigned int DefaultThreadCount(unsigned int hardwareThreads);

// Declares the options on app (description "VeltRim"), writing into cl. cl.threads must hold the
// default before parsing.
void AddOptions(CLI::App& app, CommandLine& cl);

// What the parsed command line asks for and will not be done (an unknown -b preset, -m without
// -i), one sentence each, for standard error and the log.
std::vector<std::string> IgnoredOptionNotes(const CommandLine& cl);

// Largest -n accepted; 0 and larger values fall back to the default with a message.
constexpr unsigned int kMaxThreads = 1024;

}  // namespace veltrim
