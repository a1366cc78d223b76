/*
 * Reduces the outcomes of the native dialog to a path or an empty string, so a caller cannot tell
 * a cancel from a failure by the result. Cancelling is silent, while failures go to both the log
 * and standard error.
 */
#include "app/FileDialog.h"

#include "app/Logger.h"
#include "platform/dialog/open_file_dialog.h"

#include <atomic>
#include <iostream>

std::string FileDialog::openFileName(const std::string& defaultPath, const std::vector<std::string>& patterns,
                                     const std::string& description) {
    using veltrim::dialog::OpenFileResult;
    const OpenFileResult r = veltrim::dialog::open_file_dialog("Open File", defaultPath, patterns, description);
    switch (r.status) {
        case OpenFileResult::Status::Chosen:
            return r.path;
        case OpenFileResult::Status::Cancelled:
            return "";
        case OpenFileResult::Status::Missing: {
            static std::atomic<bool> reported{false};
            // exchange returns the previous value, so only the first call in the process sees
            // false and reports, even when threads race.
            if (!reported.exchange(true)) {
                veltrim::logger().error("No file dialog: zenity was not found on PATH ({}). Install zenity.",
                                        r.message);
                std::cerr << "No file dialog: zenity was not found on PATH. Install zenity." << std::endl;
            }
            return "";
        }
        case OpenFileResult::Status::Failed:
            // Leaves the switch for the report below, which is repeated on every failure.
            break;
    }
    veltrim::logger().error("File dialog failed: {}", r.message);
    std::cerr << "File dialog failed: " << r.message << std::endl;
    return "";
}
