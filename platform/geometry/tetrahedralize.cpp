#include "platform/geometry/tetrahedralize.h"

#include "platform/geometry/tetgen_pipe.h"

#include <fmt/format.h>
#include <tetgen.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace veltrim::geometry {

namespace {

std::mutex forkMutex;

constexpr std::size_t kMaxSwitches = 512;

bool switches_ok(const std::string& s) {
    if (s.size() > kMaxSwitches)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '/' ||
              c == '+' || c == '-'))
            return false;
    return true;
}

std::string check_input(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                        const Eigen::Ref<const Eigen::MatrixXd>& H, const std::string& switches) {
    if (V.cols() != 3)
        return fmt::format("V has {} columns, expected 3", V.cols());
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
    if (!switches_ok(switches))
        return fmt::format("switch string \"{}\" is longer than {} characters or holds characters other than letters, "
                           "digits and . / + -",
                           switches.substr(0, 80), kMaxSwitches);
    return {};
}

// TetGen's error codes (its terminatetetgen()).
std::string tetgen_error_text(std::int64_t code) {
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

// In the child: mesh, send, leave. Only TetGen and write(2) from here on (see the header).
[[noreturn]] void run_child(int readEnd, int writeEnd, char* switches, tetgenio* in) {
    ::close(readEnd);
    // A crash ends the child at once: no handler the program may have installed, no core file.
    for (const int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGPIPE})
        std::signal(sig, SIG_DFL);
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // TetGen's lines reach the terminal even if it crashes
    tetgenio out;
    std::int64_t code = 0;
    try {
        ::tetrahedralize(switches, in, &out);
    } catch (int e) {
        code = e != 0 ? e : -1;
    } catch (...) {
        code = -1;
    }
    std::fflush(stdout);
    const bool sent = detail::write_tetgen_result(writeEnd, code, out.pointlist, out.numberofpoints, out.tetrahedronlist,
                                                  out.numberoftetrahedra, out.numberofcorners, out.trifacelist,
                                                  out.numberoftrifaces);
    ::_exit(sent ? 0 : 3);
}

}  // namespace

int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const Eigen::Ref<const Eigen::MatrixXd>& H, const std::string& switches, Eigen::MatrixXd& TV,
                   Eigen::MatrixXi& TT, Eigen::MatrixXi& TF, std::string& message) {
    TV.resize(0, 3);
    TT.resize(0, 4);
    TF.resize(0, 3);
    if (std::string bad = check_input(V, F, H, switches); !bad.empty()) {
        message = "tetrahedralize: " + bad;
        return TetrahedralizeInvalidInput;
    }

    // The whole input is built here, before the fork, so the child allocates nothing for it.
    tetgenio in;
    in.firstnumber = 0;
    in.numberofpoints = static_cast<int>(V.rows());
    in.pointlist = new REAL[static_cast<std::size_t>(V.rows()) * 3];
    for (Eigen::Index i = 0; i < V.rows(); ++i)
        for (int c = 0; c < 3; ++c)
            in.pointlist[3 * i + c] = V(i, c);
    in.numberoffacets = static_cast<int>(F.rows());
    in.facetlist = new tetgenio::facet[static_cast<std::size_t>(F.rows())];
    for (Eigen::Index f = 0; f < F.rows(); ++f) {
        tetgenio::facet& facet = in.facetlist[f];
        tetgenio::init(&facet);
        facet.numberofpolygons = 1;
        facet.polygonlist = new tetgenio::polygon[1];
        tetgenio::init(&facet.polygonlist[0]);
        facet.polygonlist[0].numberofvertices = 3;
        facet.polygonlist[0].vertexlist = new int[3];
        for (int k = 0; k < 3; ++k)
            facet.polygonlist[0].vertexlist[k] = F(f, k);
    }
    if (H.rows() > 0) {
        in.numberofholes = static_cast<int>(H.rows());
        in.holelist = new REAL[static_cast<std::size_t>(H.rows()) * 3];
        for (Eigen::Index i = 0; i < H.rows(); ++i)
            for (int c = 0; c < 3; ++c)
                in.holelist[3 * i + c] = H(i, c);
    }
    std::vector<char> sw(switches.begin(), switches.end());  // TetGen wants a writable string
    sw.push_back('\0');

    int fds[2] = {-1, -1};
    pid_t pid = -1;
    int forkErrno = 0;
    {
        std::lock_guard<std::mutex> lock(forkMutex);
        if (::pipe2(fds, O_CLOEXEC) != 0) {
            message = fmt::format("tetrahedralize: cannot open a pipe: {}", std::strerror(errno));
            return TetrahedralizeSystemError;
        }
        flockfile(stdout);
        flockfile(stderr);
        std::fflush(stdout);
        std::fflush(stderr);
        pid = ::fork();
        if (pid == 0)
            run_child(fds[0], fds[1], sw.data(), &in);
        forkErrno = errno;
        funlockfile(stderr);
        funlockfile(stdout);
        ::close(fds[1]);
    }
    if (pid < 0) {
        ::close(fds[0]);
        message = fmt::format("tetrahedralize: cannot start the TetGen process: {}", std::strerror(forkErrno));
        return TetrahedralizeSystemError;
    }

    std::int64_t code = 0;
    std::string streamError;
    Eigen::MatrixXd tv;
    Eigen::MatrixXi tt, tf;
    const bool complete = detail::read_tetgen_result(fds[0], code, tv, tt, tf, streamError);
    ::close(fds[0]);  // a child still writing now gets EPIPE and leaves

    int status = 0;
    pid_t waited;
    do
        waited = ::waitpid(pid, &status, 0);
    while (waited < 0 && errno == EINTR);
    if (waited < 0) {
        message = fmt::format("tetrahedralize: cannot wait for the TetGen process: {}", std::strerror(errno));
        return TetrahedralizeSystemError;
    }
    if (WIFSIGNALED(status)) {
        const int sig = WTERMSIG(status);
        const char* name = sigdescr_np(sig);
        message = fmt::format("tetrahedralize: TetGen crashed (signal {}: {})", sig, name ? name : "unknown");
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
    if (code != 0) {
        message = fmt::format("tetrahedralize: TetGen failed: {} (code {})", tetgen_error_text(code), code);
        return TetrahedralizeTetGenError;
    }
    if (tt.rows() == 0) {
        message = fmt::format("tetrahedralize: TetGen made no tetrahedron ({} points)", tv.rows());
        return TetrahedralizeNoTetrahedra;
    }
    message = fmt::format("tetrahedralize: {} vertices, {} tetrahedra, {} faces", tv.rows(), tt.rows(), tf.rows());
    TV = std::move(tv);
    TT = std::move(tt);
    TF = std::move(tf);
    return TetrahedralizeSuccess;
}

int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const std::string& switches, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF,
                   std::string& message) {
    return tetrahedralize(V, F, Eigen::MatrixXd(0, 3), switches, TV, TT, TF, message);
}

int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const std::string& switches, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF) {
    std::string message;
    return tetrahedralize(V, F, switches, TV, TT, TF, message);
}

}  // namespace veltrim::geometry
