#pragma once
// The native single-file open dialog used by File, Load and the stage panels.

#include <string>
#include <vector>

class FileDialog {
public:
    // Shows the dialog "Open File" at defaultPath with the filter patterns (e.g. "*.tif") under the
    // description. Returns the chosen path, or "" when the user cancelled or no dialog could be
    // shown (the reason is logged). Blocks until the dialog closes.
    static std::string openFileName(const std::string& defaultPath, const std::vector<std::string>& patterns,
                                    const std::string& description);
};
