#include "app/CommandLine.h"

#include <gtest/gtest.h>

namespace veltrim {
namespace {

TEST(DefaultThreadCount, FollowsHardwareMinusOneWithinOneTo32) {
    struct Case {
        unsigned hw, expected;
    };
    for (const Case& c : {Case{0, 32}, Case{1, 1}, Case{2, 1}, Case{8, 7}, Case{33, 32}, Case{40, 32}, Case{64, 32}})
        EXPECT_EQ(DefaultThreadCount(c.hw), c.expected) << "hardware threads " << c.hw;
}

}  // namespace
}  // namespace veltrim
