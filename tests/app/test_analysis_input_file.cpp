/*
 * Checks that an analysis input comes back from its HDF5 file unchanged, both when read in this
 * process and when read through a helper, and that bad files, helpers and answer streams are
 * refused with a reason. Valid() supplies a good input, which the tests store with Write() or
 * spoil in one place; Reason() turns the resulting exception into text to search. Files and Python
 * scripts go into the working directory under relative names, so that directory must be writable.
 */
#include "app/AnalysisInputFile.h"
#include "platform/h5/H5File.h"
#include "platform/process/ChildProcess.h"
#include "tests/support/NonRegularFiles.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <thread>

namespace veltrim {
namespace {

namespace fs = std::filesystem;

// The counts must agree with the matrices: 2 frames of 3 markers need the 6 rows of V, and F may
// refer to markers 0..2 only. The three resolutions differ, so a mix-up between them would show in
// ExpectSame.
AnalysisInput Valid() {
    AnalysisInput in;
    in.E = 600.5;
    in.nu = 0.41;
    in.max_tet_vol = 12.0;
    in.discr_order = 2;
    in.is_linear = true;
    in.n_refs = 1;
    in.vismesh_rel_area = 1e-5;
    in.upsample = 3;
    in.imgRows = 64;
    in.imgCols = 80;
    in.layerPerImg = 12;
    in.resolutionX = 0.3;
    in.resolutionY = 0.31;
    in.resolutionZ = 0.5;
    in.frames = 2;
    in.Nverts = 3;
    in.V = Eigen::MatrixXd::Random(6, 3);
    in.F = (Eigen::MatrixXi(1, 3) << 0, 2, 1).finished();
    // The first column is the marker index. Marker 1 has no row here, and the input is still
    // valid: the map need not cover every marker.
    in.rcMap = (Eigen::MatrixXi(2, 3) << 0, 1, 1, 2, 4, 5).finished();
    return in;
}

// Stores the values without checking them, so a test can put a forbidden one such as nu = 0.5 into
// a file. Dataset names equal the field names except for rcMap, which is stored as
// "markerRCMap_mat".
void Write(const std::string& path, const AnalysisInput& in) {
    h5::File f(path, h5::File::Overwrite);
    h5::dump(f, "E", in.E);
    h5::dump(f, "nu", in.nu);
    h5::dump(f, "max_tet_vol", in.max_tet_vol);
    h5::dump(f, "discr_order", in.discr_order);
    h5::dump(f, "is_linear", in.is_linear);
    h5::dump(f, "n_refs", in.n_refs);
    h5::dump(f, "vismesh_rel_area", in.vismesh_rel_area);
    h5::dump(f, "upsample", in.upsample);
    h5::dump(f, "imgRows", in.imgRows);
    h5::dump(f, "imgCols", in.imgCols);
    h5::dump(f, "layerPerImg", in.layerPerImg);
    h5::dump(f, "resolutionX", in.resolutionX);
    h5::dump(f, "resolutionY", in.resolutionY);
    h5::dump(f, "resolutionZ", in.resolutionZ);
    h5::dump(f, "frames", in.frames);
    h5::dump(f, "Nverts", in.Nverts);
    h5::dump(f, "V", in.V);
    h5::dump(f, "F", in.F);
    h5::dump(f, "markerRCMap_mat", in.rcMap);
}

// Doubles are compared exactly, because neither the file nor the helper's answer may round them.
// The checks are EXPECT, not ASSERT, so one run reports every field that differs.
void ExpectSame(const AnalysisInput& a, const AnalysisInput& b) {
    EXPECT_EQ(a.E, b.E);
    EXPECT_EQ(a.nu, b.nu);
    EXPECT_EQ(a.max_tet_vol, b.max_tet_vol);
    EXPECT_EQ(a.discr_order, b.discr_order);
    EXPECT_EQ(a.is_linear, b.is_linear);
    EXPECT_EQ(a.n_refs, b.n_refs);
    EXPECT_EQ(a.vismesh_rel_area, b.vismesh_rel_area);
    EXPECT_EQ(a.upsample, b.upsample);
    EXPECT_EQ(a.imgRows, b.imgRows);
    EXPECT_EQ(a.imgCols, b.imgCols);
    EXPECT_EQ(a.layerPerImg, b.layerPerImg);
    EXPECT_EQ(a.resolutionX, b.resolutionX);
    EXPECT_EQ(a.resolutionY, b.resolutionY);
    EXPECT_EQ(a.resolutionZ, b.resolutionZ);
    EXPECT_EQ(a.frames, b.frames);
    EXPECT_EQ(a.Nverts, b.Nverts);
    EXPECT_EQ(a.V, b.V);
    EXPECT_EQ(a.F, b.F);
    EXPECT_EQ(a.rcMap, b.rcMap);
}

// A shell script as a stand-in helper.
std::string Script(const std::string& name, const std::string& body) {
    const std::string path = fs::absolute(name).string();
    // The temporary stream is closed at the end of this statement. The script is thus complete on
    // disk before it is started, and a system that refuses to run a file still open for writing
    // does not get in the way.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

// Gives the exception's text, or an empty string when f does not throw. Searching the empty string
// for an expected reason finds nothing, so a call that wrongly succeeds fails its test as well.
std::string Reason(const std::function<void()>& f) {
    try {
        f();
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

TEST(AnalysisInputFile, HelperReadsWhatTheFileHolds) {
    const AnalysisInput in = Valid();
    Write("helper-good.h5", in);
    ExpectSame(ReadAnalysisInputInHelper(fs::absolute("helper-good.h5")), in);
    // The direct reader must agree with the helper on the same file.
    ExpectSame(ReadAnalysisInput("helper-good.h5"), in);
}

TEST(AnalysisInputFile, HelpersFailuresComeBackAsReasons) {
    Write("helper-ok.h5", Valid());
    std::ofstream("not-hdf5.h5") << "text";
    test::NonRegularFiles nonRegular;
    AnalysisInput bad = Valid();
    bad.nu = 0.5;
    Write("helper-nu.h5", bad);
    struct Case {
        const char* what;
        std::string file, helper;
        const char* reason;
    };
    // The cases with a script use the good file helper-ok.h5, so their failure can only come from
    // the helper. "kill ... $$" makes the shell end itself by a signal rather than with an exit
    // code, and ">&3" writes to descriptor 3, where the answer is expected.
    const Case cases[] = {
        {"the reader's own reason", "helper-nu.h5", "", "\"nu\" is 0.5: Poisson's ratio must lie"},
        {"no file", "no-such-file.h5", "", "no-such-file.h5: No such file or directory"},
        {"not an HDF5 file", "not-hdf5.h5", "", "not-hdf5.h5 is not an HDF5 file"},
        {"a named pipe (the helper would wait in open())", "non-regular/pipe.tif", "",
         "pipe.tif is a named pipe, not a regular file"},
        {"a helper that crashes", "helper-ok.h5", Script("crashing-reader", "kill -SEGV $$"),
         "reading the file crashed (signal 11: Segmentation fault)"},
        {"a helper killed for memory", "helper-ok.h5", Script("killed-reader", "kill -KILL $$"),
         "reading the file crashed (signal 9: Killed)"},
        {"a helper that says nothing", "helper-ok.h5", Script("silent-reader", "exit 0"),
         "the file reader exited with status 0 (the reader gave no answer)"},
        {"a helper that answers garbage", "helper-ok.h5", Script("garbage-reader", "echo garbage-garbage >&3"),
         "the reader's answer is not readable"},
        {"a helper that is not there", "helper-ok.h5", "/nonexistent/veltrim-read-analysis",
         "cannot start /nonexistent/veltrim-read-analysis"},
    };
    // The call after << runs again only when the check fails, to show the reason that did come
    // back.
    for (const Case& c : cases)
        EXPECT_NE(Reason([&] { ReadAnalysisInputInHelper(fs::absolute(c.file), c.helper); }).find(c.reason),
                  std::string::npos)
            << c.what << ": " << Reason([&] { ReadAnalysisInputInHelper(fs::absolute(c.file), c.helper); });
}

// Each dataset must be stored with the writer's datatype: a damaged header or another writer's type
// is refused with the dataset's name, never converted (nu as a 2-byte float read as 0.45 rounded,
// big-endian doubles, integers for positions).
TEST(AnalysisInputFile, DatatypesOtherThanTheWritersAreRefused) {
    Write("types-good.h5", Valid());
    struct Case {
        const char* dataset;
        const char* value;  // a Python expression for the replacement
        const char* reason;
    };
    // Each value is plausible in itself, so only its stored type can be the cause of the refusal.
    // The last case goes further: an enum with the right size and member count, but with TRUE as
    // 2.
    const Case cases[] = {
        {"nu", "np.float16(0.45)", "dataset \"nu\" is stored as a 16-bit little-endian float; a double is stored "
                                   "as a 64-bit little-endian float"},
        {"E", "np.array(600.5, dtype='>f8')", "\"E\" is stored as a 64-bit big-endian float"},
        {"resolutionX", "np.float32(0.3)", "\"resolutionX\" is stored as a 32-bit little-endian float"},
        {"V", "np.zeros((6, 3), dtype=np.int32)", "\"V\" is stored as a 32-bit little-endian signed integer; a "
                                                 "double"},
        {"frames", "np.int64(2)", "\"frames\" is stored as a 64-bit little-endian signed integer; an int is "
                                  "stored as a 32-bit little-endian signed integer"},
        {"discr_order", "np.uint32(2)", "\"discr_order\" is stored as a 32-bit little-endian unsigned integer"},
        {"Nverts", "np.array(3, dtype='>i4')", "\"Nverts\" is stored as a 32-bit big-endian signed integer"},
        {"F", "np.array([[0, 2, 1]], dtype=np.int16)", "\"F\" is stored as a 16-bit little-endian signed integer"},
        {"markerRCMap_mat", "np.array([[0, 1, 1], [2, 4, 5]], dtype=np.float64)",
         "\"markerRCMap_mat\" is stored as a 64-bit little-endian float; an int"},
        {"is_linear", "np.int8(1)", "\"is_linear\" is stored as an 8-bit little-endian signed integer; a bool is "
                                    "stored as an enum of 2 members over an 8-bit little-endian signed integer"},
        {"is_linear", "np.array(1, dtype=h5py.enum_dtype({'FALSE': 0, 'TRUE': 2}, basetype='i1'))",
         "\"is_linear\" is stored as an enum of 2 members over an 8-bit little-endian signed integer with other "
         "member names or values"},
    };
    // One Python run writes every damaged copy.
    std::ofstream script("retype.py");
    // Copy i belongs to cases[i]; the check loop below relies on that numbering. The old dataset
    // is deleted first because h5py does not assign over an existing name with a new type.
    script << "import h5py, numpy as np, shutil\n";
    for (size_t i = 0; i < std::size(cases); ++i)
        script << "shutil.copy('types-good.h5', 'types-" << i << ".h5')\n"
               << "f = h5py.File('types-" << i << ".h5', 'r+')\n"
               << "del f['" << cases[i].dataset << "']\n"
               << "f['" << cases[i].dataset << "'] = " << cases[i].value << "\n"
               << "f.close()\n";
    // Flushes the script, so that Python reads it whole.
    script.close();
    // VELTRIM_SYSTEM_PYTHON has to be a string literal, since it is joined with the arguments at
    // compile time. The test stops here on failure, as the copies would be missing.
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " retype.py"), 0);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const std::string reason = Reason([&] { ReadAnalysisInput("types-" + std::to_string(i) + ".h5"); });
        EXPECT_NE(reason.find(cases[i].reason), std::string::npos)
            << cases[i].dataset << " as " << cases[i].value << ": " << reason;
    }
    // Through the helper the reason is the same.
    EXPECT_NE(Reason([&] { ReadAnalysisInputInHelper(fs::absolute("types-0.h5")); }).find("\"nu\" is stored as a 16-bit"),
              std::string::npos);
}

// A file another program writes with the writer's datatypes (h5py: '<f8', '<i4', numpy bools) is read.
TEST(AnalysisInputFile, H5pyFileWithTheWritersDatatypesIsRead) {
    // One frame of 3 markers, so V has 3 rows. The temporary stream closes at the end of the
    // statement, before Python opens the script.
    std::ofstream("write.py") << "import h5py, numpy as np\n"
                                 "f = h5py.File('h5py-written.h5', 'w')\n"
                                 "for k, v in [('E', 600.5), ('nu', 0.41), ('max_tet_vol', 12.0), ('vismesh_rel_area', 1e-5),\n"
                                 "             ('resolutionX', 0.3), ('resolutionY', 0.31), ('resolutionZ', 0.5)]:\n"
                                 "    f[k] = np.float64(v)\n"
                                 "for k, v in [('discr_order', 2), ('n_refs', 1), ('upsample', 3), ('imgRows', 64),\n"
                                 "             ('imgCols', 80), ('layerPerImg', 12), ('frames', 1), ('Nverts', 3)]:\n"
                                 "    f[k] = np.int32(v)\n"
                                 "f['is_linear'] = np.bool_(False)\n"
                                 "f['V'] = np.arange(9, dtype='<f8').reshape(3, 3)\n"
                                 "f['F'] = np.array([[0, 1, 2]], dtype='<i4')\n"
                                 "f['markerRCMap_mat'] = np.array([[1, 2, 3]], dtype='<i4')\n";
    ASSERT_EQ(std::system(VELTRIM_SYSTEM_PYTHON " write.py"), 0);
    const AnalysisInput in = ReadAnalysisInput("h5py-written.h5");
    EXPECT_EQ(in.nu, 0.41);
    EXPECT_FALSE(in.is_linear);
    // Row 2, column 1 of arange(9) in rows of three is 2 * 3 + 1 = 7. A reader that mixed up rows
    // and columns would give 5.
    EXPECT_EQ(in.V(2, 1), 7.0);
    EXPECT_EQ(in.rcMap(0, 2), 3);
}

// The answer is checked on the program's side too: a stream that breaks a rule is refused
// before anything of its size is allocated.
TEST(AnalysisInputFile, AnswersThatBreakTheRulesAreRefused) {
    struct Case {
        const char* what;
        std::function<void(AnalysisInput&)> edit;
        const char* reason;
    };
    // Each edit breaks one rule of Valid(). V may have 2 * 3 = 6 rows, so 7 is one too many; the
    // map may have 8 * 3 = 24, so 25 is.
    const Case cases[] = {
        {"no frames", [](AnalysisInput& in) { in.frames = 0; }, "\"frames\" is 0"},
        {"too many rows of V", [](AnalysisInput& in) { in.V = Eigen::MatrixXd::Zero(7, 3); }, "impossible shape (7 x 3)"},
        {"too many columns", [](AnalysisInput& in) { in.F = Eigen::MatrixXi::Zero(1, 17); }, "impossible shape (1 x 17)"},
        {"map beyond 8 rows per marker", [](AnalysisInput& in) { in.rcMap = Eigen::MatrixXi::Zero(25, 3); },
         "\"markerRCMap_mat\" an impossible shape (25 x 3)"},
    };
    // The setting is process-wide and is not restored here; a write to a closed pipe then fails
    // with EPIPE instead.
    std::signal(SIGPIPE, SIG_IGN);  // a reader that stops early must not end the test program
    for (const Case& c : cases) {
        AnalysisInput in = Valid();
        c.edit(in);
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        // A pipe holds only a limited number of bytes, so writing and reading on one thread could
        // block for good. The thread uses fds and in by reference and must be joined before they
        // go out of scope.
        std::thread writer([&] {
            WriteAnalysisInputStream(fds[1], in);
            ::close(fds[1]);
        });
        AnalysisInput out;
        std::string message;
        // EXPECT is needed here: an ASSERT would return with the thread still joinable, and its
        // destructor would end the program.
        EXPECT_FALSE(ReadAnalysisInputStream(fds[0], out, message)) << c.what;
        ::close(fds[0]);
        // The read end is closed before the join. A writer still blocked on a full pipe then gets
        // an error and finishes; in the other order the join could wait forever.
        writer.join();
        EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
    }
    // Values the reader checks are checked again after the stream.
    AnalysisInput nanE = Valid();
    // Comparisons with NaN are false, so a plain test for E <= 0 would let it through.
    nanE.E = std::nan("");
    EXPECT_NE(Reason([&] { CheckAnalysisInput(nanE); }).find("\"E\" is nan"), std::string::npos);
    AnalysisInput badF = Valid();
    // With 3 markers, 3 is the first index out of range.
    badF.F(0, 1) = 3;
    EXPECT_NE(Reason([&] { CheckAnalysisInput(badF); }).find("\"F\" refers to markers outside 0..2"), std::string::npos);
}

}  // namespace
}  // namespace veltrim
