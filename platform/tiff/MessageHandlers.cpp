/*
 * Formats libtiff's printf-style messages into text with a level and passes them to one
 * process-wide sink, or to standard error. A handle opened here sends its messages to a
 * MessageContext: warnings are tallied there and come out when it is flushed or destroyed, while
 * errors go out at once, or at Debug level and into openError during the opening. The process-wide
 * handlers serve messages that no per-handle handler takes. The sink is shared under sinkMutex;
 * each context guards its tally with its own mutex.
 */
#include "platform/tiff/MessageHandlers.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>

namespace veltrim::tiff {

namespace {

std::mutex sinkMutex;
// Held by shared_ptr so that a call in progress in Report keeps its sink alive while
// SetMessageSink replaces it.
std::shared_ptr<const MessageSink> sink;

std::string Format(const char* fmt, va_list ap) {
    if (!fmt) return "";
    char buf[1024];
    // vsnprintf returns the length the whole text needs: a message of 1500 characters gives n =
    // 1500 and is cut to the 1023 that fit before the terminator.
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return fmt;
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

std::string Text(const char* module, const std::string& msg) {
    return std::string("libtiff: ") + (module ? module : "") + ": " + msg;
}

// ImageJ and many microscopes write private tags; libtiff notes each one on every page.
bool IsUnknownTagNote(const std::string& msg) { return msg.rfind("Unknown field with tag", 0) == 0; }

MessageLevel WarningLevel(const std::string& msg) {
    return IsUnknownTagNote(msg) ? MessageLevel::Trace : MessageLevel::Warn;
}

void GlobalWarning(const char* module, const char* fmt, va_list ap) {
    const std::string msg = Format(fmt, ap);
    Report(WarningLevel(msg), Text(module, msg));
}

void GlobalError(const char* module, const char* fmt, va_list ap) {
    Report(MessageLevel::Error, Text(module, Format(fmt, ap)));
}

int FileWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* ctx = static_cast<MessageContext*>(user);
    const std::string msg = Format(fmt, ap);
    const MessageLevel level = ctx->opening && !IsUnknownTagNote(msg) ? MessageLevel::Debug : WarningLevel(msg);
    ctx->warning(level, Text(module, msg));
    // Nonzero tells libtiff the message is dealt with, so it does not reach GlobalWarning as well.
    return 1;
}

int FileError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    auto* ctx = static_cast<MessageContext*>(user);
    const std::string msg = Format(fmt, ap);
    if (ctx->opening) {
        ctx->openError = msg;
        Report(MessageLevel::Debug, Text(module, msg));
    } else {
        Report(MessageLevel::Error, Text(module, msg) + " (" + ctx->path() + ")");
    }
    return 1;
}

}  // namespace

void SetMessageSink(MessageSink s) {
    std::lock_guard<std::mutex> lock(sinkMutex);
    sink = s ? std::make_shared<const MessageSink>(std::move(s)) : nullptr;
}

void Report(MessageLevel level, const std::string& text) {
    std::shared_ptr<const MessageSink> s;
    {
        std::lock_guard<std::mutex> lock(sinkMutex);
        s = sink;
    }
    // Called with the mutex released, so a sink that itself calls Report or SetMessageSink does
    // not deadlock.
    if (s) {
        (*s)(level, text);
    } else if (level == MessageLevel::Warn || level == MessageLevel::Error) {
        std::cerr << text << std::endl;
    }
}

MessageContext::MessageContext(std::string path, MessageContext* parent) : path_(std::move(path)), parent_(parent) {}

MessageContext::~MessageContext() { flush(); }

void MessageContext::warning(MessageLevel level, const std::string& text) {
    // A child passes everything up, so its own tally stays empty and its flush reports nothing.
    if (parent_) {
        parent_->warning(level, text);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    auto key = std::make_pair(level, text);
    auto it = counts_.find(key);
    if (it != counts_.end()) {
        ++it->second;
    } else if (counts_.size() < kMaxDistinct) {
        counts_.emplace(key, 1);
        order_.push_back(std::move(key));
    } else {
        // Once 64 different warnings are held, a new text only raises this count; texts already
        // held go on being counted one by one.
        ++others_;
    }
}

void MessageContext::flush() {
    std::vector<std::pair<std::pair<MessageLevel, std::string>, int64_t>> seen;
    int64_t others = 0;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // The map is sorted by level and text; order_ restores the order of first appearance.
        for (const auto& k : order_) seen.emplace_back(k, counts_[k]);
        others = others_;
        counts_.clear();
        order_.clear();
        others_ = 0;
    }
    const std::string of = path_.empty() ? std::string() : " in " + path_;
    // Reported from the copy after the lock is gone. A text seen 12 times in a.tif ends in "(12
    // times in a.tif)"; one seen once is left as it was.
    for (const auto& [k, n] : seen)
        Report(k.first, n == 1 ? k.second : k.second + " (" + std::to_string(n) + " times" + of + ")");
    if (others > 0)
        Report(MessageLevel::Warn,
               "libtiff: " + std::to_string(others) + " further warnings" + of + " (more than " +
                   std::to_string(kMaxDistinct) + " different ones)");
}

void InstallMessageHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetWarningHandler(GlobalWarning);
        TIFFSetErrorHandler(GlobalError);
    });
}

namespace {

// Opens through `open` with the handlers of ctx, which marks the messages of the opening itself.
template <class Open>
TIFF* OpenWithContext(MessageContext* ctx, Open open) {
    InstallMessageHandlers();
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    ctx->opening = true;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, FileError, ctx);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, FileWarning, ctx);
    TIFF* tif = open(opts);
    // libtiff has copied the handlers into the handle by now; ctx is still referenced by it.
    TIFFOpenOptionsFree(opts);
    ctx->opening = false;
    return tif;
}

}  // namespace

TIFF* OpenFile(const std::string& path, const char* mode, MessageContext* ctx) {
    return OpenWithContext(ctx, [&](TIFFOpenOptions* opts) { return TIFFOpenExt(path.c_str(), mode, opts); });
}

TIFF* OpenFile(int fd, const std::string& path, const char* mode, MessageContext* ctx) {
    return OpenWithContext(ctx, [&](TIFFOpenOptions* opts) { return TIFFFdOpenExt(fd, path.c_str(), mode, opts); });
}

}  // namespace veltrim::tiff
