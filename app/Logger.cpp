/*
 * Builds the one named asynchronous spdlog logger from a set of sinks and hands it out. The init
 * overloads all end in make_logger, which replaces both the registered logger and the shared
 * pointer. A single worker thread writes the records, and shutdown must run before the stream
 * given to init is destroyed.
 */
#include "app/Logger.h"

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>
#include <spdlog/spdlog.h>

#include <ctime>
#include <iostream>

namespace veltrim {

std::shared_ptr<spdlog::async_logger> Logger::logger_;
std::shared_ptr<LogStreamSink> Logger::streamSink_;

namespace {

constexpr size_t kQueueSize = 8192;
const char* kName = "veltrim";

void make_logger(std::vector<spdlog::sink_ptr>& sinks, std::shared_ptr<spdlog::details::thread_pool> pool) {
    // With the block policy a caller waits while the queue is full, so no record is dropped.
    auto lg = std::make_shared<spdlog::async_logger>(kName, sinks.begin(), sinks.end(), std::move(pool),
                                                     spdlog::async_overflow_policy::block);
    // Registration throws when the name is already taken, so the old entry has to go first.
    spdlog::drop(kName);
    spdlog::initialize_logger(lg);  // global level, then registration
    Logger::logger_ = lg;
}

}  // namespace

std::string LogFileName(std::time_t now) {
    std::tm local{};
    localtime_r(&now, &local);
    char buf[32];
    std::strftime(buf, sizeof buf, "%m_%dT%H_%M", &local);
    return std::string("./Veltrim-log-") + buf + ".log";
}

void Logger::init(std::vector<spdlog::sink_ptr>& sinks) {
    bool dropped = false;
    if (spdlog::get(kName)) {
        spdlog::drop(kName);
        dropped = true;
    }
    spdlog::init_thread_pool(kQueueSize, 1);
    make_logger(sinks, spdlog::thread_pool());
    streamSink_.reset();
    if (dropped) logger_->warn("Removed another veltrim logger");
}

void Logger::init(bool console, const std::string& fileName, bool truncate) {
    std::vector<spdlog::sink_ptr> sinks;
    if (console) sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    if (!fileName.empty()) sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(fileName, truncate));
    init(sinks);
}

void Logger::init(std::ostream& os) {
    auto stream = std::make_shared<LogStreamSink>(os);
    std::vector<spdlog::sink_ptr> sinks{stream};
    const std::string fileName = LogFileName(std::time(nullptr));
    std::string fileError;
    try {
        sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(fileName, true));
    } catch (const std::exception& e) {
        // The text is kept until the new logger exists and can report it below.
        fileError = e.what();
        sinks.push_back(std::make_shared<spdlog::sinks::stdout_color_sink_mt>());
    }
    auto pool = spdlog::thread_pool();
    if (!pool) {
        spdlog::init_thread_pool(kQueueSize, 1);
        pool = spdlog::thread_pool();
    }
    make_logger(sinks, pool);
    streamSink_ = stream;
    if (!fileError.empty()) {
        logger_->error("Cannot create the log file {}: {}; logging to the console instead.", fileName, fileError);
        std::cerr << "Cannot create the log file " << fileName << ": " << fileError << std::endl;
    }
}

void Logger::shutdown() {
    // The worker finishes the queued records while spdlog::shutdown takes down the pool. The
    // pointers are released after that, as the stream sink holds a reference to the stream.
    if (logger_) logger_->flush();
    spdlog::shutdown();
    logger_.reset();
    streamSink_.reset();
}

spdlog::async_logger& logger() {
    // Covers calls before init and after shutdown, so the dereference below has an object.
    if (!Logger::logger_) Logger::init(true, "", true);
    return *Logger::logger_;
}

}  // namespace veltrim
