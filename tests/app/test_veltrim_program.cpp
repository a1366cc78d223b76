// Runs the built veltrim program: the paths that end without a window, and one window run under Xvfb.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

namespace fs = std::filesystem;

// code is the exit status (0 to 255), or -1 when the command did not end by a normal exit. out and
// err hold the complete text of the two redirected streams.
struct Outcome {
    int code;
    std::string out, err;
};

// A file that cannot be opened gives an empty string and no exception, so a missing out.txt or
// err.txt shows up as a failed text expectation.
std::string Slurp(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs veltrim with args in a fresh directory `dir` (no display).
Outcome Veltrim(const fs::path& dir, const std::string& args) {
    // Leftovers must go first: a log file of an earlier run would make HasLogFile() and LogOf()
    // answer for the wrong run. A file that a test prepares therefore cannot lie inside dir.
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The cd makes relative names in args, and the log file, resolve inside dir. args is pasted in
    // unquoted so that the shell splits it into words; a path in it must bring its own quotes.
    const std::string cmd = "cd '" + dir.string() + "' && env -u DISPLAY '" VELTRIM_BINARY_DIR "/veltrim' " + args +
                            " > out.txt 2> err.txt";
    // std::system returns a wait status, not the exit code: on Linux an exit with 105 arrives as
    // 105 * 256 = 26880, hence the macros. A shell that waits for a crashed program reports 128
    // plus the signal number, such as 139 for signal 11, so a crash need not show as -1.
    const int status = std::system(cmd.c_str());
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(dir / "out.txt"), Slurp(dir / "err.txt")};
}

// rfind(prefix, 0) == 0 tests for "starts with", since the search may match at position 0 alone.
// Subdirectories are not searched, and dir must exist because the iterator throws otherwise.
bool HasLogFile(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("Veltrim-log-", 0) == 0) return true;
    return false;
}

// Returns the first match in an unspecified directory order, so dir should hold a single log.
// Without a log the result is "", which fails a check that a text is present but passes a check
// that a text is absent.
std::string LogOf(const fs::path& dir) {
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().rfind("Veltrim-log-", 0) == 0) return Slurp(e.path());
    return "";
}

TEST(VeltrimProgram, MissingAnalysisFileEndsWithTheParsersMessageAndNoLogFile) {
    const fs::path dir = fs::absolute("missing-a");
    const Outcome r = Veltrim(dir, "-a missing.h5");
    // 105 is CLI11's code for a failed validation: the parser itself checks that the file exists,
    // before the program tries to load it.
    EXPECT_EQ(r.code, 105);
    EXPECT_NE(r.err.find("missing.h5"), std::string::npos) << r.err;
    EXPECT_FALSE(HasLogFile(dir));
}

TEST(VeltrimProgram, HelpListsTheOptions) {
    const Outcome r = Veltrim(fs::absolute("help"), "--help");
    EXPECT_EQ(r.code, 0);
    for (const char* text : {"VeltRim", "-i,--img", "Input TIFF image to process", "Input mask TIFF image to process",
                             "Input number of threads", "Input least square solver method"})
        EXPECT_NE(r.out.find(text), std::string::npos) << text;
    // "INT=" is also a part of "UINT=", so this check already covers signed and unsigned options;
    // the next one names the unsigned case.
    EXPECT_EQ(r.out.find("INT="), std::string::npos) << "no default is shown: " << r.out;
    EXPECT_EQ(r.out.find("UINT="), std::string::npos) << "no default is shown: " << r.out;
    EXPECT_FALSE(HasLogFile(fs::absolute("help")));
}

TEST(VeltrimProgram, UnknownOptionIsRefused) {
    const Outcome r = Veltrim(fs::absolute("unknown"), "--frobnicate");
    // 109 is CLI11's code for arguments it did not expect. The message text is checked in
    // CommandLineErrorsEndBeforeTheLogger.
    EXPECT_EQ(r.code, 109);
}

TEST(VeltrimProgram, BatchWithoutAnalysisFileRunsNothingAndSaysSo) {
    const fs::path dir = fs::absolute("batch-alone");
    // 0 is a valid unsigned number, so the parser accepts it and the program itself objects. That
    // objection does not end the run: it goes on to the batch step, which ends with 1 for want of
    // an analysis file, so one run shows both messages.
    const Outcome r = Veltrim(dir, "-g -n 0");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("-n 0 is not a usable number of threads"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("No analysis input file"), std::string::npos) << r.err;
    // This has to be fatal: without a log the loop below would find nothing to check and the test
    // would go on as if the log were right.
    ASSERT_TRUE(HasLogFile(dir));
    for (const auto& e : fs::directory_iterator(dir)) {
        // out.txt and err.txt lie in the same directory and are skipped.
        if (e.path().filename().string().rfind("Veltrim-log-", 0) != 0) continue;
        const std::string log = Slurp(e.path());
        EXPECT_NE(log.find("[info] Veltrim_gui logger initialized."), std::string::npos) << log;
        // The number is left out here because it depends on the machine;
        // AbsurdThreadCountFallsBackToTheDefault computes and checks it.
        EXPECT_NE(log.find("[info] Desired #threads = "), std::string::npos) << log;
        EXPECT_NE(log.find("GUI disabled. Try to re-compute analysis using the stored parameters..."), std::string::npos);
    }
}

TEST(VeltrimProgram, UnknownCropPresetAndMaskWithoutImageAreSaidNotIgnored) {
    const fs::path dir = fs::absolute("ignored-options");
    fs::create_directories(dir);
    // The mask has to exist, or the parser would end the run with 105 before the warning. One byte
    // that is no TIFF is enough, because without -i the mask is not loaded.
    std::ofstream(dir / "mask.tif") << "x";
    const std::string mask = (dir / "mask.tif").string();
    // The program runs in a subdirectory because Veltrim() empties the directory it is given and
    // would delete the mask.
    const Outcome r = Veltrim(dir / "run", "-g -b 7 -m '" + mask + "'");
    EXPECT_EQ(r.code, 1);
    // 7 is a valid integer and passes the parser; a value such as 1.5 is stopped there with 104.
    const std::string preset = "-b 7 is no crop preset (-1, 1, 2 or 3; 0 for none): no crop preset is applied.";
    const std::string masked = "-m " + mask + " is ignored without -i: the mask is loaded only with an image.";
    EXPECT_NE(r.err.find(preset), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(masked), std::string::npos) << r.err;
    const std::string log = LogOf(dir / "run");
    // The same sentence must reach both places: plain on stderr, and behind the level tag in the
    // log.
    EXPECT_NE(log.find("[warning] " + preset), std::string::npos) << log;
    EXPECT_NE(log.find("[warning] " + masked), std::string::npos) << log;
}

TEST(VeltrimProgram, AbsurdThreadCountFallsBackToTheDefault) {
    // 4000000000 still fits a 32-bit unsigned (at most 4294967295) and so gets past the parser.
    // 99999999999 does not fit and is a conversion error in the table of the next test.
    const Outcome r = Veltrim(fs::absolute("absurd-n"), "-g -n 4000000000");
    EXPECT_EQ(r.code, 1);
    EXPECT_NE(r.err.find("-n 4000000000 is not a usable number of threads"), std::string::npos) << r.err;
    const unsigned h = std::thread::hardware_concurrency();
    // One core is left free, with at least 1 and at most 32 threads: 1 core gives 1, 8 give 7, 64
    // give 32. hardware_concurrency() may return 0 for "unknown"; 0 - 1u then wraps to the largest
    // unsigned and the cap makes it 32.
    const unsigned expected = std::min(h == 1 ? 1u : h - 1u, 32u);
    const std::string log = LogOf(fs::absolute("absurd-n"));
    // The newline makes the whole number match; without it an expected 3 would also be found in "=
    // 31".
    EXPECT_NE(log.find("[info] Desired #threads = " + std::to_string(expected) + "\n"), std::string::npos) << log;
}

// Command-line errors end with CLI11's message and exit code before any log file exists.
TEST(VeltrimProgram, CommandLineErrorsEndBeforeTheLogger) {
    // message is a part of the expected stderr text, not the whole of it.
    struct Case {
        const char* args;
        int code;
        const char* message;
    };
    // CLI11 uses 105 for a failed validation, 109 for an unexpected argument and 104 for a value
    // that does not convert: text, a negative or too large thread count, or a fraction where an
    // integer is needed.
    const Case cases[] = {
        {"-i missing.tif", 105, "File does not exist: missing.tif"},
        {"-m missing.tif", 105, "File does not exist: missing.tif"},
        {"-a missing.h5", 105, "File does not exist: missing.h5"},
        {"--frobnicate", 109, "The following argument was not expected: --frobnicate"},
        {"-n many", 104, "Could not convert: -n = many"},
        {"-n -1", 104, "Could not convert: -n = -1"},
        {"-n 99999999999", 104, "Could not convert"},
        {"-b 1.5", 104, "Could not convert: -b = 1.5"},
    };
    for (const Case& c : cases) {
        const fs::path dir = fs::absolute("cli-error");
        // The cases share one directory. Veltrim() empties it before each run, so a log written in
        // one case cannot be blamed on the next.
        const Outcome r = Veltrim(dir, c.args);
        EXPECT_EQ(r.code, c.code) << c.args;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << ": " << r.err;
        // No case passes -g, so a program that got past the parser would try to open its window,
        // fail without a display and print this text. Its absence shows that the parser ended the
        // run.
        EXPECT_EQ(r.err.find("cannot open the window"), std::string::npos) << c.args;
        EXPECT_FALSE(HasLogFile(dir)) << c.args;
    }
}

// The datasets of an analysis input file with the types its writer stores, written by h5py.
void WriteAnalysisFile(const fs::path& path) {
    // The script lies beside the data file, which is why the batch test accepts write.py in its
    // directory.
    const fs::path script = path.parent_path() / "write.py";
    // The temporary stream is closed at the end of this statement, so the script is complete on
    // disk before Python starts. The numpy types are spelled out because plain Python integers
    // would be stored as 64-bit. V has 6 rows, which fits 2 frames of 3 vertices, and F holds one
    // triangle over the indices 0 to 2.
    std::ofstream(script) << "import h5py, numpy as np\n"
                             "f = h5py.File('"
                          << path.string()
                          << "', 'w')\n"
                             "for k, v in [('E', 566.7), ('nu', 0.45), ('max_tet_vol', 500.0)]: f[k] = np.float64(v)\n"
                             "f['discr_order'] = np.int32(2)\n"
                             "f['is_linear'] = np.bool_(True)\n"
                             "for k, v in [('n_refs', 0)]: f[k] = np.int32(v)\n"
                             "f['vismesh_rel_area'] = np.float64(1e-5)\n"
                             "for k, v in [('upsample', 2), ('imgRows', 64), ('imgCols', 64), ('layerPerImg', 10)]:\n"
                             "    f[k] = np.int32(v)\n"
                             "for k in ['resolutionX', 'resolutionY', 'resolutionZ']: f[k] = np.float64(0.4)\n"
                             "f['frames'] = np.int32(2)\n"
                             "f['Nverts'] = np.int32(3)\n"
                             "f['V'] = np.arange(18, dtype=np.float64).reshape(6, 3)\n"
                             "f['F'] = np.array([[0, 1, 2]], dtype=np.int32)\n"
                             "f['markerRCMap_mat'] = np.array([[0, 0, 0], [1, 0, 1], [2, 1, 0]], dtype=np.int32)\n";
    // A failed ASSERT leaves this function only: the caller goes on, with the test already marked
    // as failed.
    ASSERT_EQ(std::system((VELTRIM_SYSTEM_PYTHON " '" + script.string() + "'").c_str()), 0);
}

TEST(VeltrimProgram, BatchRunOfAStoredAnalysisNeedsACageAndEndsNonZero) {
    const fs::path dir = fs::absolute("batch-file");
    fs::remove_all(dir);
    fs::create_directories(dir);
    WriteAnalysisFile(dir / "stored.h5");
    // The command is built here, not by Veltrim(), which would delete stored.h5 along with the
    // directory.
    const std::string cmd = "cd '" + dir.string() + "' && env -u DISPLAY '" VELTRIM_BINARY_DIR
                            "/veltrim' -a stored.h5 -g > out.txt 2> err.txt";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "loaded, but nothing to run";
    const std::string err = Slurp(dir / "err.txt");
    EXPECT_NE(err.find("needs a cage"), std::string::npos) << err;
    // Status 1 alone does not tell why the run ended. Without a loading error it comes from the
    // missing cage and not from a refused file.
    EXPECT_EQ(err.find("Error when loading"), std::string::npos) << err;
    const std::string log = LogOf(dir);
    const size_t loaded = log.find("[info] Analysis input file loaded. Jump to analysis section.");
    const size_t batch = log.find("[info] GUI disabled. Try to re-compute analysis using the stored parameters...");
    EXPECT_NE(loaded, std::string::npos) << log;
    EXPECT_NE(batch, std::string::npos) << log;
    // npos is the largest size_t, so this comparison would hold if the batch line were missing.
    // The two checks above rule that out.
    EXPECT_LT(loaded, batch);
    // Nothing was computed, so nothing but the inputs, the redirected streams and the log may be
    // left behind.
    for (const auto& e : fs::directory_iterator(dir)) {
        const std::string name = e.path().filename().string();
        EXPECT_TRUE(name == "stored.h5" || name == "write.py" || name == "out.txt" || name == "err.txt" ||
                    name.rfind("Veltrim-log-", 0) == 0)
            << "unexpected result file " << name;
    }
}

TEST(VeltrimProgram, AnalysisFileThatIsRefusedIsReportedAndEndsWithStatusTwo) {
    // Refused, unlike a stored analysis that loads and holds no cage (status 1).
    const fs::path dir = fs::absolute("batch-text");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The file exists, so it passes the parser's check (which would end with 105), but it is no
    // HDF5 file and fails when it is loaded.
    std::ofstream(dir / "stored.h5") << "plain text\n";
    const std::string cmd = "cd '" + dir.string() + "' && env -u DISPLAY '" VELTRIM_BINARY_DIR
                            "/veltrim' -a stored.h5 -g > out.txt 2> err.txt";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 2);
    const std::string err = Slurp(dir / "err.txt");
    // On stderr the line ends right after "file"; the log version checked below goes on with the
    // file name. The leading blanks belong to both.
    EXPECT_NE(err.find("   Error when loading the analysis input file\n"), std::string::npos) << err;
    // The refusal does not end the run at once: the batch step is still reached and finds no
    // analysis to work on.
    EXPECT_NE(err.find("No analysis input file"), std::string::npos) << err;
    EXPECT_NE(LogOf(dir).find("[error]    Error when loading the analysis input file: stored.h5"), std::string::npos)
        << LogOf(dir);
}

TEST(VeltrimProgram, NoDisplayIsAFailure) {
    const fs::path dir = fs::absolute("no-display");
    // Without -g the program takes the window path, and Veltrim() has removed DISPLAY. The logger
    // is already up by then, so the failure must be in the log as well.
    const Outcome r = Veltrim(dir, "");
    EXPECT_NE(r.code, 0);
    EXPECT_NE(r.err.find("cannot open the window \"Veltrim GUI\""), std::string::npos) << r.err;
    EXPECT_NE(LogOf(dir).find("[error] Cannot open the window \"Veltrim GUI\"."), std::string::npos) << LogOf(dir);
}

// A working directory that is gone: no log file can be created, the program still starts and logs to
// the console.
TEST(VeltrimProgram, LogFileThatCannotBeCreatedFallsBackToTheConsole) {
    const fs::path home = fs::absolute("no-log-file");
    fs::remove_all(home);
    fs::create_directories(home / "gone");
    // The shell removes the directory it stands in, and the program inherits that deleted
    // directory, where no file can be created. The redirections therefore need absolute paths into
    // home, which stays.
    const std::string cmd = "cd '" + (home / "gone").string() + "' && rmdir '" + (home / "gone").string() +
                            "' && env -u DISPLAY '" VELTRIM_BINARY_DIR "/veltrim' -g > '" + (home / "out.txt").string() +
                            "' 2> '" + (home / "err.txt").string() + "'";
    const int status = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 1) << "the batch road without a file, as without the log problem";
    const std::string out = Slurp(home / "out.txt"), err = Slurp(home / "err.txt");
    EXPECT_NE(err.find("Cannot create the log file ./Veltrim-log-"), std::string::npos) << err;
    // The log lines land on stdout, while the notice about the log file goes to stderr.
    EXPECT_NE(out.find("[info] Veltrim_gui logger initialized."), std::string::npos) << out;
    EXPECT_NE(out.find("[info] GUI disabled. Try to re-compute analysis using the stored parameters..."),
              std::string::npos)
        << out;
}

// A window run that the user closes ends with 0 (the logger goes down before the GUI). The window is
// closed the way a window manager does it: a WM_DELETE_WINDOW message.
TEST(VeltrimProgram, ClosingTheWindowEndsWithZero) {
    const fs::path dir = fs::absolute("window-run");
    fs::remove_all(dir);
    fs::create_directories(dir);
    // The script gets the program and a library to preload, where an empty argument means none. It
    // polls up to 60 seconds for the window, sends the close message and exits with the program's
    // own status. 90 means that no window came, 91 that the program did not end within 60 seconds
    // of the message. The restype lines matter: ctypes assumes int results, which would cut a
    // 64-bit display pointer. The pad member gives the union the full size of an XEvent, which
    // Xlib may read.
    std::ofstream(dir / "closer.py")
        << "import ctypes, os, subprocess, sys, time\n"
           "open('closer-started', 'w').close()\n"
           "env = dict(os.environ)\n"
           "if sys.argv[2]: env['LD_PRELOAD'] = sys.argv[2]  # sanitized builds keep the GL driver loaded\n"
           "p = subprocess.Popen([sys.argv[1]], stdout=open('out.txt', 'w'), stderr=open('err.txt', 'w'), env=env)\n"
           "win, deadline = None, time.time() + 60\n"
           "while win is None and time.time() < deadline and p.poll() is None:\n"
           "    r = subprocess.run(['xdotool', 'search', '--name', '^Veltrim GUI$'], capture_output=True, text=True)\n"
           "    if r.returncode == 0 and r.stdout.split(): win = int(r.stdout.split()[0])\n"
           "    else: time.sleep(0.1)\n"
           "if win is None:\n"
           "    p.kill(); p.wait(); sys.exit(90)\n"
           "time.sleep(1.0)\n"
           "x = ctypes.CDLL('libX11.so.6')\n"
           "x.XOpenDisplay.restype = ctypes.c_void_p\n"
           "x.XOpenDisplay.argtypes = [ctypes.c_char_p]\n"
           "x.XInternAtom.restype = ctypes.c_ulong\n"
           "x.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]\n"
           "class ClientMessage(ctypes.Structure):\n"
           "    _fields_ = [('type', ctypes.c_int), ('serial', ctypes.c_ulong), ('send_event', ctypes.c_int),\n"
           "                ('display', ctypes.c_void_p), ('window', ctypes.c_ulong), ('message_type', ctypes.c_ulong),\n"
           "                ('format', ctypes.c_int), ('l', ctypes.c_long * 5)]\n"
           "class Event(ctypes.Union):\n"
           "    _fields_ = [('xclient', ClientMessage), ('pad', ctypes.c_long * 24)]\n"
           "x.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.POINTER(Event)]\n"
           "x.XFlush.argtypes = [ctypes.c_void_p]\n"
           "d = x.XOpenDisplay(None)\n"
           "e = Event()\n"
           "e.xclient.type, e.xclient.display, e.xclient.window, e.xclient.format = 33, d, win, 32\n"
           "e.xclient.message_type = x.XInternAtom(d, b'WM_PROTOCOLS', 0)\n"
           "e.xclient.l[0] = x.XInternAtom(d, b'WM_DELETE_WINDOW', 0)\n"
           "x.XSendEvent(d, win, 0, 0, ctypes.byref(e))\n"
           "x.XFlush(d)\n"
           "try:\n"
           "    sys.exit(p.wait(timeout=60))\n"
           "except subprocess.TimeoutExpired:\n"
           "    p.kill(); p.wait(); sys.exit(91)\n";
    int code = -1;
    // xvfb-run -a can lose the race for a display number to a parallel run; the closer then never starts.
    for (int attempt = 0; attempt < 3; ++attempt) {
        // The mark of an earlier attempt must go, or it would vouch for one in which the script
        // never ran.
        fs::remove(dir / "closer-started");
        // The preload argument is quoted so that it is still passed when empty; the script reads
        // sys.argv[2] in any case.
        const std::string cmd = "cd '" + dir.string() +
                                "' && xvfb-run -a -s '-screen 0 1920x1080x24 -nolisten tcp -noreset' " VELTRIM_SYSTEM_PYTHON
                                " closer.py '" VELTRIM_BINARY_DIR "/veltrim' '" VELTRIM_WINDOW_PRELOAD "' > xvfb.txt 2>&1";
        const int status = std::system(cmd.c_str());
        code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        // Once the script has started, its result counts, good or bad. A program that fails is not
        // run again.
        if (fs::exists(dir / "closer-started")) break;
    }
    EXPECT_NE(code, 90) << "no window named \"Veltrim GUI\" appeared: " << Slurp(dir / "err.txt");
    EXPECT_EQ(code, 0) << Slurp(dir / "err.txt");
    const std::string log = LogOf(dir);
    // This also proves that a log was found: for the "" that LogOf() returns otherwise, the check
    // for no "[error]" would pass.
    EXPECT_NE(log.find("[info] Desired #threads = "), std::string::npos) << log;
    EXPECT_EQ(log.find("[error]"), std::string::npos) << log;
}

}  // namespace
