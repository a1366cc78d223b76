#include "platform/geometry/writeOBJ.h"

#include <charconv>
#include <cstdio>
#include <string>

namespace veltrim::geometry {

namespace {

void append(std::string& out, double x) {
    char buf[32];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
}

void append(std::string& out, long long x) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, x);
    out.append(buf, r.ptr);
}

}  // namespace

bool writeOBJ(const std::string& path, const Eigen::Ref<const Eigen::MatrixXd>& V,
              const Eigen::Ref<const Eigen::MatrixXi>& F) {
    if (V.cols() != 3 || (F.rows() > 0 && F.cols() != 3))
        return false;
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (Eigen::Index k = 0; k < 3; ++k)
            if (F(f, k) < 0 || F(f, k) >= V.rows())
                return false;

    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (!file)
        return false;
    bool ok = true;
    std::string chunk;
    auto flush = [&] {
        if (ok && !chunk.empty() && std::fwrite(chunk.data(), 1, chunk.size(), file) != chunk.size())
            ok = false;
        chunk.clear();
    };
    constexpr std::size_t kChunk = 1 << 16;
    for (Eigen::Index i = 0; i < V.rows() && ok; ++i) {
        chunk += "v ";
        append(chunk, V(i, 0));
        chunk += ' ';
        append(chunk, V(i, 1));
        chunk += ' ';
        append(chunk, V(i, 2));
        chunk += '\n';
        if (chunk.size() >= kChunk)
            flush();
    }
    for (Eigen::Index f = 0; f < F.rows() && ok; ++f) {
        chunk += "f ";
        append(chunk, F(f, 0) + 1LL);
        chunk += ' ';
        append(chunk, F(f, 1) + 1LL);
        chunk += ' ';
        append(chunk, F(f, 2) + 1LL);
        chunk += '\n';
        if (chunk.size() >= kChunk)
            flush();
    }
    flush();
    if (std::fflush(file) != 0 || std::ferror(file))
        ok = false;
    if (std::fclose(file) != 0)
        ok = false;
    return ok;
}

}  // namespace veltrim::geometry
