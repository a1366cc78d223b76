// libFuzzer target: the TIFF stack reader on a file made of the fuzzer's bytes. Each input is read
// once, by one function chosen by the input's size: its description (GetDescription), frame 0 of
// the last channel (ReadTifFirstFrame) or every frame of channel 0 cropped to 8 x 8 (ReadTif), with
// slices, channels and frames taken from the input's last byte.

#include "app/Logger.h"
#include "fuzz/FuzzFile.h"
#include "image/TiffReader.h"

#include <spdlog/sinks/null_sink.h>
#include <tbb/global_control.h>

#include <memory>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::null_sink_mt>()};
    veltrim::Logger::init(sinks);
    // Every damaged file logs errors: through the asynchronous logger each record wakes its worker
    // thread, which costs more than the read. The records are formatted only when logged, so the
    // layer's logging is left out here (the unit tests check it).
    veltrim::logger().set_level(spdlog::level::off);
    // One thread: the reader decodes on the calling thread, no worker pool starts (or is searched
    // for races) per input.
    static const tbb::global_control oneThread(tbb::global_control::max_allowed_parallelism, 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = veltrim::fuzz::FuzzPath(".tif");
    if (!veltrim::fuzz::WriteFuzzFile(path, data, size)) return 0;
    // The stack layout a user may type in stage 1, whatever the file says: from the last byte.
    const unsigned b = size > 0 ? data[size - 1] : 0;
    const int slices = 1 + static_cast<int>(b % 12), channels = 1 + static_cast<int>(b / 12 % 3),
              frames = 1 + static_cast<int>(b / 36 % 3);
    switch (size % 3) {
        case 0: {
            int s = 1, c = 1, f = 1;
            veltrim::GetDescription(path, s, c, f);
            break;
        }
        case 1: {
            veltrim::image_t first;
            veltrim::ReadTifFirstFrame(path, slices, channels, first, -1, -1, -1, -1, channels - 1);
            break;
        }
        default: {
            std::vector<bool> mask(static_cast<std::size_t>(channels), false);
            mask[0] = true;
            std::vector<veltrim::image_t> all;
            veltrim::ReadTif(path, slices, mask, frames, all, 0, 0, 7, 7);
            break;
        }
    }
    return 0;
}
