// libFuzzer target: the TIFF stack reader (description, first frame, every frame) on a file made
// of the fuzzer's bytes.

#include "app/Logger.h"
#include "fuzz/FuzzFile.h"
#include "image/TiffReader.h"

#include <spdlog/sinks/null_sink.h>

#include <vector>

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    std::vector<spdlog::sink_ptr> sinks{std::make_shared<spdlog::sinks::null_sink_mt>()};
    veltrim::Logger::init(sinks);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = veltrim::fuzz::FuzzPath(".tif");
    if (!veltrim::fuzz::WriteFuzzFile(path, data, size)) return 0;
    int slices = 1, channels = 1, frames = 1;
    if (!veltrim::GetDescription(path, slices, channels, frames)) return 0;
    veltrim::image_t first;
    veltrim::ReadTifFirstFrame(path, slices, channels, first, -1, -1, -1, -1, channels - 1);
    std::vector<bool> mask(static_cast<std::size_t>(channels), false);
    mask[0] = true;
    std::vector<veltrim::image_t> all;
    veltrim::ReadTif(path, slices, mask, frames, all, 0, 0, 7, 7);
    return 0;
}
