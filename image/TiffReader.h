#pragma once
// Multi-page TIFF stacks <-> volumes. Page p of a stack of C channels and L slices per frame is
// channel p mod C, slice (p / C) mod L, frame p / (C * L). A read slice is a rows (page height) by
// columns (page width) matrix, element (r, c) = the page's sample at row r, column c: unsigned
// integers scaled to [0, 1] (8, 16 and 32 bits divided by 255, 65535, 4294967295), 32-bit floats
// divided by the largest value of the float pages one call reads (when positive; NaN and
// infinities read as 0); signed integer pages are refused. In image coordinates r is x and c is y.

#include "image/image_t.h"

#include <string>
#include <vector>

namespace veltrim {

// Sends the TIFF layer's messages (and libtiff's) to logger(). The functions below do it themselves
// on their first call; a program that uses the layer directly calls it first.
void RouteTiffMessagesToLogger();

// Slices, channels and frames from the first page's description ("slices=", "channels=", "frames=";
// a missing key gives 1). False when the file does not open or a value lies outside slices and
// frames 1..999, channels 1..9; keys parsed before the bad one keep their new values.
bool GetDescription(const std::string& path, int& layerPerImg, int& numChannel, int& frames);

// Reads `frames` frames of the channels selected in channelMask (one entry per channel of the
// stack) into out (resized to `frames`), each slice cropped to rows r0..r1 and columns c0..c1
// (inclusive; any negative bound: whole slices). A file that ends early gives a last frame with fewer
// slices; callers that need whole frames check the slice count.
bool ReadTif(const std::string& path, int layerPerImg, const std::vector<bool>& channelMask, int frames,
             std::vector<image_t>& out, int r0, int c0, int r1, int c1);

// Frame 0 of one channel (0 <= channel < numChannel) into out; out changes only on success.
bool ReadTifFirstFrame(const std::string& path, int layerPerImg, int numChannel, image_t& out, int r0, int c0,
                       int r1, int c1, int channel);

// Number of pages of the file; -1 when it cannot be opened as a TIFF file.
long long CountTifPages(const std::string& path);

// Writes slices start..end (inclusive) of img as 8-bit pages of slice 0's size: byte = 255 v clamped
// to [0, 255], truncated. end < start writes a file without pages. The stack appears under path
// only whole; a failed write leaves nothing under path, returns false and logs the file and the
// system's reason.
bool WriteTif(const std::string& path, const image_t& img, int start, int end);

}  // namespace veltrim
