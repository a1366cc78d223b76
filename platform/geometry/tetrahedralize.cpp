/*
 * Checks a surface mesh, has a helper process fill it with tetrahedra, and turns each outcome into
 * a status and a message. The full overload does the work: it empties the outputs, validates the
 * input, starts the child, sends the input, waits under the time limit, reads the answer into
 * local matrices and collects the exit status before judging the result. The two shorter overloads
 * only fill in defaults and forward to it. TV, TT and TF receive data on the success path alone,
 * so a failed run leaves them empty.
 */
#include "platform/geometry/tetrahedralize.h"

#include "platform/geometry/tetgen_pipe.h"
#include "platform/process/ChildProcess.h"

#include <fmt/format.h>

#include <climits>
#include <cstdint>
#include <sys/wait.h>
#include <vector>

namespace veltrim::geometry {

namespace {

constexpr std::size_t kMaxSwitches = 512;

// Compares against explicit ranges, so the result does not depend on the locale. Blanks, quotes
// and NUL bytes are refused; an empty string passes.
bool switches_ok(const std::string& s) {
    if (s.size() > kMaxSwitches)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
              c == '+' || c == '-'))
            return false;
    return true;
}

// Returns the reason of the first failed check, or an empty string when all pass. The shape of V
// is settled first because the index test on F relies on V.rows(). An F or H without rows is
// accepted whatever its column count, so a default-constructed 0 x 0 matrix is fine.
std::string check_input(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                        const Eigen::Ref<const Eigen::MatrixXd>& H, const std::string& switches) {
    if (V.cols() != 3)
        return fmt::format("V has {} columns, expected 3", V.cols());
    // INT_MAX / 3 is 715827882 rows, the largest count whose 3 coordinates per row still number
    // within an int (2147483646).
    if (V.rows() > INT_MAX / 3)
        return fmt::format("V has too many rows ({})", V.rows());
    if (!V.allFinite())
        return "V holds a coordinate that is not finite";
    if (F.rows() > INT_MAX || H.rows() > INT_MAX / 3)
        return "F or H has too many rows";
    if (F.rows() > 0 && F.cols() != 3)
        return fmt::format("F has {} columns, expected 3", F.cols());
    for (Eigen::Index f = 0; f < F.rows(); ++f)
        for (Eigen::Index k = 0; k < 3; ++k)
            if (F(f, k) < 0 || F(f, k) >= V.rows())
                return fmt::format("F({}, {}) = {} is not a vertex (V has {} rows)", f, k, F(f, k), V.rows());
    if (H.rows() > 0 && H.cols() != 3)
        return fmt::format("H has {} columns, expected 3", H.cols());
    if (!H.allFinite())
        return "H holds a coordinate that is not finite";
    // The message quotes at most 80 characters, so an overlong switch string does not swell it.
    if (!switches_ok(switches))
        return fmt::format("switch string \"{}\" is longer than {} characters or holds characters other than letters, "
                           "digits and . / + -",
                           switches.substr(0, 80), kMaxSwitches);
    return {};
}

// TetGen's error codes (its terminatetetgen()).
std::string tetgen_error_text(std::int64_t code) {
    // Codes without a case here fall to the default; the caller prints the number beside the text,
    // so they can still be told apart.
    switch (code) {
        case 1: return "out of memory";
        case 2: return "internal error";
        case 3: return "a self-intersection was detected in the input";
        case 4: return "a very small input feature size was detected";
        case 5: return "two very close input facets were detected";
        case 10: return "an input error was detected";
        default: return "unknown error";
    }
}

}  // namespace

int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const Eigen::Ref<const Eigen::MatrixXd>& H, const std::string& switches, Eigen::MatrixXd& TV,
                   Eigen::MatrixXi& TT, Eigen::MatrixXi& TF, std::string& message,
                   const TetrahedralizeLimits& limits) {
    TV.resize(0, 3);
    TT.resize(0, 4);
    TF.resize(0, 3);
    if (std::string bad = check_input(V, F, H, switches); !bad.empty()) {
        message = "tetrahedralize: " + bad;
        return TetrahedralizeInvalidInput;
    }

    process::ChildProcess child;
    std::string startError;
    std::vector<std::string> args;
    const bool memoryLimit = limits.memoryBytes > 0;
    // The format prints the double as a whole number without an exponent: 2 GiB becomes
    // --address-space=2147483648.
    if (memoryLimit) args.push_back(fmt::format("--address-space={:.0f}", limits.memoryBytes));
    if (!child.start(process::HelperPath("veltrim-tetgen", VELTRIM_TETGEN_HELPER), args, startError)) {
        message = "tetrahedralize: cannot start the TetGen process: " + startError;
        return TetrahedralizeSystemError;
    }
    // The helper reads the whole input before it writes anything, so sending first cannot block
    // both sides. A helper that has already died makes the send fail; its status tells why.
    const bool sent = detail::write_tetgen_input(child.fd(), V, F, H, switches);
    // The helper reads its input up to the end of the stream, so that end has to be signalled
    // before waiting for an answer.
    child.finishSending();

    // The helper writes nothing until TetGen is done: a helper that has not answered in time is killed.
    if (sent && limits.seconds > 0 && !child.waitReadable(limits.seconds)) {
        // The kill comes before the wait, which would otherwise last as long as the meshing. The
        // exit status is ignored because the outcome is already decided: timed out.
        child.kill();
        child.closeSocket();
        int ignored = 0;
        std::string waitError;
        child.wait(ignored, waitError);
        message = fmt::format("tetrahedralize: TetGen did not finish within {:.0f} s and was stopped; the mesh is too "
                              "large for this machine's time (raise max_tet_vol)",
                              limits.seconds);
        return TetrahedralizeTimedOut;
    }
    std::int64_t code = 0;
    std::string streamError;
    // The mesh is read into locals, so the caller's matrices stay empty through each of the error
    // returns below.
    Eigen::MatrixXd tv;
    Eigen::MatrixXi tt, tf;
    const bool complete = sent && detail::read_tetgen_result(child.fd(), code, tv, tt, tf, streamError);
    if (!sent)
        streamError = "the TetGen process did not take its input";
    child.closeSocket();  // a helper still writing now gets EPIPE and leaves

    // The exit status is judged before the stream: a helper that dies also leaves a short stream,
    // and the signal explains more than the missing bytes do.
    int status = 0;
    std::string waitError;
    if (!child.wait(status, waitError)) {
        message = "tetrahedralize: " + waitError;
        return TetrahedralizeSystemError;
    }
    // Dividing by 2^30 turns 3221225472 bytes into "3.00 GiB".
    const std::string limitText = memoryLimit ? fmt::format("{:.2f} GiB", limits.memoryBytes / double(1 << 30)) : "";
    if (WIFSIGNALED(status)) {
        message = "tetrahedralize: TetGen " + process::DescribeStatus(status);
        if (memoryLimit)
            message += fmt::format(" (it may use {} of memory; a mesh that outgrows it ends so: raise max_tet_vol)",
                                   limitText);
        return TetrahedralizeCrashed;
    }
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        message = fmt::format("tetrahedralize: the TetGen process ended with status {}{}", WEXITSTATUS(status),
                              complete ? "" : " (" + streamError + ")");
        return TetrahedralizeSystemError;
    }
    if (!complete) {
        message = "tetrahedralize: " + streamError;
        return TetrahedralizeSystemError;
    }
    // Code 1 is handled here only to name the limit in the message; without a limit the next
    // branch returns the same status with the general text.
    if (code == 1 && memoryLimit) {
        message = fmt::format("tetrahedralize: TetGen ran out of the {} of memory it may use (code 1); the mesh is too "
                              "large for the memory available (raise max_tet_vol)",
                              limitText);
        return TetrahedralizeOutOfMemory;
    }
    if (code != 0) {
        message = fmt::format("tetrahedralize: TetGen failed: {} (code {})", tetgen_error_text(code), code);
        return code == 1 ? TetrahedralizeOutOfMemory : TetrahedralizeTetGenError;
    }
    if (tt.rows() == 0) {
        message = fmt::format("tetrahedralize: TetGen made no tetrahedron ({} points)", tv.rows());
        return TetrahedralizeNoTetrahedra;
    }
    // The message is built before the moves, since the moved-from matrices no longer report the
    // mesh size.
    message = fmt::format("tetrahedralize: {} vertices, {} tetrahedra, {} faces", tv.rows(), tt.rows(), tf.rows());
    TV = std::move(tv);
    TT = std::move(tt);
    TF = std::move(tf);
    return TetrahedralizeSuccess;
}

int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const std::string& switches, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF,
                   std::string& message, const TetrahedralizeLimits& limits) {
    // The 0 x 3 temporary lives until the call returns and passes the hole checks as "no holes".
    return tetrahedralize(V, F, Eigen::MatrixXd(0, 3), switches, TV, TT, TF, message, limits);
}

int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const std::string& switches, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF) {
    // The text is dropped, so the returned status is all the caller learns about a failure. No
    // limits are set on this path.
    std::string message;
    return tetrahedralize(V, F, switches, TV, TT, TF, message);
}

}  // namespace veltrim::geometry
