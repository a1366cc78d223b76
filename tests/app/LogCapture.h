#pragma once
// Points the program logger at a string for one test and reads back what reached it.

#include "app/Logger.h"

#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace veltrim::test {

// Replaces the program logger by one without sinks, so nothing writes into a stream that is about
// to go. (Replacing the thread pool drains the records still queued for the old logger.)
inline void DetachLogger() {
    std::vector<spdlog::sink_ptr> none;
    Logger::init(none);
}

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<LogStreamSink>(os_)) {
        spdlog::set_level(spdlog::level::trace);
        std::vector<spdlog::sink_ptr> sinks{sink_};
        Logger::init(sinks);
    }
    ~LogCapture() { DetachLogger(); }

    // Everything logged before this call (waits for the logging thread to hand it over).
    std::string text() {
        const std::string sentinel = "@@log-capture " + std::to_string(++sentinels_) + "@@";
        logger().info(sentinel);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        for (;;) {
            std::string s;
            {
                std::lock_guard<std::mutex> lock(sink_->mutex());
                s = os_.str();
            }
            const size_t at = s.find(sentinel);
            if (at != std::string::npos || std::chrono::steady_clock::now() > deadline) {
                // Drop the sentinel lines themselves.
                std::string out;
                std::istringstream lines(s.substr(0, at));
                for (std::string line; std::getline(lines, line);)
                    if (line.find("@@log-capture ") == std::string::npos) out += line + "\n";
                return out;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }

private:
    std::ostringstream os_;
    std::shared_ptr<LogStreamSink> sink_;
    int sentinels_ = 0;
};

}  // namespace veltrim::test
