#pragma once
// Points the program logger at a capture for one test and reads back what reached it. The logger is
// asynchronous: every read first sends a marker through the queue and waits until it arrives, so
// every earlier record is in.

#include "app/Logger.h"

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include <chrono>
#include <memory>
#include <mutex>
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

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;       // the message
        std::string formatted;  // the whole line in the logger's pattern, without the line end
    };
    std::vector<Line> take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<Line> out;
        out.swap(lines_);
        return out;
    }
    bool seen(const std::string& marker) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const Line& l : lines_)
            if (l.text == marker) return true;
        return false;
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t buf;
        formatter_->format(msg, buf);
        std::string formatted(buf.data(), buf.size());
        while (!formatted.empty() && (formatted.back() == '\n' || formatted.back() == '\r')) formatted.pop_back();
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size()), std::move(formatted)});
    }
    void flush_() override {}

private:
    std::vector<Line> lines_;
};

class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<CaptureSink>()) {
        std::vector<spdlog::sink_ptr> sinks{sink_};
        Logger::init(sinks);
        logger().set_level(spdlog::level::trace);
        sink_->take();
    }
    ~LogCapture() {
        lines();
        DetachLogger();
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Every record logged since the last read (and clears them), markers left out.
    std::vector<CaptureSink::Line> lines() {
        const std::string marker = "@@sync " + std::to_string(++count_);
        logger().critical("{}", marker);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!sink_->seen(marker) && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<CaptureSink::Line> out;
        for (auto& l : sink_->take()) {
            if (l.text.rfind("@@sync ", 0) == 0) continue;
            all_ += l.formatted + "\n";
            out.push_back(std::move(l));
        }
        return out;
    }
    // The messages only.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(std::move(l.text));
        return out;
    }
    // Every line logged since the capture began, in the logger's pattern, each ended by a line end.
    std::string text() {
        lines();
        return all_;
    }
    // Number of records equal to text at the given level.
    static int count(const std::vector<CaptureSink::Line>& lines, spdlog::level::level_enum level,
                     const std::string& text) {
        int n = 0;
        for (const auto& l : lines) n += l.level == level && l.text == text;
        return n;
    }

private:
    std::shared_ptr<CaptureSink> sink_;
    int count_ = 0;
    std::string all_;
};

}  // namespace veltrim::test
