#include "platform/tiff/MessageHandlers.h"

#include "app/Logger.h"

#include <tiffio.h>

#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <string>

namespace veltrim::tiff {

namespace {

std::string Format(const char* fmt, va_list ap) {
    if (!fmt) return "";
    char buf[1024];
    const int n = std::vsnprintf(buf, sizeof buf, fmt, ap);
    if (n < 0) return fmt;
    return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

// ImageJ and many microscopes write private tags; libtiff notes each one on every page.
bool IsUnknownTagNote(const std::string& msg) { return msg.rfind("Unknown field with tag", 0) == 0; }

void LogWarning(const char* module, const std::string& msg) {
    if (IsUnknownTagNote(msg))
        logger().trace("libtiff: {}: {}", module ? module : "", msg);
    else
        logger().warn("libtiff: {}: {}", module ? module : "", msg);
}

void GlobalWarning(const char* module, const char* fmt, va_list ap) { LogWarning(module, Format(fmt, ap)); }

void GlobalError(const char* module, const char* fmt, va_list ap) {
    logger().error("libtiff: {}: {}", module ? module : "", Format(fmt, ap));
}

int FileWarning(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    const auto* ctx = static_cast<const MessageContext*>(user);
    const std::string msg = Format(fmt, ap);
    if (ctx->opening && !IsUnknownTagNote(msg))
        logger().debug("libtiff: {}: {}", module ? module : "", msg);
    else
        LogWarning(module, msg);
    return 1;
}

int FileError(TIFF*, void* user, const char* module, const char* fmt, va_list ap) {
    const auto* ctx = static_cast<const MessageContext*>(user);
    const std::string msg = Format(fmt, ap);
    if (ctx->opening)
        logger().debug("libtiff: {}: {}", module ? module : "", msg);
    else
        logger().error("libtiff: {}: {} ({})", module ? module : "", msg, ctx->path);
    return 1;
}

}  // namespace

void InstallMessageHandlers() {
    static std::once_flag once;
    std::call_once(once, [] {
        TIFFSetWarningHandler(GlobalWarning);
        TIFFSetErrorHandler(GlobalError);
    });
}

TIFF* OpenFile(const std::string& path, const char* mode, MessageContext* ctx) {
    InstallMessageHandlers();
    ctx->opening = true;
    TIFFOpenOptions* opts = TIFFOpenOptionsAlloc();
    if (!opts) return nullptr;
    TIFFOpenOptionsSetErrorHandlerExtR(opts, FileError, ctx);
    TIFFOpenOptionsSetWarningHandlerExtR(opts, FileWarning, ctx);
    TIFF* tif = TIFFOpenExt(path.c_str(), mode, opts);
    TIFFOpenOptionsFree(opts);
    ctx->opening = false;
    return tif;
}

}  // namespace veltrim::tiff
