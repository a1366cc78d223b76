#pragma once
// Captures what veltrim::logger() writes, for tests. The logger is asynchronous: lines() first sends
// a marker through the queue and waits until it arrives, so every earlier record is in.

#include "app/Logger.h"

#include <spdlog/sinks/base_sink.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace veltrim::test {

class CaptureSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    struct Line {
        spdlog::level::level_enum level;
        std::string text;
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
        lines_.push_back({msg.level, std::string(msg.payload.data(), msg.payload.size())});
    }
    void flush_() override {}

private:
    std::vector<Line> lines_;
};

class LogCapture {
public:
    LogCapture() {
        sink_ = std::make_shared<CaptureSink>();
        std::vector<spdlog::sink_ptr> sinks{sink_};
        Logger::init(sinks);
        logger().set_level(spdlog::level::trace);
        sink_->take();
    }
    // Not Logger::shutdown(): that drops spdlog's default logger, which a later Logger::init reads.
    ~LogCapture() { lines(); }

    // Every record logged so far (and clears them), markers left out.
    std::vector<CaptureSink::Line> lines() {
        const std::string marker = "@@sync " + std::to_string(++count_);
        logger().critical("{}", marker);
        for (int i = 0; i < 30000 && !sink_->seen(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::vector<CaptureSink::Line> out;
        for (auto& l : sink_->take())
            if (l.text.rfind("@@sync ", 0) != 0) out.push_back(std::move(l));
        return out;
    }
    // Texts only.
    std::vector<std::string> texts() {
        std::vector<std::string> out;
        for (auto& l : lines()) out.push_back(std::move(l.text));
        return out;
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
};

}  // namespace veltrim::test
