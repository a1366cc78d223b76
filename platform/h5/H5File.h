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
    enum Mode { ReadOnly, Overwrite };
    File(const std::string& path, Mode mode);
    ~File();
    File(const File&) = delete;
    File& operator=(const File&) = delete;

    bool exist(const std::string& name) const;
    const std::string& path() const { return path_; }
    long long id() const { return id_; }

private:
    std::string path_;
    long long id_ = -1;
};

void dump(File& file, const std::string& name, double value);
void dump(File& file, const std::string& name, int value);
void dump(File& file, const std::string& name, bool value);
void dump(File& file, const std::string& name, const Eigen::MatrixXd& value);
void dump(File& file, const std::string& name, const Eigen::MatrixXi& value);

// Loads a dataset of exactly that kind (float for double, integer for int, enum or integer for
// bool; a scalar or a one-element dataset for the scalar forms, at most 2-D for the matrices).
template <class T>
T load(const File& file, const std::string& name);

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
