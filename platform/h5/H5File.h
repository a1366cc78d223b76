#pragma once
// Thin dump/load of scalars and 2-D matrices into HDF5 files, over the HDF5 C library.
// Layout: a scalar is a dataset with a scalar dataspace; a matrix is a rows x columns dataset in
// row-major order; doubles are IEEE 64-bit floats, ints 32-bit signed integers, bools an 8-bit
// enum {FALSE = 0, TRUE = 1}. Every failure throws h5::Error with a readable message.

#include <Eigen/Core>

#include <stdexcept>
#include <string>

namespace veltrim::h5 {

struct Error : std::runtime_error {
    using std::runtime_error::runtime_error;
};

class File {
public:
    // ReadOnly: an existing HDF5 file, read from disk. ReadWrite: the content of an existing file,
    // or a new one. Overwrite: a new, empty file (an existing one is replaced).
    // A file opened to be written is built in memory and reaches the disk only in close(), whole: it
    // is written to a temporary in the same folder and renamed onto path. So libhdf5 never meets a
    // failing disk (a file whose close failed would stay in its tables and crash it at exit), and
    // no reader sees a cut file; until then a file already under path keeps its old content.
    enum Mode { ReadOnly, ReadWrite, Overwrite };
    File(const std::string& path, Mode mode);
    // A file still open is closed: one being written is put on disk as close() does (a failure
    // goes to standard error), or discarded while an exception leaves the scope that opened it.
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    // Closes the file; a file being written is put on disk first. Throws h5::Error naming the file
    // and the reason (the system's, for a failed write) when that fails; nothing is then left
    // under path, and the file is closed either way.
    void close();

    bool exist(const std::string& name) const;
    // Completes everything dumped so far: on disk for a file read from disk, in memory for a file
    // being written (close() puts that on disk).
    void flush();
    const std::string& path() const { return path_; }
    long long id() const { return id_; }

private:
    std::string path_;
    long long id_ = -1;
    bool writing_ = false;
    int uncaught_ = 0;  // exceptions in flight when the file was opened
};

// Overwrite replaces a dataset of the same name; Create refuses it ("already exists") and leaves
// the file as it was.
enum class DumpMode { Overwrite, Create };

void dump(File& file, const std::string& name, double value, DumpMode mode = DumpMode::Overwrite);
void dump(File& file, const std::string& name, int value, DumpMode mode = DumpMode::Overwrite);
void dump(File& file, const std::string& name, bool value, DumpMode mode = DumpMode::Overwrite);
void dump(File& file, const std::string& name, const Eigen::MatrixXd& value, DumpMode mode = DumpMode::Overwrite);
void dump(File& file, const std::string& name, const Eigen::MatrixXi& value, DumpMode mode = DumpMode::Overwrite);

// Loads a dataset of exactly that kind (float for double, integer for int, enum or integer for
// bool; a scalar or a one-element dataset for the scalar forms, at most 2-D for the matrices).
// Each failure has its own reason: the dataset is missing, cannot be looked up or opened (with
// HDF5's own reason), has a null dataspace, a datatype wider than any number (more than 16 bytes),
// a shape its storage cannot hold (fewer stored bytes than the shape needs, or, compressed, more
// than deflate can expand them to), more rows or columns than allowed, or no memory to read into.
template <class T>
T load(const File& file, const std::string& name);

// The matrix loads with bounds: a dataset of more than maxRows rows or maxCols columns is refused
// before anything is allocated or read. The unbounded forms allow 2^31 - 1 rows and columns and
// 2^31 elements.
Eigen::MatrixXd load_doubles(const File& file, const std::string& name, long long maxRows, long long maxCols);
Eigen::MatrixXi load_ints(const File& file, const std::string& name, long long maxRows, long long maxCols);

template <>
double load<double>(const File& file, const std::string& name);
template <>
int load<int>(const File& file, const std::string& name);
template <>
bool load<bool>(const File& file, const std::string& name);
template <>
Eigen::MatrixXd load<Eigen::MatrixXd>(const File& file, const std::string& name);
template <>
Eigen::MatrixXi load<Eigen::MatrixXi>(const File& file, const std::string& name);

}  // namespace veltrim::h5
