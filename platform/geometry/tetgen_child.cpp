// veltrim-tetgen: the helper process of tetrahedralize(). Reads one input stream from descriptor
// 3, runs TetGen on it and writes the result stream back (tetgen_pipe.h). TetGen may crash or
// throw and then free memory twice; either ends only this process. Exit status: 0 result sent,
// 3 the result could not be sent, 4 the input was unreadable, 5 a bad argument. The argument
// --address-space=BYTES limits the process's address space (RLIMIT_AS) before anything is read:
// a mesh that outgrows it ends TetGen with its out-of-memory error (code 1), or a crash.

#include "platform/geometry/tetgen_pipe.h"
#include "platform/process/ChildProcess.h"

#include <tetgen.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>
#include <dlfcn.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>

using namespace veltrim;

int main(int argc, char** argv) {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);      // no core file when TetGen crashes
    const std::string limitArg = "--address-space=";
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        char* end = nullptr;
        const double bytes = a.rfind(limitArg, 0) == 0 ? std::strtod(a.c_str() + limitArg.size(), &end) : -1.0;
        if (!(bytes > 0) || !end || *end != '\0') {
            std::fprintf(stderr, "veltrim-tetgen: bad argument \"%s\"\n", a.c_str());
            ::_exit(5);
        }
        // An address sanitizer preloaded into this process (the window tests of a sanitized build
        // preload its runtime, and the helper inherits it) maps its memory beyond any such limit.
        if (::dlsym(RTLD_DEFAULT, "__asan_init") != nullptr) continue;
        rlimit lim{};
        if (::getrlimit(RLIMIT_AS, &lim) == 0) {
            const rlim_t want = bytes >= 1.8e19 ? RLIM_INFINITY : static_cast<rlim_t>(bytes);
            if (lim.rlim_max == RLIM_INFINITY || want < lim.rlim_max) lim.rlim_cur = want;
            ::setrlimit(RLIMIT_AS, &lim);
        }
    }
    std::setvbuf(stdout, nullptr, _IOLBF, 0);  // TetGen's lines reach the terminal even if it crashes
    const int fd = process::kChildFd;

    geometry::detail::TetgenInput input;
    std::string message;
    if (!geometry::detail::read_tetgen_input(fd, input, message)) {
        std::fprintf(stderr, "veltrim-tetgen: %s\n", message.c_str());
        ::_exit(4);
    }

    // tetgenio frees its lists with delete[].
    tetgenio in;
    in.firstnumber = 0;
    in.numberofpoints = static_cast<int>(input.points.size() / 3);
    in.pointlist = new REAL[input.points.size()];
    std::copy(input.points.begin(), input.points.end(), in.pointlist);
    in.numberoffacets = static_cast<int>(input.facets.size() / 3);
    in.facetlist = new tetgenio::facet[static_cast<std::size_t>(in.numberoffacets)];
    for (int f = 0; f < in.numberoffacets; ++f) {
        tetgenio::facet& facet = in.facetlist[f];
        tetgenio::init(&facet);
        facet.numberofpolygons = 1;
        facet.polygonlist = new tetgenio::polygon[1];
        tetgenio::init(&facet.polygonlist[0]);
        facet.polygonlist[0].numberofvertices = 3;
        facet.polygonlist[0].vertexlist = new int[3];
        for (int k = 0; k < 3; ++k)
            facet.polygonlist[0].vertexlist[k] = input.facets[3 * static_cast<std::size_t>(f) + k];
    }
    if (!input.holes.empty()) {
        in.numberofholes = static_cast<int>(input.holes.size() / 3);
        in.holelist = new REAL[input.holes.size()];
        std::copy(input.holes.begin(), input.holes.end(), in.holelist);
    }
    std::vector<char> switches(input.switches.begin(), input.switches.end());  // TetGen wants a writable string
    switches.push_back('\0');

    tetgenio out;
    std::int64_t code = 0;
    try {
        tetgenbehavior b;
        if (!b.parse_commandline(switches.data())) throw 1;
        // TetGen merges neighbouring facets that are flat within facet_ang_tol into one and
        // triangulates it anew: the new triangles, and the points added on them, lie off the input
        // triangles of a nearly (never quite) flat sheet. With the input surface kept (Y) nothing is
        // merged, so the surface triangles are exactly the input ones; otherwise only pairs flat
        // within a thousandth of a degree (TetGen's default is a tenth).
        b.facet_ang_tol = b.nobisect ? 180.0 : 179.999;
        ::tetrahedralize(&b, &in, &out);
    } catch (int e) {
        code = e != 0 ? e : -1;
    } catch (const std::bad_alloc&) {
        code = 1;  // out of memory, as TetGen itself reports it
    } catch (...) {
        code = -1;
    }
    std::fflush(stdout);
    const bool sent = geometry::detail::write_tetgen_result(fd, code, out.pointlist, out.numberofpoints,
                                                            out.tetrahedronlist, out.numberoftetrahedra,
                                                            out.numberofcorners, out.trifacelist, out.numberoftrifaces);
    // Leave without TetGen's destructors: after an error its lists may be freed twice.
    ::_exit(sent ? 0 : 3);
}
