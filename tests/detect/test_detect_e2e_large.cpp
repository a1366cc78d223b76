// End to end at default settings on large slices: 1024 x 1024 and 2048 x 2048, one frame, 20 slices
// (the fewest with which the membrane test at the 0.85 quantile still holds: the bright layer is 6
// slices thick), radius 3.2 and 3.6 at 2 % noise. These slices get the large-slice grid gap at the
// first entry of stage 3 (rows / 100 = 10.24 found 1880 of the 4599 markers of r32_n02_1024, 5.12
// missed 6 of the 18669 of r32_n02_2048 and split 4); every marker must be found exactly once and no
// false one (the checks of test_detect_e2e_stacks).
#include "tests/detect/DetectEndToEnd.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <sys/wait.h>

namespace veltrim {
namespace {

struct LargeStack {
    const char* name;
    int size;
    double radius, spacing, noise;
    int seed;
};

void PrintTo(const LargeStack& s, std::ostream* os) { *os << s.name; }

class DetectLargeSlices : public ::testing::TestWithParam<LargeStack> {};

TEST_P(DetectLargeSlices, EveryMarkerOnceAtDefaultSettings) {
    const LargeStack& st = GetParam();
    const std::string tif = std::string(st.name) + ".tif", csv = std::string(st.name) + "_markers.csv";
    char args[256];
    std::snprintf(args, sizeof args,
                  " --size %d --slices 20 --frames 1 --spacing %g --radius %g --noise %g --seed %d -o %s > %s.out 2>&1",
                  st.size, st.spacing, st.radius, st.noise, st.seed, tif.c_str(), st.name);
    const int status = std::system((std::string(VELTRIM_MAKE_SAMPLE) + args).c_str());
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    test::DetectAndCompare(st.name, tif, csv, 0, st.spacing, 2.5, 0.07);
    std::remove(tif.c_str());  // hundreds of megabytes in the build tree
}

INSTANTIATE_TEST_SUITE_P(Stacks, DetectLargeSlices,
                         ::testing::Values(LargeStack{"r32_n02_1024", 1024, 3.2, 16.0, 0.02, 5},
                                           LargeStack{"r36_n02_1024", 1024, 3.6, 18.0, 0.02, 7},
                                           LargeStack{"r32_n02_2048", 2048, 3.2, 16.0, 0.02, 17}),
                         [](const ::testing::TestParamInfo<LargeStack>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace veltrim
