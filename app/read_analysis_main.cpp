// veltrim-read-analysis FILE: reads an analysis input file and writes what it holds, or why it
// could not be read, to descriptor 3 (AnalysisInputFile.h). Exit status 0 values sent, 1 a reason
// sent, 2 wrong arguments, 3 the answer could not be sent.

#include "app/AnalysisInputFile.h"
#include "platform/process/ChildProcess.h"

#include <sys/prctl.h>

#include <cstdio>
#include <exception>
#include <new>

int main(int argc, char** argv) {
    ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);  // no core file when libhdf5 crashes on a damaged file
    if (argc != 2) {
        std::fprintf(stderr, "usage: veltrim-read-analysis FILE (answers on descriptor 3)\n");
        return 2;
    }
    const int fd = veltrim::process::kChildFd;
    std::string reason;
    try {
        const veltrim::AnalysisInput in = veltrim::ReadAnalysisInput(argv[1]);
        return veltrim::WriteAnalysisInputStream(fd, in) ? 0 : 3;
    } catch (const std::bad_alloc&) {
        reason = "not enough memory to read the file";
    } catch (const std::exception& e) {
        reason = e.what();
    }
    return veltrim::WriteAnalysisErrorStream(fd, reason) ? 1 : 3;
}
