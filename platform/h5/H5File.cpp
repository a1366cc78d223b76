/*
 * Stores scalars and matrices as HDF5 datasets and reads them back, reporting failures as Error. A
 * file opened for writing lives in memory: the dump functions go through write() into it, and
 * close() copies out the image and puts it in place on disk. The destructor closes too, unless an
 * exception is unwinding past the file. Loads open the dataset, take its shape and test type and
 * size before reading any value. HDF5 lays matrices out row by row and Eigen's default is column
 * by column, so both directions rearrange.
 */
#include "platform/h5/H5File.h"

#include "platform/file/AtomicFile.h"

#include <hdf5.h>

#include <algorithm>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <new>
#include <limits>
#include <utility>
#include <vector>

namespace veltrim::h5 {

namespace {

// Stops HDF5 from printing its error stack to stderr. The stack itself is still filled, which is
// what hdf5_reason() reads.
void quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// Closes an HDF5 handle when it goes out of scope.
struct Handle {
    // A negative id means nothing is open, so the result of a failed call can be wrapped first and
    // tested afterwards.
    hid_t id;
    herr_t (*close)(hid_t);
    Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
    ~Handle() {
        if (id >= 0) close(id);
    }
    // A copy would close the same id a second time.
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

// Builds the one-byte enum that stands for bool, the form h5py uses as well. The caller owns the
// returned type and must close it. The member names matter: HDF5 matches enum members by name when
// it converts.
hid_t bool_type() {
    hid_t t = H5Tenum_create(H5T_NATIVE_INT8);
    const signed char f = 0, tr = 1;
    H5Tenum_insert(t, "FALSE", &f);
    H5Tenum_insert(t, "TRUE", &tr);
    return t;
}

// memType describes the buffer at data and fileType the stored form; HDF5 converts between them.
// With rank 0 dims is not read and may be null.
void write(File& file, const std::string& name, DumpMode mode, hid_t memType, hid_t fileType, int rank,
           const hsize_t* dims, const void* data) {
    quiet();
    const hid_t fid = static_cast<hid_t>(file.id());
    // An existing dataset is unlinked and created anew rather than overwritten, because its type
    // cannot change in place and the new value may have another shape.
    if (file.exist(name)) {
        if (mode == DumpMode::Create) throw Error("dataset \"" + name + "\" already exists in " + file.path());
        if (H5Ldelete(fid, name.c_str(), H5P_DEFAULT) < 0)
            throw Error("cannot replace dataset \"" + name + "\" in " + file.path());
    }
    Handle space(rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, nullptr), H5Sclose);
    if (space.id < 0) throw Error("cannot create the dataspace of \"" + name + "\"");
    // The default link properties create no missing groups, so a name such as "a/b" works only
    // when group a exists.
    Handle set(H5Dcreate2(fid, name.c_str(), fileType, space.id, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
    if (set.id < 0) throw Error("cannot create dataset \"" + name + "\" in " + file.path());
    if (H5Dwrite(set.id, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
        throw Error("cannot write dataset \"" + name + "\" in " + file.path());
}

// HDF5's own reason for the failure just reported: the innermost entry of the error stack.
std::string hdf5_reason() {
    // Call this straight after the failing HDF5 call, since a later one may reset the stack. The
    // result is either empty or starts with ": ", so it can be appended to a message as it is.
    std::string reason;
    // HDF5 takes a plain function pointer, so the lambda captures nothing and gets the string
    // through the void pointer. Entry 0 of an upward walk is the innermost one.
    H5Ewalk2(
        H5E_DEFAULT, H5E_WALK_UPWARD,
        [](unsigned n, const H5E_error2_t* e, void* out) -> herr_t {
            if (n == 0 && e && e->desc) *static_cast<std::string*>(out) = e->desc;
            return 0;
        },
        &reason);
    H5Eclear2(H5E_DEFAULT);
    return reason.empty() ? std::string() : ": " + reason;
}

// The dataset's class, its dimensions (rows, cols; scalars and 1-D give cols = 1) and element count.
struct Shape {
    H5T_class_t cls;
    size_t typeSize;
    hsize_t rows = 1, cols = 1;
    int rank = 0;
};

// No number the loads convert to is wider than 16 bytes; HDF5 would allocate a conversion buffer
// of the file type's width per element.
constexpr size_t kMaxTypeSize = 16;

Shape shape_of(hid_t set, const std::string& name) {
    Handle type(H5Dget_type(set), H5Tclose);
    if (type.id < 0) throw Error("cannot read the datatype of \"" + name + "\"" + hdf5_reason());
    Handle space(H5Dget_space(set), H5Sclose);
    if (space.id < 0) throw Error("cannot read the dataspace of \"" + name + "\"" + hdf5_reason());
    Shape s;
    s.cls = H5Tget_class(type.id);
    s.typeSize = H5Tget_size(type.id);
    if (s.cls == H5T_NO_CLASS || s.typeSize == 0)
        throw Error("cannot read the datatype of \"" + name + "\"" + hdf5_reason());
    // A null dataspace has rank 0 like a scalar, so it must be told apart here before the rank is
    // used.
    const H5S_class_t kind = H5Sget_simple_extent_type(space.id);
    if (kind == H5S_NULL) throw Error("dataset \"" + name + "\" has a null dataspace: it holds no value");
    if (kind == H5S_NO_CLASS) throw Error("cannot read the dataspace of \"" + name + "\"" + hdf5_reason());
    // The rank is bounded before the dimensions are fetched, because dims has room for two entries
    // only. For a scalar nothing is fetched and both stay 1.
    const int rank = H5Sget_simple_extent_ndims(space.id);
    if (rank < 0 || rank > 2) throw Error("dataset \"" + name + "\" is not a scalar or a 2-D matrix");
    hsize_t dims[2] = {1, 1};
    if (rank > 0 && H5Sget_simple_extent_dims(space.id, dims, nullptr) < 0)
        throw Error("cannot read the shape of \"" + name + "\"" + hdf5_reason());
    s.rank = rank;
    s.rows = dims[0];
    s.cols = rank == 2 ? dims[1] : 1;
    return s;
}

void check_type_width(const Shape& s, const std::string& name) {
    if (s.typeSize > kMaxTypeSize)
        throw Error("dataset \"" + name + "\" has a datatype " + std::to_string(s.typeSize) +
                    " bytes wide: no number is that wide");
}

// Looks the link up before opening it, so that a missing dataset, a failed lookup and a dataset
// that will not open each get their own message.
Handle open_set(const File& file, const std::string& name) {
    quiet();
    const htri_t there = H5Lexists(static_cast<hid_t>(file.id()), name.c_str(), H5P_DEFAULT);
    if (there < 0) throw Error("cannot look up dataset \"" + name + "\" in " + file.path() + hdf5_reason());
    if (there == 0) throw Error("dataset \"" + name + "\" is missing in " + file.path());
    Handle set(H5Dopen2(static_cast<hid_t>(file.id()), name.c_str(), H5P_DEFAULT), H5Dclose);
    if (set.id < 0) throw Error("cannot open dataset \"" + name + "\" in " + file.path() + hdf5_reason());
    // Handle can be neither copied nor moved, so the id is handed to a new one; the -1 left behind
    // keeps the local destructor from closing it.
    return Handle(std::exchange(set.id, -1), H5Dclose);
}

// Reads one value of type T, which must match memType in size. The caller decides from the
// dataset's class whether the type fits and passes that as classOk. A vector of length 1 or a 1 x
// 1 matrix is accepted like a true scalar.
template <class T>
T load_scalar(const File& file, const std::string& name, hid_t memType, bool classOk, const char* what) {
    Handle set = open_set(file, name);
    const Shape s = shape_of(set.id, name);
    if (!classOk) throw Error("dataset \"" + name + "\" is not of type " + what);
    check_type_width(s, name);
    if (s.rows * s.cols != 1) throw Error("dataset \"" + name + "\" is not a single value");
    T value{};
    if (H5Dread(set.id, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0)
        throw Error("cannot read dataset \"" + name + "\"" + hdf5_reason());
    return value;
}

// Deflate expands its output at most about 1032 times; shuffle and the checksum keep the size.
constexpr hsize_t kMaxDeflateRatio = 1100;

// A shape that the stored bytes cannot fill is refused before anything is allocated: without
// filters the file must hold every byte (a dataset declared but never written, or cut short, would
// only be fill values); compressed with deflate it cannot hold more than deflate's ratio allows.
void check_storage(hid_t set, const std::string& name, hsize_t need) {
    // An empty dataset may rightly store nothing; without this return the deflate test below would
    // refuse it for stored == 0.
    if (need == 0) return;
    Handle plist(H5Dget_create_plist(set), H5Pclose);
    if (plist.id < 0) throw Error("cannot read the storage settings of \"" + name + "\"" + hdf5_reason());
    const int nFilters = H5Pget_nfilters(plist.id);
    if (nFilters < 0) throw Error("cannot read the filters of \"" + name + "\"" + hdf5_reason());
    // This is the space allocated in the file, after compression; it is 0 for a dataset whose
    // storage was never allocated.
    const hsize_t stored = H5Dget_storage_size(set);
    if (nFilters == 0) {
        if (stored < need)
            throw Error("dataset \"" + name + "\" holds less data than its shape (" + std::to_string(stored) + " of " +
                        std::to_string(need) + " bytes stored)");
        return;
    }
    // The ratio is a bound for deflate only, so a single filter outside the three named below
    // switches the test off for the whole dataset.
    bool deflateOnly = true;
    for (int i = 0; i < nFilters; ++i) {
        unsigned flags = 0;
        size_t nValues = 0;
        unsigned config = 0;
        const H5Z_filter_t f = H5Pget_filter2(plist.id, static_cast<unsigned>(i), &flags, &nValues, nullptr, 0,
                                              nullptr, &config);
        if (f != H5Z_FILTER_DEFLATE && f != H5Z_FILTER_SHUFFLE && f != H5Z_FILTER_FLETCHER32) deflateOnly = false;
    }
    // stored == 0 is tested first to avoid a division by zero. For 8000000 declared bytes, 8000
    // stored give a ratio of 1000 and pass, while 7000 give 1142 and are refused.
    if (deflateOnly && (stored == 0 || need / stored > kMaxDeflateRatio))
        throw Error("dataset \"" + name + "\" declares " + std::to_string(need) + " bytes but stores only " +
                    std::to_string(stored) + " compressed bytes: more than compression can expand them to");
}

// 2^31 elements, which is 16 GiB of doubles.
constexpr hsize_t kMaxElements = hsize_t(1) << 31;

// Runs all checks on type, width, shape and storage before it allocates, so a file cannot demand
// memory merely by declaring a huge shape.
template <class Scalar>
Eigen::Matrix<Scalar, -1, -1> load_matrix(const File& file, const std::string& name, hid_t memType,
                                          H5T_class_t want, const char* what, long long maxRows, long long maxCols) {
    Handle set = open_set(file, name);
    const Shape s = shape_of(set.id, name);
    if (s.cls != want) throw Error("dataset \"" + name + "\" is not of type " + what);
    check_type_width(s, name);
    // A negative limit counts as 0; cast directly to the unsigned type it would become huge and
    // allow everything.
    const hsize_t rowLimit = static_cast<hsize_t>(std::max(0LL, maxRows));
    const hsize_t colLimit = static_cast<hsize_t>(std::max(0LL, maxCols));
    if (s.rows > rowLimit)
        throw Error("dataset \"" + name + "\" has " + std::to_string(s.rows) + " rows, more than the " +
                    std::to_string(rowLimit) + " allowed");
    if (s.cols > colLimit)
        throw Error("dataset \"" + name + "\" has " + std::to_string(s.cols) + " columns, more than the " +
                    std::to_string(colLimit) + " allowed");
    // Dividing instead of multiplying avoids overflow: with 3 columns up to 715827882 rows pass.
    // Together with the 16-byte width limit this keeps the byte count passed to check_storage() at
    // or below 2^35, so that product cannot wrap.
    if (s.cols > 0 && s.rows > kMaxElements / s.cols)
        throw Error("dataset \"" + name + "\" is too large (" + std::to_string(s.rows) + " x " +
                    std::to_string(s.cols) + ")");
    check_storage(set.id, name, s.rows * s.cols * static_cast<hsize_t>(s.typeSize));

    Eigen::Matrix<Scalar, -1, -1> m;
    // Turns an allocation failure into Error, so callers have one exception type to handle for a
    // matrix that does not fit.
    try {
        m.resize(static_cast<Eigen::Index>(s.rows), static_cast<Eigen::Index>(s.cols));
    } catch (const std::bad_alloc&) {
        throw Error("not enough memory to read dataset \"" + name + "\" (" + std::to_string(s.rows) + " x " +
                    std::to_string(s.cols) + " values)");
    }
    // An empty matrix keeps its shape, for example 0 x 3, and needs no read.
    if (m.size() == 0) return m;
    // Scalars and vectors have a single column, where row and column order coincide, so one read
    // fills the matrix.
    if (s.rank < 2) {
        if (H5Dread(set.id, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, m.data()) < 0)
            throw Error("cannot read dataset \"" + name + "\"" + hdf5_reason());
        return m;
    }
    // The file is row-major and the matrix column-major: read each column of the file straight
    // into its column, no copy of the whole matrix.
    Handle fileSpace(H5Dget_space(set.id), H5Sclose);
    // The memory side is a plain run of s.rows values, which fits a column of m because the matrix
    // is column-major and its columns are contiguous.
    const hsize_t one[1] = {s.rows};
    Handle memSpace(H5Screate_simple(1, one, nullptr), H5Sclose);
    if (fileSpace.id < 0 || memSpace.id < 0) throw Error("cannot read dataset \"" + name + "\"" + hdf5_reason());
    for (hsize_t c = 0; c < s.cols; ++c) {
        // For a 4 x 3 dataset and c = 1, start {0, 1} and count {4, 1} pick the four values of the
        // second column. H5S_SELECT_SET replaces the previous selection, so the same dataspace
        // serves each pass.
        const hsize_t start[2] = {0, c}, count[2] = {s.rows, 1};
        if (H5Sselect_hyperslab(fileSpace.id, H5S_SELECT_SET, start, nullptr, count, nullptr) < 0 ||
            H5Dread(set.id, memType, memSpace.id, fileSpace.id, H5P_DEFAULT, m.col(static_cast<Eigen::Index>(c)).data()) < 0)
            throw Error("cannot read dataset \"" + name + "\"" + hdf5_reason());
    }
    return m;
}

constexpr long long kMaxDim = std::numeric_limits<int>::max();

}  // namespace

// uncaught_ records how many exceptions are in flight at construction. The destructor compares
// against it, so a File created during unwinding still closes normally unless a further exception
// starts.
File::File(const std::string& path, Mode mode) : path_(path), uncaught_(std::uncaught_exceptions()) {
    quiet();
    // Read-only files are read from disk directly, without the in-memory copy. H5Fis_hdf5 gives 0
    // for another format and a negative value on failure; both are refused here.
    if (mode == ReadOnly) {
        if (H5Fis_hdf5(path.c_str()) <= 0) throw Error(path + " is not an HDF5 file");
        id_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
        if (id_ < 0) throw Error("cannot open " + path);
        return;
    }
    // In memory (the core driver without a backing store); close() writes the image. A strong
    // close degree ends every object still open in the file with it.
    Handle fapl(H5Pcreate(H5P_FILE_ACCESS), H5Pclose);
    // The in-memory file grows in steps of 1 MiB; the false means HDF5 itself writes nothing back
    // to disk.
    if (fapl.id < 0 || H5Pset_fapl_core(fapl.id, size_t(1) << 20, false) < 0 ||
        H5Pset_fclose_degree(fapl.id, H5F_CLOSE_STRONG) < 0)
        throw Error("cannot open " + path + hdf5_reason());
    // ReadWrite on an existing path loads the old content into memory; otherwise the file starts
    // empty. Either way the file on disk keeps its content until close().
    if (mode == ReadWrite && std::filesystem::exists(path)) {
        if (H5Fis_hdf5(path.c_str()) <= 0) throw Error(path + " is not an HDF5 file");
        id_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, fapl.id);
    } else {
        id_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, fapl.id);
    }
    if (id_ < 0) throw Error("cannot open " + path + hdf5_reason());
    writing_ = true;
}

void File::close() {
    if (id_ < 0) return;
    quiet();
    // The id is given up first, so if a later step throws, neither a second close() nor the
    // destructor touches the file again.
    const hid_t id = static_cast<hid_t>(std::exchange(id_, -1));
    if (!writing_) {
        if (H5Fclose(id) < 0) throw Error("cannot close " + path_ + hdf5_reason());
        return;
    }
    std::string why;
    std::vector<char> image;
    // Data still held in HDF5's caches has to reach the in-memory file before its image is taken.
    if (H5Fflush(id, H5F_SCOPE_GLOBAL) < 0) {
        why = "cannot complete the file" + hdf5_reason();
    } else {
        // With a null buffer the call only returns the size; the second call copies and must
        // deliver exactly that many bytes.
        const ssize_t size = H5Fget_file_image(id, nullptr, 0);
        try {
            if (size > 0) image.resize(static_cast<size_t>(size));
        } catch (const std::bad_alloc&) {
            why = "not enough memory for the file image (" + std::to_string(size) + " bytes)";
        }
        if (why.empty() && (size <= 0 || H5Fget_file_image(id, image.data(), image.size()) != size))
            why = "cannot take the file image" + hdf5_reason();
    }
    // Only memory is freed here: this close does no I/O.
    if (H5Fclose(id) < 0 && why.empty()) why = "cannot close the file" + hdf5_reason();
    // Thrown only after H5Fclose, so the HDF5 file is released even when an earlier step failed.
    // The first reason recorded is the one reported.
    if (!why.empty()) throw Error("cannot write \"" + path_ + "\": " + why);
    file::AtomicFile out(path_);
    if (!out.write(image.data(), image.size()) || !out.commit()) throw Error(out.error());
}

File::~File() {
    if (id_ < 0) return;
    if (writing_ && std::uncaught_exceptions() > uncaught_) {
        // Left by an exception: what was dumped is dropped, the disk is not touched.
        H5Fclose(static_cast<hid_t>(std::exchange(id_, -1)));
        return;
    }
    // A destructor must not throw, so the error only goes to stderr. Code that has to know whether
    // the file was written must call close() itself.
    try {
        close();
    } catch (const Error& e) {
        std::fprintf(stderr, "%s\n", e.what());
    }
}

// A failed lookup also counts as absent, for instance "a/b" without group a; write() then goes on
// and reports the failed creation.
bool File::exist(const std::string& name) const {
    quiet();
    return H5Lexists(static_cast<hid_t>(id_), name.c_str(), H5P_DEFAULT) > 0;
}

// For a file opened for writing this reaches only the copy in memory; the disk changes in close().
void File::flush() {
    quiet();
    if (H5Fflush(static_cast<hid_t>(id_), H5F_SCOPE_LOCAL) < 0) throw Error("cannot flush " + path_);
}

// The file types used by the numeric dumps are fixed little-endian ones, so the stored form does
// not depend on the machine.
void dump(File& file, const std::string& name, double value, DumpMode mode) {
    write(file, name, mode, H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, 0, nullptr, &value);
}

void dump(File& file, const std::string& name, int value, DumpMode mode) {
    write(file, name, mode, H5T_NATIVE_INT, H5T_STD_I32LE, 0, nullptr, &value);
}

void dump(File& file, const std::string& name, bool value, DumpMode mode) {
    Handle type(bool_type(), H5Tclose);
    // The enum is one byte wide, so the value is passed from a one-byte variable and not from the
    // bool itself.
    const signed char v = value ? 1 : 0;
    write(file, name, mode, type.id, type.id, 0, nullptr, &v);
}

void dump(File& file, const std::string& name, const Eigen::MatrixXd& value, DumpMode mode) {
    // HDF5 expects the buffer row by row, so the matrix is copied into that order: a 2 x 3 matrix
    // goes out as its first three values, then the next three. The copy doubles the memory held
    // during the write.
    const Eigen::Matrix<double, -1, -1, Eigen::RowMajor> m = value;
    const hsize_t dims[2] = {static_cast<hsize_t>(m.rows()), static_cast<hsize_t>(m.cols())};
    write(file, name, mode, H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, 2, dims, m.data());
}

void dump(File& file, const std::string& name, const Eigen::MatrixXi& value, DumpMode mode) {
    const Eigen::Matrix<int, -1, -1, Eigen::RowMajor> m = value;
    const hsize_t dims[2] = {static_cast<hsize_t>(m.rows()), static_cast<hsize_t>(m.cols())};
    write(file, name, mode, H5T_NATIVE_INT, H5T_STD_I32LE, 2, dims, m.data());
}

// Opens the dataset once to learn its class and again inside load_scalar(). A 32-bit float is
// converted to double, but an integer dataset is refused.
template <>
double load<double>(const File& file, const std::string& name) {
    Handle set = open_set(file, name);
    const bool ok = shape_of(set.id, name).cls == H5T_FLOAT;
    return load_scalar<double>(file, name, H5T_NATIVE_DOUBLE, ok, "double");
}

// A stored bool is refused here, because its class is H5T_ENUM and not H5T_INTEGER.
template <>
int load<int>(const File& file, const std::string& name) {
    Handle set = open_set(file, name);
    const bool ok = shape_of(set.id, name).cls == H5T_INTEGER;
    return load_scalar<int>(file, name, H5T_NATIVE_INT, ok, "int");
}

template <>
bool load<bool>(const File& file, const std::string& name) {
    Handle set = open_set(file, name);
    const Shape s = shape_of(set.id, name);
    // Two stored forms are accepted: a one-byte enum, read through bool_type(), and an integer,
    // where any non-zero value such as 2 counts as true.
    if (s.cls == H5T_ENUM) {
        Handle type(bool_type(), H5Tclose);
        if (s.typeSize != 1) throw Error("dataset \"" + name + "\" is not of type bool");
        const signed char v = load_scalar<signed char>(file, name, type.id, true, "bool");
        return v != 0;
    }
    const int v = load_scalar<int>(file, name, H5T_NATIVE_INT, s.cls == H5T_INTEGER, "bool");
    return v != 0;
}

// maxRows and maxCols let the caller bound the shape before memory is taken for it; a larger
// dataset raises Error.
Eigen::MatrixXd load_doubles(const File& file, const std::string& name, long long maxRows, long long maxCols) {
    return load_matrix<double>(file, name, H5T_NATIVE_DOUBLE, H5T_FLOAT, "double", maxRows, maxCols);
}

Eigen::MatrixXi load_ints(const File& file, const std::string& name, long long maxRows, long long maxCols) {
    return load_matrix<int>(file, name, H5T_NATIVE_INT, H5T_INTEGER, "int", maxRows, maxCols);
}

// Without limits from the caller each dimension may reach INT_MAX, but the cap on the total
// element count still applies.
template <>
Eigen::MatrixXd load<Eigen::MatrixXd>(const File& file, const std::string& name) {
    return load_doubles(file, name, kMaxDim, kMaxDim);
}

template <>
Eigen::MatrixXi load<Eigen::MatrixXi>(const File& file, const std::string& name) {
    return load_ints(file, name, kMaxDim, kMaxDim);
}

}  // namespace veltrim::h5
