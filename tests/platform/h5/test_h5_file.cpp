/*
 * Checks how scalars and Eigen matrices travel to HDF5 files and back, which mismatches are
 * refused, and what is on the disk after a failed write. Values go out through dump inside an
 * inner block, so the File is gone before a second one opens the same name, and come back through
 * load, which reports failures as Error. Where the layout on disk matters, h5py is the independent
 * reader or writer, run as a script from the working directory. Apart from the disk test, files
 * have fixed relative names, so two runs at once need separate working directories.
 */
#include "platform/h5/H5File.h"

#include "tests/support/AddressSpaceLimit.h"
#include "tests/support/FullDisk.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sys/wait.h>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>

namespace veltrim::h5 {
namespace {

TEST(H5File, RoundTripsScalarsAndMatrices) {
    Eigen::MatrixXd D(2, 3);
    D << 1.5, 2, 3, 4, 5, 6.25;
    Eigen::MatrixXi I(3, 2);
    I << 1, 2, 3, 4, 5, -6;
    {
        // There is no close() in this block: the destructor writes the file when the scope ends
        // normally, and the reader below depends on that.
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
    // Exact equality is meant. 0.1 has no finite binary form, so a detour through a float or
    // through short text would come back as a different double.
    EXPECT_EQ(load<double>(f, "d"), 0.1);
    EXPECT_EQ(load<int>(f, "i"), -7);
    EXPECT_TRUE(load<bool>(f, "t"));
    EXPECT_FALSE(load<bool>(f, "f"));
    EXPECT_EQ(load<Eigen::MatrixXd>(f, "D"), D);
    EXPECT_EQ(load<Eigen::MatrixXi>(f, "I"), I);
    // A matrix without rows is still stored as a dataset, so loading it gives zero rows instead of
    // the error for a missing name.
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
    // The kind has to match even when the value would fit: 1.0 is refused as an int and 1 as a
    // double.
    EXPECT_THROW(load<int>(f, "d"), Error);
    EXPECT_THROW(load<double>(f, "i"), Error);
    EXPECT_THROW(load<bool>(f, "d"), Error);
    EXPECT_THROW(load<double>(f, "D"), Error) << "a 2 x 2 matrix is not a scalar";
    EXPECT_THROW(load<Eigen::MatrixXi>(f, "D"), Error);
    EXPECT_THROW(load<double>(f, "missing"), Error);
    // The temporary stream closes at the end of the statement, so the text is on disk before the
    // next line opens it.
    std::ofstream("text.h5") << "not hdf5";
    EXPECT_THROW(File("text.h5", File::ReadOnly), Error);
    EXPECT_THROW(File("no-such-file.h5", File::ReadOnly), Error);
}

TEST(H5File, ReadWriteKeepsTheFileAndCreateRefusesAnExistingDataset) {
    // ReadWrite keeps what a file already holds. A leftover from an earlier run would contain "E",
    // and the first Create below would throw.
    std::filesystem::remove("rw.h5");
    {
        File f("rw.h5", File::ReadWrite);  // a new file
        dump(f, "E", 1.0, DumpMode::Create);
        f.flush();
    }
    {
        File f("rw.h5", File::ReadWrite);  // opened unchanged
        EXPECT_TRUE(f.exist("E"));
        try {
            dump(f, "E", 2.0, DumpMode::Create);
            // ADD_FAILURE records the failure without throwing, so the handler below sees nothing
            // but what dump threw.
            ADD_FAILURE() << "an existing dataset was written again";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find("\"E\" already exists"), std::string::npos) << e.what();
        }
        dump(f, "nu", 0.45, DumpMode::Create);
    }
    File f("rw.h5", File::ReadOnly);
    // Still 1.0, not 2.0: the refused write left the old value alone, and the same File could go
    // on to add "nu".
    EXPECT_EQ(load<double>(f, "E"), 1.0);
    EXPECT_EQ(load<double>(f, "nu"), 0.45);
    std::ofstream("rw-text.h5") << "not hdf5";
    EXPECT_THROW(File("rw-text.h5", File::ReadWrite), Error) << "a file that is not HDF5 is never overwritten";
}

TEST(H5File, AFileThatDoesNotFitOnTheDiskIsRefusedWholeAndTheProcessEndsCleanly) {
    // libhdf5 keeps a file whose own close failed in its tables and crashes over it at exit; the
    // file is written by the program itself, so only its own write can fail. Each child ends
    // through exit(), which runs libhdf5's clean-up.
    test::FullDisk disk("disk");
    // 20000 * 3 * 8 = 480000 bytes of data: too much for 0, 4096 or 65536 free bytes, but well
    // within 4 MiB. Changing the size of V or the list of free sizes must keep that split, since
    // the check on written below expects success at 4 MiB alone.
    const Eigen::MatrixXd V = Eigen::MatrixXd::Constant(20000, 3, 0.5);
    for (size_t free : {size_t(0), size_t(4096), size_t(64 << 10), size_t(4 << 20)}) {
        ASSERT_TRUE(disk.leave(free));
        const std::string path = disk.path("a.h5");
        // Both ways of ending are tried: close() can report a failure by throwing, while without
        // it the file is written as f is destroyed and the child can tell the outcome only by
        // whether the file exists.
        for (bool explicitClose : {true, false}) {
            // The child inherits unflushed stdio buffers and exit() flushes them, so without this,
            // pending test output would be printed twice.
            std::fflush(nullptr);
            const pid_t pid = fork();
            // The child uses no test macros, because failures recorded in its copy of the process
            // would never reach the parent. Its exit code carries the result: 0 for a file, 1 for
            // no file, 3 for a broken contract.
            if (pid == 0) {
                disk.limitChild();
                bool threw = false;
                try {
                    File f(path, File::Overwrite);
                    dump(f, "nu", 0.45);
                    dump(f, "V", V);
                    if (explicitClose) f.close();
                } catch (const Error&) {
                    threw = true;
                }
                // Looked at after f has left its scope, so the write by the destructor is
                // included.
                const bool there = std::filesystem::exists(path);
                // The two flags must differ. Both true means that an error was reported but a file
                // stayed behind; both false means that close() claimed success without producing a
                // file.
                if (explicitClose && threw == there) std::exit(3);  // failure must throw and leave no file
                std::exit(there ? 0 : 1);
            }
            int status = 0;
            ASSERT_EQ(waitpid(pid, &status, 0), pid);
            // A crash in the clean-up at exit shows up here as a signal. The message is evaluated
            // only when the assertion fails, which is when WTERMSIG has a meaning.
            ASSERT_TRUE(WIFEXITED(status)) << free << " bytes free: ended by signal " << WTERMSIG(status);
            ASSERT_NE(WEXITSTATUS(status), 3) << free << " bytes free";
            const bool written = WEXITSTATUS(status) == 0;
            EXPECT_EQ(written, free == (size_t(4) << 20)) << free << " bytes free";
            if (written) {
                File r(path, File::ReadOnly);
                EXPECT_EQ(load<Eigen::MatrixXd>(r, "V"), V);
            } else {
                EXPECT_TRUE(disk.files().empty()) << free << " bytes free: no file, no temporary";
            }
            // Clears the way for the next child, whose exists() check must not find this one's
            // file. For a path that does not exist, remove just returns false.
            std::filesystem::remove(path);
        }
    }
}

TEST(H5File, AFileBeingWrittenReachesTheDiskOnlyAtItsCloseAndNotWhenAnExceptionLeaves) {
    std::ofstream("old.h5") << "an earlier file";
    try {
        File f("old.h5", File::Overwrite);
        dump(f, "E", 1.0);
        // "an earlier file" has 15 characters and no newline, so this size means that neither
        // opening with Overwrite nor the dump has touched the old file.
        EXPECT_EQ(std::filesystem::file_size("old.h5"), 15u) << "untouched until the close";
        // Leaves the scope of f by an exception. Its destructor runs during unwinding and must
        // drop the new contents, unlike at a normal end of scope, where it writes them.
        throw std::runtime_error("a later step fails");
    } catch (const std::runtime_error&) {
    }
    std::ifstream in("old.h5");
    std::string text;
    std::getline(in, text);
    EXPECT_EQ(text, "an earlier file");
    {
        File f("old.h5", File::Overwrite);
        dump(f, "E", 2.0);
        f.close();
        f.close();  // once is enough
    }
    File r("old.h5", File::ReadOnly);
    EXPECT_EQ(load<double>(r, "E"), 2.0);
    EXPECT_NO_THROW(r.close());
}

TEST(H5File, LayoutReadsBackWithH5py) {
    Eigen::MatrixXd D(2, 3);
    D << 1, 2, 3, 4, 5, 6;
    Eigen::MatrixXi F(1, 3);
    F << 0, 1, 2;
    {
        File f("layout.h5", File::Overwrite);
        dump(f, "E", 566.7);
        dump(f, "frames", 3);
        dump(f, "is_linear", true);
        dump(f, "V", D);
        dump(f, "F", F);
    }
    // Each failed Python assert ends the script with a non-zero status, which std::system passes
    // on. The element checks pin the order on disk: Eigen holds D by columns, yet h5py must see 3
    // at [0, 2] and 4 at [1, 0].
    std::ofstream("check.py") << "import h5py, numpy as np\n"
                                 "f = h5py.File('layout.h5', 'r')\n"
                                 "assert f['E'].shape == () and f['E'][()] == 566.7\n"
                                 "assert f['frames'].dtype == np.int32 and f['frames'][()] == 3\n"
                                 "assert f['is_linear'][()] == True\n"
                                 "assert f['is_linear'].dtype == np.bool_  # h5py's reading of the FALSE/TRUE enum\n"
                                 "t = f['is_linear'].id.get_type()\n"
                                 "assert isinstance(t, h5py.h5t.TypeEnumID) and t.get_size() == 1\n"
                                 "assert [(t.get_member_name(i), t.get_member_value(i)) for i in range(t.get_nmembers())]"
                                 " == [(b'FALSE', 0), (b'TRUE', 1)]\n"
                                 "assert f['V'].shape == (2, 3) and f['V'][0, 2] == 3 and f['V'][1, 0] == 4\n"
                                 "assert f['V'].dtype == np.float64\n"
                                 "assert f['F'].shape == (1, 3) and f['F'].dtype == np.int32 and list(f['F'][0]) == [0, 1, 2]\n";
    EXPECT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " check.py"), 0);
}

// Files from another writer: the kinds that convert are read, the others are refused.
TEST(H5File, ReadsWhatH5pyWritesAndRefusesOtherShapes) {
    std::ofstream("write.py") << "import h5py, numpy as np\n"
                                 "f = h5py.File('foreign.h5', 'w')\n"
                                 "f['i64'] = np.int64(-5)\n"
                                 "f['f32'] = np.float32(0.5)\n"
                                 "f['b'] = np.bool_(True)\n"
                                 "f['one'] = np.array([7], dtype=np.int32)\n"
                                 "f['row'] = np.arange(4, dtype=np.int64)\n"
                                 "f['M'] = np.arange(6, dtype=np.float32).reshape(2, 3)\n"
                                 "f['cube'] = np.zeros((2, 3, 1))\n"
                                 "f['s'] = 'text'\n"
                                 "f.create_dataset('declared', shape=(1 << 28, 3), dtype='f8')\n"
                                 "f.create_dataset('zipped', data=np.ones((50, 3)), compression='gzip')\n"
                                 "f.close()\n";
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " write.py"), 0);
    File f("foreign.h5", File::ReadOnly);
    EXPECT_EQ(load<int>(f, "i64"), -5);
    EXPECT_EQ(load<double>(f, "f32"), 0.5);
    EXPECT_TRUE(load<bool>(f, "b"));
    // An array with a single element counts as a scalar; the four-element "row" further down does
    // not.
    EXPECT_EQ(load<int>(f, "one"), 7);
    // A one-dimensional dataset becomes a single column, here 4 x 1, whatever its name suggests.
    const Eigen::MatrixXi row = load<Eigen::MatrixXi>(f, "row");
    EXPECT_EQ(row.rows(), 4);
    EXPECT_EQ(row.cols(), 1);
    EXPECT_EQ(row(3, 0), 3);
    const Eigen::MatrixXd M = load<Eigen::MatrixXd>(f, "M");
    ASSERT_EQ(M.rows(), 2);
    ASSERT_EQ(M.cols(), 3);
    // The file holds 0 1 2 / 3 4 5 row by row. Copied straight into Eigen's column order, M(1, 0)
    // would be 1 instead of 3.
    EXPECT_EQ(M(1, 0), 3.0) << "row-major order";
    EXPECT_THROW(load<Eigen::MatrixXd>(f, "cube"), Error);
    EXPECT_THROW(load<int>(f, "s"), Error);
    EXPECT_THROW(load<Eigen::MatrixXd>(f, "s"), Error);
    EXPECT_THROW(load<int>(f, "row"), Error) << "four values are not one";
    // A shape without the data behind it is refused before anything is allocated.
    EXPECT_THROW(load<Eigen::MatrixXd>(f, "declared"), Error);
    // The counterpart to "declared": gzip stores these 50 * 3 * 8 = 1200 bytes in fewer, so a
    // stored size below the declared one cannot by itself be a reason to refuse.
    EXPECT_EQ(load<Eigen::MatrixXd>(f, "zipped"), Eigen::MatrixXd::Ones(50, 3)) << "compressed data is read";
}

// Damaged or hostile files from another writer: every case has its own reason, found before a
// byte is allocated for the data.
TEST(H5File, DamagedDatasetsAreRefusedWithTheirOwnReason) {
    // The datatype is (1 << 32) - 8 = 4294967288 bytes wide. "zipdecl" declares 200000000 * 3 * 8
    // = 4800000000 bytes but has one chunk written. "bad" is a single chunk, and the file is
    // closed and reopened before its offset is looked up, so the 0xff bytes land inside compressed
    // data that is already on disk.
    std::ofstream("damage.py")
        << "import h5py, numpy as np\n"
           "f = h5py.File('damaged.h5', 'w')\n"
           "f.create_dataset('null', data=h5py.Empty('f8'))\n"
           "wide = h5py.h5t.IEEE_F64LE.copy()\n"
           "wide.set_size((1 << 32) - 8)\n"
           "h5py.h5d.create(f.id, b'wide', wide, h5py.h5s.create(h5py.h5s.SCALAR))\n"
           "h5py.h5d.create(f.id, b'wideM', wide, h5py.h5s.create_simple((2, 3)))\n"
           "f['ext'] = h5py.ExternalLink('no-such-file.h5', '/V')\n"
           "d = f.create_dataset('zipdecl', shape=(200000000, 3), chunks=(100000, 3), dtype='f8', compression='gzip')\n"
           "d[0:10] = 1.0\n"
           "f.create_dataset('bad', data=np.arange(30000.0).reshape(10000, 3), chunks=(10000, 3), compression='gzip')\n"
           "f['M'] = np.ones((4, 3))\n"
           "f.close()\n"
           "f = h5py.File('damaged.h5', 'r')\n"
           "off = f['bad'].id.get_chunk_info(0).byte_offset\n"
           "f.close()\n"
           "with open('damaged.h5', 'r+b') as g:\n"
           "    g.seek(off + 20)\n"
           "    g.write(b'\\xff' * 64)\n";
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " damage.py"), 0);
    File f("damaged.h5", File::ReadOnly);
    // One refused load: a name for the test output, the call that must throw Error, and a piece of
    // text its message must contain. Matching a piece leaves the rest of the wording free.
    struct Case {
        const char* name;
        std::function<void()> load;
        const char* reason;
    };
    // The lambdas hold f by reference, so the table must not outlive it. M is 4 x 3, and the last
    // two arguments of load_doubles are the largest row and column counts: (3, 3) fails on rows,
    // (4, 2) on columns.
    const Case cases[] = {
        {"null dataspace", [&] { load<double>(f, "null"); }, "\"null\" has a null dataspace"},
        {"null dataspace as a matrix", [&] { load<Eigen::MatrixXd>(f, "null"); }, "null dataspace"},
        {"scalar 4 GB wide", [&] { load<double>(f, "wide"); }, "datatype 4294967288 bytes wide"},
        {"matrix 4 GB wide", [&] { load<Eigen::MatrixXd>(f, "wideM"); }, "datatype 4294967288 bytes wide"},
        {"link to a missing file", [&] { load<Eigen::MatrixXd>(f, "ext"); }, "cannot open dataset \"ext\""},
        {"compressed shape beyond its storage", [&] { load<Eigen::MatrixXd>(f, "zipdecl"); },
         "declares 4800000000 bytes but stores only"},
        {"damaged compressed chunk", [&] { load<Eigen::MatrixXd>(f, "bad"); }, "cannot read dataset \"bad\": "},
        {"more rows than allowed", [&] { load_doubles(f, "M", 3, 3); }, "has 4 rows, more than the 3 allowed"},
        {"more columns than allowed", [&] { load_doubles(f, "M", 4, 2); }, "has 3 columns, more than the 2 allowed"},
        {"missing", [&] { load<int>(f, "nothing"); }, "dataset \"nothing\" is missing"},
    };
    for (const Case& c : cases) {
        try {
            c.load();
            ADD_FAILURE() << c.name << ": loaded";
        } catch (const Error& e) {
            EXPECT_NE(std::string(e.what()).find(c.reason), std::string::npos) << c.name << ": " << e.what();
        }
    }
    // The bounds take exactly what they allow, and the layer reads on after the failures.
    EXPECT_EQ(load_doubles(f, "M", 4, 3), Eigen::MatrixXd::Ones(4, 3));
}

// A matrix too large for the memory left is a failure with a reason, not std::bad_alloc.
TEST(H5File, RunningOutOfMemoryIsItsOwnReason) {
    VELTRIM_SKIP_OUT_OF_MEMORY_TEST_UNDER_SANITIZERS();
    // All eight chunks are really written, so the shape has its data behind it and the load gets
    // as far as needing memory: 8000000 * 3 * 8 = 192000000 bytes, about 183 MiB, against the 96
    // MiB given below. Zeros keep the file itself small.
    std::ofstream("big.py") << "import h5py, numpy as np\n"
                               "f = h5py.File('big.h5', 'w')\n"
                               "d = f.create_dataset('V', shape=(8000000, 3), chunks=(1000000, 3), dtype='f8',"
                               " compression='gzip')\n"
                               "z = np.zeros((1000000, 3))\n"
                               "for i in range(8):\n"
                               "    d[i * 1000000:(i + 1) * 1000000] = z\n";
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " big.py"), 0);
    File f("big.h5", File::ReadOnly);
    // Declared outside the block so that the checks run once the limit is lifted. If load throws
    // no Error, the text stays empty and the first check fails; a std::bad_alloc would escape the
    // handler and fail the test.
    std::string what;
    {
        test::AddressSpaceLimit limit(96.0 * (1 << 20));
        if (!limit.active()) GTEST_SKIP() << "cannot lower the address-space limit";
        try {
            load<Eigen::MatrixXd>(f, "V");
        } catch (const Error& e) {
            what = e.what();
        }
    }
    EXPECT_NE(what.find("not enough memory to read dataset \"V\" (8000000 x 3 values)"), std::string::npos) << what;
    EXPECT_EQ(load<Eigen::MatrixXd>(f, "V").rows(), 8000000) << "with the memory back it reads";
}

}  // namespace
}  // namespace veltrim::h5
