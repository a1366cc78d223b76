#pragma once
// The program's one asynchronous logger "veltrim" and its set-up.

#include <spdlog/async_logger.h>
#include <spdlog/sinks/base_sink.h>

#include <ctime>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <vector>

namespace veltrim {

// Writes every formatted record into a stream. The Log window takes mutex() while it reads and
// clears that stream.
class LogStreamSink : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit LogStreamSink(std::ostream& os) : os_(os) {}
    std::mutex& mutex() { return mutex_; }
    // Called (on the logging thread) after each record reached the stream; the window asks for a
    // frame with it, so new lines show without waiting for input.
    void setOnWrite(std::function<void()> f) {
        std::lock_guard<std::mutex> lock(mutex_);
        onWrite_ = std::move(f);
    }

protected:
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        os_.write(formatted.data(), static_cast<std::streamsize>(formatted.size()));
        if (onWrite_) onWrite_();
    }
    void flush_() override { os_.flush(); }

private:
    std::ostream& os_;
    std::function<void()> onWrite_;
};

class Logger {
public:
    static std::shared_ptr<spdlog::async_logger> logger_;
    // The stream sink made by the stream overload of init (empty otherwise).
    static std::shared_ptr<LogStreamSink> streamSink_;

    // Logger over the given sinks; replaces any earlier one.
    static void init(std::vector<spdlog::sink_ptr>& sinks);
    // Coloured stdout sink when console is set; a file sink on fileName when it is non-empty.
    static void init(bool console, const std::string& fileName, bool truncate);
    // Start-up set-up: the stream plus "./Veltrim-log-%m_%dT%H_%M.log" (stream and console when
    // the file cannot be created).
    static void init(std::ostream& os);

    // Drains the queue and drops the logger, so nothing is written into a stream about to die.
    static void shutdown();
};

// "./Veltrim-log-" + local time as "%m_%dT%H_%M" + ".log".
std::string LogFileName(std::time_t now);

spdlog::async_logger& logger();

}  // namespace veltrim
