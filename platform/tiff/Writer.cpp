/*
 * Writes a stack of equally sized grey pages into a temporary file and commits it under the
 * requested name once it is complete. Open writes the page directories with room for each strip's
 * offset and size, closes the file and reopens it for update. Each writePage then steps to its
 * directory, writes the single strip and fills in that room. close flushes, compares the pages
 * written with the number promised, and commits or discards. A failure sets failed_, after which
 * writePage refuses further pages.
 */
#include "platform/tiff/Writer.h"

#include <tiffio.h>

#include <cerrno>
#include <cstring>

namespace veltrim::tiff {

std::unique_ptr<Writer> Writer::Open(const std::string& path, uint32_t width, uint32_t height, int pageCount,
                                     int bitsPerSample, bool bigTiff, const std::string& description,
                                     std::string* error) {
    if (error) error->clear();
    if ((bitsPerSample != 8 && bitsPerSample != 16) || pageCount < 0 ||
        (pageCount > 0 && (width == 0 || height == 0))) {
        if (error) *error = "cannot write \"" + path + "\": no page size or sample size for a TIFF file";
        return nullptr;
    }
    std::unique_ptr<Writer> w(new Writer());
    // libtiff writes the temporary; its messages name the file the user asked for.
    w->file_ = std::make_unique<file::AtomicFile>(path);
    if (!w->file_->ok()) {
        if (error) *error = w->file_->error();
        return nullptr;
    }
    const std::string& temp = w->file_->temp_path();
    w->ctx_ = std::make_unique<MessageContext>(path);
    w->width_ = width;
    w->height_ = height;
    w->bytes_ = bitsPerSample / 8;
    w->pages_ = pageCount;

    // First every directory, with room for its strip offset and size (filled in per page below);
    // so the pages' data follows them back to back.
    errno = 0;
    TIFF* tif = OpenFile(temp, bigTiff ? "w8" : "w", w->ctx_.get());
    if (!tif) {
        w->failed("cannot be opened by libtiff");
        if (error) *error = w->error();
        return nullptr;
    }
    for (int p = 0; p < pageCount; ++p) {
        TIFFSetField(tif, TIFFTAG_SUBFILETYPE, FILETYPE_PAGE);
        TIFFSetField(tif, TIFFTAG_IMAGEWIDTH, width);
        TIFFSetField(tif, TIFFTAG_IMAGELENGTH, height);
        TIFFSetField(tif, TIFFTAG_BITSPERSAMPLE, bitsPerSample);
        TIFFSetField(tif, TIFFTAG_SAMPLESPERPIXEL, 1);
        TIFFSetField(tif, TIFFTAG_SAMPLEFORMAT, SAMPLEFORMAT_UINT);
        TIFFSetField(tif, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
        TIFFSetField(tif, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
        TIFFSetField(tif, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
        // As many rows per strip as the page has gives one strip per page, which is why writePage
        // writes strip 0 only.
        TIFFSetField(tif, TIFFTAG_ROWSPERSTRIP, height);
        if (p == 0 && !description.empty()) TIFFSetField(tif, TIFFTAG_IMAGEDESCRIPTION, description.c_str());
        TIFFDeferStrileArrayWriting(tif);
        // TIFFWriteCheck sets up the strip arrays that the directory, with their writing deferred,
        // only reserves room for.
        if (TIFFWriteCheck(tif, 0, "Writer") != 1 || TIFFWriteDirectory(tif) != 1) {
            w->failed("the page directories could not be written");
            TIFFClose(tif);
            if (error) *error = w->error();
            return nullptr;
        }
    }
    const bool flushed = TIFFFlush(tif) == 1;
    if (!flushed) w->failed("the page directories could not be written");
    TIFFClose(tif);
    if (!flushed) {
        if (error) *error = w->error();
        return nullptr;
    }
    // Without pages there is nothing to reopen: tif_ stays null, and close finds 0 of 0 pages
    // written and commits.
    if (pageCount == 0) return w;

    w->ctx_->opening = true;
    errno = 0;
    w->tif_ = OpenFile(temp, "r+", w->ctx_.get());
    if (!w->tif_) {
        w->failed("cannot be reopened by libtiff");
        if (error) *error = w->error();
        return nullptr;
    }
    return w;
}

Writer::~Writer() { close(); }

void Writer::failed(const std::string& what) {
    // Read first, before the string work below can change it. The callers clear errno before their
    // libtiff calls, so an old error is not quoted.
    const int err = errno;
    failed_ = true;
    if (file_) file_->fail(err != 0 ? what + ": " + std::strerror(err) : what);
}

std::string Writer::error() const { return file_ ? file_->error() : std::string(); }

bool Writer::writePage(const void* data) {
    if (!tif_ || failed_ || written_ >= pages_) return false;
    errno = 0;
    // Reopening already stands on the first directory, so only later pages step forward.
    if (written_ > 0 && TIFFReadDirectory(tif_) != 1) {
        failed("page " + std::to_string(written_) + " could not be written");
        return false;
    }
    const tmsize_t n = static_cast<tmsize_t>(uint64_t(width_) * height_ * bytes_);
    // libtiff takes a non-const buffer; it does not change uncompressed data in native byte order.
    if (TIFFWriteEncodedStrip(tif_, 0, const_cast<void*>(data), n) != n || TIFFForceStrileArrayWriting(tif_) != 1) {
        failed("page " + std::to_string(written_) + " could not be written");
        return false;
    }
    // Counted only after both the data and the strip arrays are written, so close notices a page
    // that failed halfway.
    ++written_;
    return true;
}

bool Writer::close() {
    // A second call, such as the destructor's after an explicit close, only repeats the result.
    if (closed_) return !failed_;
    closed_ = true;
    if (tif_) {
        errno = 0;
        const bool flushed = TIFFFlush(tif_) == 1;
        if (!flushed) failed("the file could not be completed");
        // The handle must be closed before commit, so that the file is complete when it gets its
        // name.
        TIFFClose(tif_);
        tif_ = nullptr;
    }
    // Stopping after 3 of 5 pages is a failure too, even when no write went wrong.
    if (!failed_ && written_ != pages_) {
        failed_ = true;
        if (file_) file_->fail(std::to_string(written_) + " of " + std::to_string(pages_) + " pages were written");
    }
    if (!file_) return false;
    if (failed_) {
        file_->discard();
        return false;
    }
    if (!file_->commit()) failed_ = true;
    return !failed_;
}

}  // namespace veltrim::tiff
