#pragma once
// Streaming base64 encoder (RFC 4648 alphabet, "=" padding): bytes handed to write() go out as
// four characters for every three, straight into the stream, so no text copy of the data is built.
// close() finishes one run with its padding; the same object may then encode the next run.

#include <cstdint>
#include <ostream>

namespace veltrim {

class base64Layer {
public:
    explicit base64Layer(std::ostream& out);
    ~base64Layer();
    base64Layer(const base64Layer&) = delete;
    base64Layer& operator=(const base64Layer&) = delete;

    // Encodes count bytes from data; a count of 0 or below does nothing.
    void write(const char* data, std::int64_t count);
    // Writes the 1 or 2 bytes still pending with their padding. Does nothing unless a byte was
    // written since the last close.
    void close();

    std::ostream& out;
    unsigned char pending[3] = {0, 0, 0};
    std::uint8_t pending_count = 0;
    bool written = false;
};

}  // namespace veltrim
