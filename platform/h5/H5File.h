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
    // ReadOnly: an existing HDF5 file. ReadWrite: an existing file opened unchanged, or a new one.
    // Overwrite: a new, empty file (an existing one is truncated).
    enum Mode { ReadOnly, ReadWrite, Overwrite };
    File(const std::string& path, Mode mode);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool exist(const std::string& name) const;
    // Writes everything dumped so far to disk.
    void flush();
    const std::string& path() const { return path_; }
    long long id() const { return id_; }

private:
    std::string path_;
    long long id_ = -1;
};

// Overwrite replaces a dataset of the same name; Create refuses it ("already exists") and leaves
// the file as it was.
enum class DumpMode { Overwrite, Create };

void dump(File& file, const std::string& name, double value, DumpMode mode = DumpMode::Overwrite);
void dump(File& file, const std::string& name, int value, DumpMode mode = DumpMode::Overwrite);
void dump(File& file, const std::string& name, bool value, DumpMode mode = DumpMode::Overwrite);
void dump(File& file, const std::string& name, const Eigen::MatrixXd& value, DumpMode mode = DumpMode::Overwrite);
void dump(File& file, const std::string& name, const Eigen::MatrixXi& value, DumpMode mode = DumpMode::Overwrite);

// How a load treats the stored datatype. Convertible: any number of the kind (float for double,
// integer for int, enum or integer for bool) is converted. AsDumped: only the datatype dump writes
// (IEEE 64-bit little-endian float, 32-bit signed little-endian integer, the 1-byte FALSE/TRUE enum);
// any other is refused with the dataset's name and what it holds (a damaged header would otherwise
// be converted silently: a 2-byte float, another byte order, integers for doubles).
enum class Stored { Convertible, AsDumped };

// Loads a dataset of that kind (a scalar or a one-element dataset for the scalar forms, at most 2-D
// for the matrices).
// Each failure has its own reason: the dataset is missing, cannot be looked up or opened (with
// HDF5's own reason), has a null dataspace, a datatype wider than any number (more than 16 bytes),
// a shape its storage cannot hold (fewer stored bytes than the shape needs, or, compressed, more
// than deflate can expand them to), more rows or columns than allowed, or no memory to read into.
template <class T>
T load(const File& file, const std::string& name, Stored stored = Stored::Convertible);

// The matrix loads with bounds: a dataset of more than maxRows rows or maxCols columns is refused
// before anything is allocated or read. The unbounded forms allow 2^31 - 1 rows and columns and
// 2^31 elements.
Eigen::MatrixXd load_doubles(const File& file, const std::string& name, long long maxRows, long long maxCols,
                             Stored stored = Stored::Convertible);
Eigen::MatrixXi load_ints(const File& file, const std::string& name, long long maxRows, long long maxCols,
                          Stored stored = Stored::Convertible);

template <>
double load<double>(const File& file, const std::string& name, Stored stored);
template <>
int load<int>(const File& file, const std::string& name, Stored stored);
template <>
bool load<bool>(const File& file, const std::string& name, Stored stored);
template <>
Eigen::MatrixXd load<Eigen::MatrixXd>(const File& file, const std::string& name, Stored stored);
template <>
Eigen::MatrixXi load<Eigen::MatrixXi>(const File& file, const std::string& name, Stored stored);

}  // namespace veltrim::h5
