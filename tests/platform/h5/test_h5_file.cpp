#include "platform/h5/H5File.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace veltrim::h5 {
namespace {

TEST(H5File, RoundTripsScalarsAndMatrices) {
    Eigen::MatrixXd D(2, 3);
    D << 1.5, 2, 3, 4, 5, 6.25;
    Eigen::MatrixXi I(3, 2);
    I << 1, 2, 3, 4, 5, -6;
    {
        File f("round.h5", File::Overwrite);
        dump(f, "d", 0.1);
        dump(f, "i", -7);
        dump(f, "t", true);
        dump(f, "f", false);
        dump(f, "D", D);
        dump(f, "I", I);
        dump(f, "I", I);  // replacing a dataset works
        dump(f, "empty", Eigen::MatrixXd(0, 3).eval());
    }
    File f("round.h5", File::ReadOnly);
    EXPECT_EQ(load<double>(f, "d"), 0.1);
    EXPECT_EQ(load<int>(f, "i"), -7);
    EXPECT_TRUE(load<bool>(f, "t"));
    EXPECT_FALSE(load<bool>(f, "f"));
    EXPECT_EQ(load<Eigen::MatrixXd>(f, "D"), D);
    EXPECT_EQ(load<Eigen::MatrixXi>(f, "I"), I);
    EXPECT_EQ(load<Eigen::MatrixXd>(f, "empty").rows(), 0);
    EXPECT_TRUE(f.exist("D"));
    EXPECT_FALSE(f.exist("nothing"));
}

TEST(H5File, WrongKindsAndMissingDatasetsThrow) {
    {
        File f("kinds.h5", File::Overwrite);
        dump(f, "d", 1.0);
        dump(f, "i", 1);
        dump(f, "D", Eigen::MatrixXd::Ones(2, 2).eval());
    }
    File f("kinds.h5", File::ReadOnly);
    EXPECT_THROW(load<int>(f, "d"), Error);
    EXPECT_THROW(load<double>(f, "i"), Error);
    EXPECT_THROW(load<bool>(f, "d"), Error);
    EXPECT_THROW(load<double>(f, "D"), Error) << "a 2 x 2 matrix is not a scalar";
    EXPECT_THROW(load<Eigen::MatrixXi>(f, "D"), Error);
    EXPECT_THROW(load<double>(f, "missing"), Error);
    std::ofstream("text.h5") << "not hdf5";
    EXPECT_THROW(File("text.h5", File::ReadOnly), Error);
    EXPECT_THROW(File("no-such-file.h5", File::ReadOnly), Error);
}

TEST(H5File, LayoutReadsBackWithH5py) {
    Eigen::MatrixXd D(2, 3);
    D << 1, 2, 3, 4, 5, 6;
    {
        File f("layout.h5", File::Overwrite);
        dump(f, "E", 566.7);
        dump(f, "frames", 3);
        dump(f, "is_linear", true);
        dump(f, "V", D);
    }
    std::ofstream("check.py") << "import h5py, numpy as np\n"
                                 "f = h5py.File('layout.h5', 'r')\n"
                                 "assert f['E'].shape == () and f['E'][()] == 566.7\n"
                                 "assert f['frames'].dtype == np.int32 and f['frames'][()] == 3\n"
                                 "assert f['is_linear'][()] == True\n"
                                 "assert f['is_linear'].dtype == np.bool_  # h5py's reading of the FALSE/TRUE enum\n"
                                 "assert f['V'].shape == (2, 3) and f['V'][0, 2] == 3 and f['V'][1, 0] == 4\n";
    EXPECT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " check.py"), 0);
}

}  // namespace
}  // namespace veltrim::h5
