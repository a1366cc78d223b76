#pragma once
// The TIFF layer's messages (its own and libtiff's) go to a sink the application sets; without one,
// warnings and errors go to standard error.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

struct tiff;  // libtiff's handle (TIFF)

namespace veltrim::tiff {

enum class MessageLevel { Trace, Debug, Warn, Error };
using MessageSink = std::function<void(MessageLevel, const std::string&)>;

// Replaces the sink (an empty one restores standard error). Thread-safe; the sink may be called from
// any thread that uses the layer.
void SetMessageSink(MessageSink sink);
// One message to the sink.
void Report(MessageLevel level, const std::string& text);

// Per-file context for libtiff messages: the path they are about and whether the file is still
// being opened (open failures are reported by our callers, so libtiff's text for them goes to
// debug). Warnings are counted, not reported at once: a file repeats the same note on every page
// (unknown private tags, for instance), so each distinct warning is reported once, with its count,
// when the context ends. May be shared by several handles of one file (thread-safe).
class MessageContext {
public:
    // parent: the context of the file's first handle, which counts and reports for every handle of
    // the file (null: this one does).
    explicit MessageContext(std::string path = "", MessageContext* parent = nullptr);
    ~MessageContext();
    MessageContext(const MessageContext&) = delete;
    MessageContext& operator=(const MessageContext&) = delete;

    const std::string& path() const { return path_; }
    void warning(MessageLevel level, const std::string& text);
    // Reports the warnings counted so far (each once, with its count) and starts counting anew.
    void flush();

    bool opening = true;
    // libtiff's last error while the file was being opened (why it is no TIFF file it can read).
    std::string openError;

    // Distinct warnings kept per file; further ones are only counted.
    static constexpr size_t kMaxDistinct = 64;

private:
    std::string path_;
    MessageContext* parent_ = nullptr;
    std::mutex mutex_;
    std::map<std::pair<MessageLevel, std::string>, int64_t> counts_;
    std::vector<std::pair<MessageLevel, std::string>> order_;
    int64_t others_ = 0;
};

// Installs the process-wide libtiff handlers once; safe from any thread, any number of times.
void InstallMessageHandlers();

// TIFFOpen with this file's messages sent through ctx, which must outlive the handle.
// Returns null when the file cannot be opened (or, for reading, is no TIFF file).
struct ::tiff* OpenFile(const std::string& path, const char* mode, MessageContext* ctx);
// The same on a descriptor the caller opened (TIFFClose closes it; on failure it stays open).
struct ::tiff* OpenFile(int fd, const std::string& path, const char* mode, MessageContext* ctx);

}  // namespace veltrim::tiff
