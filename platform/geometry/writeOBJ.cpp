/*
 * Validates a triangle mesh and writes it as OBJ text to a file that appears only on commit. The
 * text collects in a buffer handed over in blocks of roughly 64 KiB, and the ok flag carries a
 * failure past both loops to the error report.
 */
#include "platform/geometry/writeOBJ.h"

#include "platform/file/AtomicFile.h"

#include <charconv>
#include <string>

namespace veltrim::geometry {

namespace {

// to_chars ignores the locale, so the decimal separator stays a point. It writes no terminator,
// hence the append up to r.ptr; the longest double takes 24 characters.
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
              const Eigen::Ref<const Eigen::MatrixXi>& F, std::string* error) {
    if (error)
        error->clear();
    if (V.cols() != 3 || (F.rows() > 0 && F.cols() != 3)) {
        if (error)
            *error = "cannot write \"" + path + "\": the mesh is not #V x 3 points and #F x 3 triangles";
        return false;
    }
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (Eigen::Index k = 0; k < 3; ++k)
            if (F(f, k) < 0 || F(f, k) >= V.rows()) {
                if (error)
                    *error = "cannot write \"" + path + "\": a triangle refers to a point outside the mesh";
                return false;
            }

    file::AtomicFile file(path);
    bool ok = file.ok();
    std::string chunk;
    // After a failure the text is discarded unwritten.
    auto flush = [&] {
        if (ok && !chunk.empty())
            ok = file.write(chunk.data(), chunk.size());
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
        // 1LL widens the index before the addition, so 2147483647 becomes 2147483648 instead of
        // overflowing, and it selects the integer overload of append.
        append(chunk, F(f, 0) + 1LL);
        chunk += ' ';
        append(chunk, F(f, 1) + 1LL);
        chunk += ' ';
        append(chunk, F(f, 2) + 1LL);
        chunk += '\n';
        if (chunk.size() >= kChunk)
            flush();
    }
    // The last block is usually below the threshold and must go out before commit().
    flush();
    if (ok && file.commit())
        return true;
    if (error)
        *error = file.error();
    return false;
}

}  // namespace veltrim::geometry
