// libFuzzer target: the analysis input file reader (the HDF5 layer's loads and every check) on a
// file made of the fuzzer's bytes, in this process. A crash inside libhdf5 itself stops the run;
// the program survives such files because it reads them in its helper process
// (tools/fuzz/run.sh replays every crashing file through the program).

#include "app/AnalysisInputFile.h"
#include "fuzz/FuzzFile.h"

#include <exception>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = veltrim::fuzz::FuzzPath(".h5");
    if (!veltrim::fuzz::WriteFuzzFile(path, data, size)) return 0;
    try {
        const veltrim::AnalysisInput in = veltrim::ReadAnalysisInput(path);
        veltrim::CheckAnalysisInput(in);
    } catch (const std::exception&) {
    }
    return 0;
}
