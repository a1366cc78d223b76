#pragma once
// Lowers this process's address-space limit to what it maps now plus some headroom, for tests of
// allocations that fail; the old limit comes back when the object goes.

#include <sys/resource.h>

#include <fstream>
#include <string>

// Out-of-memory tests do not run in sanitized builds: AddressSanitizer's allocator ends the
// process instead of failing an allocation, and its shadow memory (terabytes of address space)
// leaves no room for a lowered address-space limit. Put at the top of such a test.
#ifdef VELTRIM_SANITIZED
#define VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS()                                                 \
    GTEST_SKIP() << "out-of-memory test, not run under sanitizers: their allocator ends the process "    \
                    "instead of failing, and their shadow memory defeats the address-space limit"
#else
#define VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS() static_cast<void>(0)
#endif

namespace veltrim::test {

class AddressSpaceLimit {
public:
    explicit AddressSpaceLimit(double headroomBytes) {
        if (getrlimit(RLIMIT_AS, &old_) != 0) return;
        const double now = MappedBytes();
        if (now <= 0.0) return;
        rlimit lower = old_;
        lower.rlim_cur = static_cast<rlim_t>(now + headroomBytes);
        if (old_.rlim_max != RLIM_INFINITY && lower.rlim_cur > old_.rlim_max) return;  // already limited
        active_ = setrlimit(RLIMIT_AS, &lower) == 0;
    }
    ~AddressSpaceLimit() { release(); }
    AddressSpaceLimit(const AddressSpaceLimit&) = delete;
    AddressSpaceLimit& operator=(const AddressSpaceLimit&) = delete;

    // Whether the limit is in force (tests skip when it could not be set).
    bool active() const { return active_; }
    void release() {
        if (active_) setrlimit(RLIMIT_AS, &old_);
        active_ = false;
    }

    // VmSize of /proc/self/status, bytes; -1 when unknown.
    static double MappedBytes() {
        std::ifstream in("/proc/self/status");
        for (std::string line; std::getline(in, line);)
            if (line.rfind("VmSize:", 0) == 0) return std::stod(line.substr(7)) * 1024.0;
        return -1.0;
    }

private:
    rlimit old_{};
    bool active_ = false;
};

}  // namespace veltrim::test
