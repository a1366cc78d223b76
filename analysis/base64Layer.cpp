/*
 * Turns a stream of bytes into base64 text while holding back at most two bytes between calls.
 * write() first completes the held triple, then encodes whole triples in chunks and keeps the
 * rest; close() pads what is left and resets the state. The destructor calls close(), so the
 * stream must outlive the object.
 */
#include "analysis/base64Layer.h"

#include <algorithm>
#include <cstddef>

namespace veltrim {

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Regroups 24 bits as four 6-bit indices: the bytes of "Man" (77, 97, 110) give 19, 22, 5, 46,
// that is "TWFu".
inline void EncodeTriple(const unsigned char* in, char* out) {
    out[0] = kAlphabet[in[0] >> 2];
    out[1] = kAlphabet[((in[0] & 0x03) << 4) | (in[1] >> 4)];
    out[2] = kAlphabet[((in[1] & 0x0f) << 2) | (in[2] >> 6)];
    out[3] = kAlphabet[in[2] & 0x3f];
}

}  // namespace

base64Layer::base64Layer(std::ostream& o) : out(o) {}

base64Layer::~base64Layer() { close(); }

void base64Layer::write(const char* data, std::int64_t count) {
    if (count <= 0) return;
    written = true;
    const unsigned char* in = reinterpret_cast<const unsigned char*>(data);
    const unsigned char* end = in + count;

    // Complete the triple left over from the previous call.
    while (pending_count > 0 && pending_count < 3 && in < end) pending[pending_count++] = *in++;
    if (pending_count == 3) {
        char quad[4];
        EncodeTriple(pending, quad);
        out.write(quad, 4);
        pending_count = 0;
    }

    // Whole triples through a small text buffer, so the stream sees few large writes.
    constexpr std::size_t kTriplesPerChunk = 4096;
    char text[kTriplesPerChunk * 4];
    while (end - in >= 3) {
        const std::size_t triples = std::min<std::size_t>(static_cast<std::size_t>(end - in) / 3, kTriplesPerChunk);
        for (std::size_t t = 0; t < triples; ++t) EncodeTriple(in + 3 * t, text + 4 * t);
        out.write(text, static_cast<std::streamsize>(4 * triples));
        in += 3 * triples;
    }

    while (in < end) pending[pending_count++] = *in++;
}

void base64Layer::close() {
    if (!written) return;
    if (pending_count > 0) {
        unsigned char last[3] = {pending[0], pending_count > 1 ? pending[1] : static_cast<unsigned char>(0), 0};
        char quad[4];
        EncodeTriple(last, quad);
        // One byte left gives two characters and "==", two bytes give three and "="; "M" alone
        // becomes "TQ==".
        if (pending_count == 1) quad[2] = '=';
        quad[3] = '=';
        out.write(quad, 4);
    }
    pending_count = 0;
    written = false;
}

}  // namespace veltrim
