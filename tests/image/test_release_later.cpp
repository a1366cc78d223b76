// Frames handed to the release thread: the caller is left with nothing, the memory goes back to
// the system, and hand-overs from many threads at once lose nothing (the sanitized run counts
// every byte at exit).
#include "image/ReleaseLater.h"

#include <gtest/gtest.h>
#include <malloc.h>

#include <thread>
#include <vector>

namespace veltrim {
namespace {

// Bytes the allocator holds in its own mappings (every slice of 256 x 256 doubles is one).
size_t MappedBytes() { return mallinfo2().hblkhd; }

TEST(ReleaseLater, TheCallerKeepsNothingAndTheSlicesAreFreedSoon) {
    WaitForReleases();
    const size_t before = MappedBytes();
    std::vector<image_t> frames(3, image_t(40, Eigen::MatrixXd::Constant(256, 256, 0.5)));
#ifdef VELTRIM_SANITIZED
    const bool counted = false;  // the sanitizer's allocator keeps no such count
#else
    const bool counted = true;
    ASSERT_GE(MappedBytes() - before, 120u * 256 * 256 * sizeof(double));
#endif
    ReleaseLater(std::move(frames));
    EXPECT_TRUE(frames.empty());
    image_t one(5, Eigen::MatrixXd::Ones(256, 256));
    ReleaseLater(std::move(one));
    EXPECT_TRUE(one.empty());
    WaitForReleases();
    if (counted) {
        EXPECT_LE(MappedBytes(), before) << "the slices went back to the system";
    }
    ReleaseLater(std::vector<image_t>{});  // nothing to hand over
    WaitForReleases();
}

TEST(ReleaseLater, HandOversFromManyThreadsAreEachFreedOnce) {
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int k = 0; k < 20; ++k) {
                image_t frame(3, Eigen::MatrixXd::Constant(64 + t, 32 + k, t + k));
                ReleaseLater(std::move(frame));
                EXPECT_TRUE(frame.empty());
                if (k % 7 == 0) WaitForReleases();
            }
        });
    for (std::thread& t : threads) t.join();
    WaitForReleases();
}

}  // namespace
}  // namespace veltrim
