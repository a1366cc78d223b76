#pragma once
// Writer of multi-page TIFF files of grey pages (8 or 16 bits, uncompressed, one strip per page,
// native byte order). The page data of the whole file is contiguous, in page order, after all the
// page directories: the layout ImageJ writes and other readers (tifffile) expect of ImageJ stacks.
// The file appears under its name only whole: it is written to a temporary in the same folder and
// renamed onto the name when close() finds every page written, flushed and closed; otherwise the
// temporary is removed and a file already under the name stays as it was.

#include "platform/file/AtomicFile.h"
#include "platform/tiff/MessageHandlers.h"

#include <cstdint>
#include <memory>
#include <string>

namespace veltrim::tiff {

class Writer {
public:
    // Creates path for pageCount pages of width x height pixels of bitsPerSample (8 or 16) bits.
    // bigTiff writes the 64-bit variant (needed past 4 GiB). description, when not empty, is the
    // ImageDescription of the first page. pageCount 0 gives a file without pages. Null when the file
    // cannot be created; error, when given, then says why ("cannot write \"<path>\": <reason>").
    static std::unique_ptr<Writer> Open(const std::string& path, uint32_t width, uint32_t height, int pageCount,
                                        int bitsPerSample = 8, bool bigTiff = false,
                                        const std::string& description = "", std::string* error = nullptr);
    ~Writer();
    Writer(const Writer&) = delete;
    Writer& operator=(const Writer&) = delete;

    // Stores the next page: width * height samples, sample (r, c) at index r * width + c, native byte
    // order. False on a write error or past pageCount.
    bool writePage(const void* data);
    // Completes and closes the file and puts it under its name; false, with no file under the name,
    // when data could not be written or pages are missing. The destructor closes a writer still open.
    bool close();

    int pagesWritten() const { return written_; }
    // Why writing failed ("cannot write \"<path>\": <reason>"); empty while nothing failed.
    std::string error() const;

private:
    Writer() = default;
    // Keeps the system's reason (errno) of the libtiff call that just failed.
    void failed(const std::string& what);

    std::unique_ptr<file::AtomicFile> file_;
    struct ::tiff* tif_ = nullptr;
    std::unique_ptr<MessageContext> ctx_;
    uint32_t width_ = 0, height_ = 0;
    int bytes_ = 1;
    int pages_ = 0, written_ = 0;
    bool failed_ = false, closed_ = false;
};

}  // namespace veltrim::tiff
