#pragma once
// Page-by-page reader of a multi-page TIFF file (classic or BigTIFF, either byte order, strips or
// tiles, any compression libtiff decodes). Stands on one page at a time, starting with the first.

#include "platform/tiff/MessageHandlers.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace veltrim::tiff {

class Reader {
public:
    // Null when the file does not exist, cannot be read, is no regular file (a named pipe, a device
    // or a folder is refused before it is opened) or is no TIFF file; `reason` then says which, with
    // the system's or libtiff's words.
    static std::unique_ptr<Reader> Open(const std::string& path, std::string& reason);
    static std::unique_ptr<Reader> Open(const std::string& path);
    // Another handle of the file `first` reads (for another thread); its libtiff warnings are
    // counted with first's, which must outlive it.
    static std::unique_ptr<Reader> OpenAnother(const Reader& first);
    ~Reader();
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    const std::string& path() const { return ctx_->path(); }
    // ImageDescription of the current page; empty when it has none.
    std::string description() const;
    // Number of pages in the file (walks the page chain; the current page is kept).
    int64_t pageCount() const;
    // Index of the current page, 0 for the first.
    int64_t pageIndex() const { return page_; }
    // Bits per sample of the current page (0 when the tag is unreadable).
    int bitsPerSample() const;
    int samplesPerPixel() const;
    // Kind of the current page's samples (the SampleFormat tag; unsigned when it is absent or
    // untyped; Other for complex samples).
    enum class SampleKind { Unsigned, Signed, Float, Other };
    SampleKind sampleKind() const;
    // Size of the current page in pixels.
    uint32_t width() const;
    uint32_t height() const;

    // Fills buf with sample 0 of every pixel of the current page, row by row: sample (r, c) at index
    // r * width + c, each of bitsPerSample() bits (8, 16 or 32) in native byte order. bufBytes must be
    // at least width * height * bitsPerSample / 8. False (with a logged reason) when the page cannot
    // be decoded, for another bit depth, or when the buffer is too small.
    bool readSamples(void* buf, size_t bufBytes);

    // Moves to the next page; false when there is none (or it cannot be read).
    bool next();
    // File offset of the current page's directory, and a jump straight to the page `index` whose
    // directory lies at `offset` (as offset() gave on that page); false when it cannot be read.
    uint64_t offset() const;
    bool seek(int64_t index, uint64_t offset);

private:
    Reader() = default;
    bool readStrips(unsigned char* out, uint32_t w, uint32_t h, int bytes, int spp, bool planar);
    bool readTiles(unsigned char* out, uint32_t w, uint32_t h, int bytes, int spp, bool planar);

    struct ::tiff* tif_ = nullptr;
    std::unique_ptr<MessageContext> ctx_;
    int64_t page_ = 0;
};

}  // namespace veltrim::tiff
