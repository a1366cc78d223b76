// Every test program starts in its own folder of the build tree, wherever it is started from, so
// the files a test writes under relative names never land in the source tree.

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

struct EnterWorkDir {
    EnterWorkDir() {
        if (chdir(VELTRIM_TEST_WORKDIR) != 0) {
            std::fprintf(stderr, "cannot enter the test folder %s: %s\n", VELTRIM_TEST_WORKDIR, std::strerror(errno));
            std::exit(2);
        }
    }
} enterWorkDir;

}  // namespace
