// libFuzzer target: the OFF reader on a file made of the fuzzer's bytes.

#include "fuzz/FuzzFile.h"
#include "platform/geometry/readOFF.h"

#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string& path = veltrim::fuzz::FuzzPath(".off");
    if (!veltrim::fuzz::WriteFuzzFile(path, data, size)) return 0;
    Eigen::MatrixXd V;
    Eigen::MatrixXi F;
    std::string message;
    if (veltrim::geometry::readOFF(path, V, F, message)) {
        // What it returns is a mesh: every index a vertex, every coordinate finite.
        if (F.size() > 0 && (F.minCoeff() < 0 || F.maxCoeff() >= V.rows())) std::abort();
        if (V.cols() != 3 || !V.allFinite()) std::abort();
    }
    return 0;
}
