/*
 * Checks how the program's logger is named, set up, replaced and shut down, and which sinks each
 * way of setting it up leaves it with. The tests work on shared state: the static Logger::logger_,
 * spdlog's registry and the process's working directory, against which the log file name is
 * resolved. So the two that change directory go back at their end, and those that read a stream
 * call Logger::shutdown first, because records pass through a queue before they reach a sink.
 */
#include "app/Logger.h"

#include <gtest/gtest.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <unistd.h>

namespace veltrim {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as "", so a check that some text is absent passes on it too;
// only a check for text that must be there shows that the file exists.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

TEST(Logger, FileNameIsMonthDayHourMinute) {
    std::tm t{};
    t.tm_year = 2026 - 1900;
    // tm_mon counts from 0, so 2 is March, "03" in the name. The seconds are cut off, not rounded
    // up: 14:05:59 stays 14_05.
    t.tm_mon = 2;
    t.tm_mday = 27;
    t.tm_hour = 14;
    t.tm_min = 5;
    t.tm_sec = 59;
    // -1 has mktime work out whether daylight saving applies, so that 14:05 stays 14:05 in the
    // local time zone.
    t.tm_isdst = -1;
    EXPECT_EQ(LogFileName(std::mktime(&t)), "./Veltrim-log-03_27T14_05.log");
}

TEST(Logger, LoggingBeforeSetUpGoesToAConsoleLogger) {
    // An earlier test in the same process may have left a logger in the static pointer or in
    // spdlog's registry; both must be empty for logger() to need its fallback.
    Logger::logger_.reset();
    spdlog::drop_all();
    auto& lg = logger();
    EXPECT_EQ(lg.name(), "veltrim");
    ASSERT_EQ(lg.sinks().size(), 1u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(lg.sinks()[0]), nullptr);
    Logger::shutdown();
}

TEST(Logger, StreamSetUpWritesStreamAndTruncatedFile) {
    // Its own directory: other tests of this program start loggers (and so log files) in parallel.
    const fs::path home = fs::current_path();
    fs::create_directories("stream-set-up");
    ASSERT_EQ(chdir("stream-set-up"), 0);
    const std::string name = LogFileName(std::time(nullptr));
    // The temporary stream closes at the end of this statement, so the old text is on disk before
    // init opens the file.
    std::ofstream(name) << "left over from an earlier start\n";
    std::ostringstream stream;
    Logger::init(stream);
    spdlog::set_level(spdlog::level::trace);
    ASSERT_EQ(Logger::logger_->sinks().size(), 2u);
    EXPECT_EQ(Logger::logger_->sinks()[0], Logger::streamSink_);
    logger().info("Veltrim_gui logger initialized.");
    logger().trace("value {}", 42);
    Logger::shutdown();

    const std::string text = stream.str();
    EXPECT_NE(text.find("[veltrim] [info] Veltrim_gui logger initialized."), std::string::npos) << text;
    EXPECT_NE(text.find("[veltrim] [trace] value 42"), std::string::npos) << text;
    // The name may have moved to the next minute between the two calls; the file then is new.
    const std::string file = ReadFile(LogFileName(std::time(nullptr)));
    EXPECT_EQ(file.find("left over"), std::string::npos);
    EXPECT_NE(file.find("Veltrim_gui logger initialized."), std::string::npos);
    ASSERT_EQ(chdir(home.c_str()), 0);
}

TEST(Logger, UnwritableDirectoryFallsBackToStreamAndConsole) {
    const fs::path home = fs::current_path();
    const fs::path gone = home / "removed-dir";
    fs::create_directories(gone);
    ASSERT_EQ(chdir(gone.c_str()), 0);
    // On Linux an empty directory can be removed while it is the working directory; creating a
    // file in it then fails, even for root.
    fs::remove(gone);
    std::ostringstream stream;
    Logger::init(stream);
    ASSERT_EQ(Logger::logger_->sinks().size(), 2u);
    EXPECT_NE(std::dynamic_pointer_cast<spdlog::sinks::stdout_color_sink_mt>(Logger::logger_->sinks()[1]), nullptr);
    logger().warn("still logging");
    Logger::shutdown();
    ASSERT_EQ(chdir(home.c_str()), 0);
    EXPECT_NE(stream.str().find("Cannot create the log file"), std::string::npos);
    EXPECT_NE(stream.str().find("still logging"), std::string::npos);
}

TEST(Logger, SinkListSetUpReplacesAnEarlierLogger) {
    std::ostringstream first;
    Logger::init(first);
    // Writes to the same stream as the first logger, so the warning about the replacement and the
    // record after it end up in one text.
    auto sink = std::make_shared<LogStreamSink>(first);
    std::vector<spdlog::sink_ptr> sinks{sink};
    Logger::init(sinks);
    logger().info("second");
    Logger::shutdown();
    EXPECT_NE(first.str().find("[warning] Removed another veltrim logger"), std::string::npos) << first.str();
    EXPECT_NE(first.str().find("second"), std::string::npos);
}

// main shuts the logger down and then destroys the GUI that owns the stream: every record must
// have reached the stream by then, and nothing may write into it afterwards.
TEST(Logger, ShutdownHandsEveryQueuedRecordOverBeforeItReturns) {
    // Held by pointer so that the test can destroy the stream while `sinks` still keeps alive the
    // sink that refers to it.
    auto stream = std::make_unique<std::ostringstream>();
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<LogStreamSink>(*stream)};
    Logger::init(sinks);
    spdlog::set_level(spdlog::level::trace);
    constexpr int kRecords = 20000;  // more than the queue holds
    for (int i = 0; i < kRecords; ++i) logger().debug("record {}", i);
    Logger::shutdown();
    EXPECT_EQ(Logger::logger_, nullptr);
    EXPECT_EQ(spdlog::get("veltrim"), nullptr);

    const std::string text = stream->str();
    std::istringstream lines(text);
    int count = 0;
    // Each matching line adds 1, so the exact total shows that no record was dropped or written
    // twice, even with the queue full.
    for (std::string line; std::getline(lines, line);) count += line.find("[debug] record ") != std::string::npos;
    EXPECT_EQ(count, kRecords);
    EXPECT_NE(text.find("record 19999"), std::string::npos);
    stream.reset();
}

}  // namespace
}  // namespace veltrim
