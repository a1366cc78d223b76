#pragma once
// Routes libtiff's warnings and errors to veltrim::logger() instead of standard error.

#include <string>

struct tiff;  // libtiff's handle (TIFF)

namespace veltrim::tiff {

// Per-file context for libtiff messages: the path they are about and whether the file is still
// being opened. Open failures are reported by our callers, so libtiff's text for them goes to debug.
struct MessageContext {
    std::string path;
    bool opening = true;
};

// Installs the process-wide libtiff handlers once; safe from any thread, any number of times.
void InstallMessageHandlers();

// TIFFOpen with this file's messages sent to the logger through ctx, which must outlive the handle.
// Returns null when the file cannot be opened (or, for reading, is no TIFF file).
struct ::tiff* OpenFile(const std::string& path, const char* mode, MessageContext* ctx);

}  // namespace veltrim::tiff
