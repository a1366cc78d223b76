#pragma once
// A file written whole or not at all. The data goes to a new temporary file in the same folder
// (".<name>.<random>.tmp"), which is renamed onto the final name only after every write, the
// flush to disk and the close succeeded. On any failure, or when the object ends without a
// successful commit, the temporary is removed: a reader never sees a cut file under the final
// name, and a file already there keeps its old content. A process killed while writing leaves at
// most the hidden temporary behind, never a cut file under the final name.
// A symbolic link is followed (the file it names is replaced). A path that names something other
// than a regular file (/dev/null, a device, a pipe with a reader) is written in place, never
// replaced; a pipe without a reader is refused.

#include <memory>
#include <ostream>
#include <string>

namespace veltrim::file {

class AtomicFile {
public:
    // Creates the temporary for path (mode 0666 less the umask, as a file opened for writing).
    // When it cannot be created, ok() is false and error() says why.
    explicit AtomicFile(const std::string& path);
    ~AtomicFile();  // removes the temporary unless committed
    AtomicFile(const AtomicFile&) = delete;
    AtomicFile& operator=(const AtomicFile&) = delete;

    // False once the temporary could not be created or anything written to it failed.
    bool ok() const;
    // The file the data goes to (a symbolic link resolved).
    const std::string& path() const { return path_; }
    // The temporary, for libraries that open their files by name (libtiff); empty when it could
    // not be created; path itself when it is written in place.
    const std::string& temp_path() const { return temp_; }

    // Buffered output into the temporary; a failed write sets the stream's badbit and keeps the
    // system's reason for error().
    std::ostream& stream();
    // Unbuffered output into the temporary (what is buffered in stream() goes first); false on failure.
    bool write(const void* data, size_t bytes);
    // Marks the file failed by a writer that wrote the temporary by name; reason is kept for
    // error() (e.g. "page 3 could not be written: No space left on device").
    void fail(const std::string& reason);

    // Flushes, syncs and closes the temporary, then renames it onto path. True when the file now
    // stands whole under its name; false, with the temporary removed and error() set, otherwise.
    // A second call returns the first one's result.
    bool commit();
    // Removes the temporary; path stays as it was.
    void discard();

    // "cannot write \"<path>\": <reason>", empty while nothing failed.
    std::string error() const;
    // The reason alone (strerror of the failing call, or what fail() was given).
    const std::string& reason() const { return reason_; }

private:
    class Buffer;
    void failErrno(const char* what, int err);

    std::string path_, temp_, reason_;
    int fd_ = -1;
    bool failed_ = false, committed_ = false;
    bool direct_ = false;  // written in place: not a regular file
    std::unique_ptr<Buffer> buffer_;
    std::unique_ptr<std::ostream> stream_;
};

}  // namespace veltrim::file
