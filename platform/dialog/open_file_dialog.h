#pragma once
// A single-file open dialog, shown by running zenity as a child process. The child is started
// from an argument vector (no shell), so no path, pattern or description can change what runs.
// The call blocks until the dialog closes.

#include <string>
#include <vector>

namespace veltrim::dialog {

struct OpenFileResult {
    enum class Status {
        Chosen,     // path holds the chosen file
        Cancelled,  // the user closed the dialog without choosing
        Missing,    // the dialog program could not be found
        Failed      // it could not be started, or it ended abnormally; message says why
    };
    Status status = Status::Failed;
    std::string path;
    std::string message;
};

// The argument vector of the dialog program, argv[0] included:
//   program --file-selection --title=<title> [--filename=<defaultPath>]
//           [--file-filter=<description> | <pattern> <pattern> ...]
// The filter is one element; an empty description names the filter by its patterns.
std::vector<std::string> zenity_open_file_args(const std::string& program, const std::string& title,
                                               const std::string& defaultPath,
                                               const std::vector<std::string>& patterns,
                                               const std::string& description);

// Runs the dialog (program is looked up on PATH when it holds no '/'). The chosen path comes back
// without its trailing line end; exit status 1 means cancelled.
OpenFileResult open_file_dialog(const std::string& title, const std::string& defaultPath,
                                const std::vector<std::string>& patterns, const std::string& description,
                                const std::string& program = "zenity");

}  // namespace veltrim::dialog
