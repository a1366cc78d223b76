// veltrim-tetgen: the helper process of tetrahedralize(). Reads one input stream from descriptor
// 3, runs TetGen on it and writes the result stream back (tetgen_pipe.h). TetGen may crash or
// throw and then free memory twice; either ends only this process. Exit status: 0 result sent,
// 3 the result could not be sent, 4 the input was unreadable.

#include "platform/geometry/tetgen_pipe.h"
#include "platform/process/ChildProcess.h"

#include <tetgen.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>
#include <sys/prctl.h>
#include <unistd.h>

using namespace veltrim;

int main() {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);      // no core file when TetGen crashes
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
        // Only neighbours flat to within a thousandth of a degree are merged into one facet (TetGen's
        // default is a tenth): points added on a merged pair of tracked-marker triangles lie off both,
        // and the mesh then loses the input surface.
        b.facet_ang_tol = 179.999;
        ::tetrahedralize(&b, &in, &out);
    } catch (int e) {
        code = e != 0 ? e : -1;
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
