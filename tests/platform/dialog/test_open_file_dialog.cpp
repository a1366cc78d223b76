/*
 * Checks the zenity argument list by itself, then runs the dialog against a scripted zenity.
 * FakeZenity must be constructed before open_file_dialog runs, since its constructor puts the
 * script first on PATH, and answer() must come before the run because the script takes its output
 * and exit status from the environment. args() then reads back what the script recorded, without
 * the program name that heads the list from zenity_open_file_args.
 */
#include "platform/dialog/open_file_dialog.h"
#include "tests/platform/dialog/FakeZenity.h"

#include <gtest/gtest.h>

#include <filesystem>

using veltrim::dialog::open_file_dialog;
using veltrim::dialog::OpenFileResult;
using veltrim::dialog::zenity_open_file_args;
using Status = OpenFileResult::Status;

TEST(ZenityArgs, FilterIsOneArgumentNamedByItsDescription) {
    const auto args = zenity_open_file_args("zenity", "Open File", "./.*", {"*.tif", "*.tiff"}, "TIFF stacks");
    const std::vector<std::string> expected = {"zenity", "--file-selection", "--title=Open File", "--filename=./.*",
                                               "--file-filter=TIFF stacks | *.tif *.tiff"};
    EXPECT_EQ(args, expected);
}

TEST(ZenityArgs, EmptyDescriptionNamesTheFilterByItsPatternsAndNoPatternsGiveNoFilter) {
    EXPECT_EQ(zenity_open_file_args("zenity", "T", "", {"*.tif", "*.tiff"}, "").back(),
              "--file-filter=*.tif *.tiff | *.tif *.tiff");
    // An empty start path drops --filename, and without patterns the description is ignored, so
    // only three arguments remain.
    const auto bare = zenity_open_file_args("zenity", "T", "", {}, "ignored");
    EXPECT_EQ(bare, (std::vector<std::string>{"zenity", "--file-selection", "--title=T"}));
}

TEST(OpenFileDialog, AcceptedPathComesBackWithoutItsLineEnd) {
    veltrim::test::FakeZenity fake;
    // Only the final newline may go; the space inside the path has to survive.
    fake.answer("/data/run 1/stack.tif\n", 0);
    const OpenFileResult r = open_file_dialog("Open File", "./.*", {"*.tif"}, "");
    EXPECT_EQ(r.status, Status::Chosen);
    EXPECT_EQ(r.path, "/data/run 1/stack.tif");
    const std::vector<std::string> expected = {"--file-selection", "--title=Open File", "--filename=./.*",
                                               "--file-filter=*.tif | *.tif"};
    EXPECT_EQ(fake.args(), expected);
}

TEST(OpenFileDialog, CancelGivesAnEmptyPath) {
    veltrim::test::FakeZenity fake;
    // Exit status 1 with no output counts as a cancel, not as a failure.
    fake.answer("", 1);
    const OpenFileResult r = open_file_dialog("Open File", "", {"*.tif"}, "");
    EXPECT_EQ(r.status, Status::Cancelled);
    EXPECT_EQ(r.path, "");
}

TEST(OpenFileDialog, ShellCharactersInPathsPatternsAndDescriptionStayInertSingleArguments) {
    veltrim::test::FakeZenity fake;
    const std::filesystem::path marker = std::filesystem::absolute("pwned");
    // A marker left by an earlier run would fail the existence check below.
    std::filesystem::remove(marker);
    const std::string nasty = "/tmp/a b/it's \"q\" $(touch " + marker.string() + ") `touch " + marker.string() +
                              "`; touch " + marker.string() + " | cat";
    fake.answer(nasty + "\n", 0);
    const OpenFileResult r = open_file_dialog("Open File", nasty, {"*.tif", "$(id)"}, "a | b; $(touch x)");
    EXPECT_EQ(r.status, Status::Chosen);
    EXPECT_EQ(r.path, nasty);
    const auto args = fake.args();
    // Stops the test here if an argument was split or lost, before args[2] and args[3] are
    // indexed.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[2], "--filename=" + nasty);
    EXPECT_EQ(args[3], "--file-filter=a | b; $(touch x) | *.tif $(id)");
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST(OpenFileDialog, MissingProgramAndAbnormalExitAreReportedNotChosen) {
    // The fifth argument replaces the program name, so this call needs no fake.
    const OpenFileResult missing = open_file_dialog("Open File", "", {}, "", "veltrim-no-such-dialog-program");
    EXPECT_EQ(missing.status, Status::Missing);
    EXPECT_EQ(missing.path, "");
    EXPECT_NE(missing.message.find("veltrim-no-such-dialog-program"), std::string::npos);

    veltrim::test::FakeZenity fake;
    // Status 5 is neither acceptance nor cancel: the text already printed must be dropped and the
    // status named in the message.
    fake.answer("/half/written", 5);
    const OpenFileResult failed = open_file_dialog("Open File", "", {}, "");
    EXPECT_EQ(failed.status, Status::Failed);
    EXPECT_EQ(failed.path, "");
    EXPECT_NE(failed.message.find("status 5"), std::string::npos);
}
