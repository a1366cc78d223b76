#include "app/CommandLine.h"
#include "app/TaskScheduler.h"
#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/NonRegularFiles.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <tbb/concurrent_unordered_set.h>
#include <tbb/parallel_for.h>

#include <atomic>
#include <cstdio>
#include <chrono>
#include <functional>
#include <thread>

#include <fstream>
#include <string>
#include <vector>

namespace veltrim {
namespace {

TEST(DefaultThreadCount, FollowsHardwareMinusOneWithinOneTo32) {
    struct Case {
        unsigned hw, expected;
    };
    for (const Case& c : {Case{0, 32}, Case{1, 1}, Case{2, 1}, Case{8, 7}, Case{33, 32}, Case{40, 32}, Case{64, 32}})
        EXPECT_EQ(DefaultThreadCount(c.hw), c.expected) << "hardware threads " << c.hw;
}

// Parses args (without the program name) into a fresh CommandLine; returns the parser's exit code
// (0 when parsing succeeded).
int Parse(std::vector<std::string> args, CommandLine& cl) {
    cl = CommandLine{};
    cl.threads = 7;
    CLI::App app("VeltRim", "");
    AddOptions(app, cl);
    std::vector<std::string> reversed(args.rbegin(), args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        return e.get_exit_code();
    }
    return 0;
}

TEST(CommandLine, DefaultsWithoutOptions) {
    CommandLine cl;
    ASSERT_EQ(Parse({}, cl), 0);
    EXPECT_EQ(cl.imagePath, "");
    EXPECT_EQ(cl.maskPath, "");
    EXPECT_EQ(cl.threads, 7u);
    EXPECT_EQ(cl.solverMethod, 2);
    EXPECT_EQ(cl.cropPreset, 0);
    EXPECT_EQ(cl.analysisPath, "");
    EXPECT_FALSE(cl.guiDisabled);
}

TEST(CommandLine, OptionTable) {
    const std::string existing = "existing.tif";
    std::ofstream(existing) << "x";
    CommandLine cl;

    ASSERT_EQ(Parse({"-b", "-1"}, cl), 0);
    EXPECT_EQ(cl.cropPreset, -1);
    ASSERT_EQ(Parse({"-b", "9"}, cl), 0);
    EXPECT_EQ(cl.cropPreset, 9);
    ASSERT_EQ(Parse({"-l", "7"}, cl), 0);
    EXPECT_EQ(cl.solverMethod, 7);
    ASSERT_EQ(Parse({"-n", "3", "-g"}, cl), 0);
    EXPECT_EQ(cl.threads, 3u);
    EXPECT_TRUE(cl.guiDisabled);
    ASSERT_EQ(Parse({"--img", existing, "-m", existing, "-a", existing}, cl), 0);
    EXPECT_EQ(cl.imagePath, existing);
    EXPECT_EQ(cl.maskPath, existing);
    EXPECT_EQ(cl.analysisPath, existing);
}

TEST(CommandLine, ErrorsGiveTheParsersExitCode) {
    CommandLine cl;
    const int validation = static_cast<int>(CLI::ExitCodes::ValidationError);
    EXPECT_EQ(Parse({"-a", "missing.h5"}, cl), validation);
    EXPECT_EQ(Parse({"-i", "missing.tif"}, cl), validation);
    EXPECT_EQ(Parse({"-m", "missing.tif"}, cl), validation);
    EXPECT_EQ(Parse({"--unknown"}, cl), static_cast<int>(CLI::ExitCodes::ExtrasError));
    EXPECT_NE(Parse({"-n", "many"}, cl), 0);
    EXPECT_NE(Parse({"-l", "1.5"}, cl), 0);
    EXPECT_NE(Parse({"-b"}, cl), 0);
}

// -i, -m and -a take readable regular files only; the message names the file and what it is, and
// a named pipe is refused without being opened (the parse would block otherwise).
TEST(CommandLine, PathsThatAreNoReadableRegularFileAreRefusedWithTheReason) {
    test::NonRegularFiles files;
    for (const char* option : {"-i", "-m", "-a"})
        for (const test::NonRegularFiles::Case& c : files.cases()) {
            CommandLine cl;
            cl.threads = 7;
            CLI::App app("VeltRim", "");
            AddOptions(app, cl);
            std::string message;
            try {
                app.parse(std::vector<std::string>{c.path, option});
            } catch (const CLI::ParseError& e) {
                EXPECT_EQ(e.get_exit_code(), static_cast<int>(CLI::ExitCodes::ValidationError)) << option << " " << c.path;
                message = e.what();
            }
            EXPECT_NE(message.find(c.reason), std::string::npos) << option << " " << c.path << ": " << message;
        }
}

// Distinct threads that take part in a loop whose iterations wait (up to 5 s) until `want` threads
// have joined, and the smallest stack among the workers.
struct LoopThreads {
    size_t threads = 0;
    size_t smallestWorkerStack = SIZE_MAX;
};

LoopThreads RunLoop(size_t want) {
    const std::thread::id caller = std::this_thread::get_id();
    tbb::concurrent_unordered_set<std::thread::id, std::hash<std::thread::id>> ids;
    std::atomic<size_t> smallest{SIZE_MAX};
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    tbb::parallel_for(tbb::blocked_range<int>(0, 400, 1), [&](const tbb::blocked_range<int>&) {
        ids.insert(std::this_thread::get_id());
        if (std::this_thread::get_id() != caller) {
            pthread_attr_t attr;
            size_t size = 0;
            if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                pthread_attr_getstacksize(&attr, &size);
                pthread_attr_destroy(&attr);
            }
            for (size_t s = smallest.load(); size < s && !smallest.compare_exchange_weak(s, size);) {
            }
        }
        while (ids.size() < want && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    });
    return {ids.size(), smallest.load()};
}

TEST(CommandLine, OptionsThatWillNotBeHonouredAreNamed) {
    std::ofstream("notes_mask.tif") << "x";
    std::ofstream("notes_image.tif") << "x";
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> notes;
    };
    const std::vector<Case> cases = {
        {{}, {}},
        {{"-b", "0"}, {}},
        {{"-b", "-1"}, {}},
        {{"-b", "3"}, {}},
        {{"-b", "7"}, {"-b 7 is no crop preset (-1, 1, 2 or 3; 0 for none): no crop preset is applied."}},
        {{"-b", "-2"}, {"-b -2 is no crop preset (-1, 1, 2 or 3; 0 for none): no crop preset is applied."}},
        {{"-i", "notes_image.tif", "-m", "notes_mask.tif"}, {}},
        {{"-m", "notes_mask.tif"}, {"-m notes_mask.tif is ignored without -i: the mask is loaded only with an image."}},
        {{"-m", "notes_mask.tif", "-b", "4"},
         {"-b 4 is no crop preset (-1, 1, 2 or 3; 0 for none): no crop preset is applied.",
          "-m notes_mask.tif is ignored without -i: the mask is loaded only with an image."}},
    };
    for (const Case& c : cases) {
        CommandLine cl;
        ASSERT_EQ(Parse(c.args, cl), 0);
        EXPECT_EQ(IgnoredOptionNotes(cl), c.notes) << testing::PrintToString(c.args);
    }
}

TEST(TaskScheduler, RunsWithTheRequestedThreadsAndLargeWorkerStacks) {
    EXPECT_EQ(RunWithThreads(2u, [] { return RunLoop(2); }).threads, 2u);
    EXPECT_EQ(RunWithThreads(1u, [] { return RunLoop(1); }).threads, 1u);

    // More threads than the machine has: the scheduler still gets them all.
    const unsigned hw = std::max(1u, std::thread::hardware_concurrency());
    const LoopThreads many = RunWithThreads(hw + 3, [&] { return RunLoop(hw + 3); });
    EXPECT_EQ(many.threads, hw + 3);
    EXPECT_GE(many.smallestWorkerStack, kWorkerStackBytes);
    EXPECT_EQ(RunWithThreads(3u, [] { return 7; }), 7) << "the body's result comes back";
}

// In a fresh process (the test binary run again): 0 when the cap, its note and the capped
// scheduler behave, 3 when the limit cannot be lowered, else 1.
int CappedSchedulerUnderALimit() {
    // Room for two workers (128 MiB each) within half of what is left.
    test::AddressSpaceLimit limit(4.5 * kWorkerAddressSpace);
    if (!limit.active()) return 3;
    std::string note;
    const unsigned int threads = ThreadsWithinAddressSpace(16, note);
    const bool said =
        note.find("The address-space limit leaves ") == 0 && note.find("using 3 thread(s).") != std::string::npos;
    if (threads != 3 || !said) {
        std::fprintf(stderr, "%u threads: %s\n", threads, note.c_str());
        return 1;
    }
    // The capped scheduler starts its workers at once and runs the body on all of them.
    const size_t joined = RunWithThreads(threads, [] { return RunLoop(3).threads; });
    if (joined != 3) std::fprintf(stderr, "%zu threads joined\n", joined);
    return joined == 3 ? 0 : 1;
}

// Under an address-space limit the workers' stacks and heaps must fit into what is left: fewer
// threads, said in a note; without a limit the count stays.
TEST(TaskScheduler, ThreadsAreCappedToWhatTheAddressSpaceLimitLeaves) {
    VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS();
    std::string note;
    EXPECT_EQ(ThreadsWithinAddressSpace(16, note), 16u);
    EXPECT_EQ(note, "");
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The fresh process must not start the BLAS library's thread pool (one thread per core, begun at
    // load) while the limit is lowered: those threads would take the room counted for the workers.
    setenv("OPENBLAS_NUM_THREADS", "1", 1);
    EXPECT_EXIT(std::_Exit(CappedSchedulerUnderALimit()), testing::ExitedWithCode(0), "");
    unsetenv("OPENBLAS_NUM_THREADS");
}

}  // namespace
}  // namespace veltrim
