#pragma once
// Input files are regular files. A named pipe given as an image would block open() until some
// writer appears, a device may block or act on open, a folder cannot be read: each is refused before
// any open() that could block, and every refusal names the file and the system's reason.

#include <string>

namespace veltrim::file {

// Opens path read-only. stat() decides first (no open of a pipe or device at all); the open itself
// is non-blocking and fstat() checks the opened file again, so a file swapped meanwhile is refused
// too. Returns a descriptor (close-on-exec, blocking reads) or -1 with `reason`, for example
// "x.tif is a named pipe, not a regular file" or "cannot open x.tif: Permission denied".
int OpenForReading(const std::string& path, std::string& reason);

// The same check, closing the file again: empty when path is a regular file this process can open
// for reading, else the reason.
std::string ReadableFileProblem(const std::string& path);

}  // namespace veltrim::file
