#include "platform/h5/H5File.h"

#include <hdf5.h>

#include <filesystem>
#include <limits>
#include <utility>
#include <vector>

namespace veltrim::h5 {

namespace {

void quiet() { H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr); }

// Closes an HDF5 handle when it goes out of scope.
struct Handle {
    hid_t id;
    herr_t (*close)(hid_t);
    Handle(hid_t i, herr_t (*c)(hid_t)) : id(i), close(c) {}
    ~Handle() {
        if (id >= 0) close(id);
    }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
};

hid_t bool_type() {
    hid_t t = H5Tenum_create(H5T_NATIVE_INT8);
    const signed char f = 0, tr = 1;
    H5Tenum_insert(t, "FALSE", &f);
    H5Tenum_insert(t, "TRUE", &tr);
    return t;
}

void write(File& file, const std::string& name, DumpMode mode, hid_t memType, hid_t fileType, int rank,
           const hsize_t* dims, const void* data) {
    quiet();
    const hid_t fid = static_cast<hid_t>(file.id());
    if (file.exist(name)) {
        if (mode == DumpMode::Create) throw Error("dataset \"" + name + "\" already exists in " + file.path());
        if (H5Ldelete(fid, name.c_str(), H5P_DEFAULT) < 0)
            throw Error("cannot replace dataset \"" + name + "\" in " + file.path());
    }
    Handle space(rank == 0 ? H5Screate(H5S_SCALAR) : H5Screate_simple(rank, dims, nullptr), H5Sclose);
    if (space.id < 0) throw Error("cannot create the dataspace of \"" + name + "\"");
    Handle set(H5Dcreate2(fid, name.c_str(), fileType, space.id, H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT), H5Dclose);
    if (set.id < 0) throw Error("cannot create dataset \"" + name + "\" in " + file.path());
    if (H5Dwrite(set.id, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, data) < 0)
        throw Error("cannot write dataset \"" + name + "\" in " + file.path());
}

// The dataset's class, its dimensions (rows, cols; scalars and 1-D give cols = 1) and element count.
struct Shape {
    H5T_class_t cls;
    size_t typeSize;
    hsize_t rows = 1, cols = 1;
    bool scalar = false;
};

Shape shape_of(hid_t set, const std::string& name) {
    Handle type(H5Dget_type(set), H5Tclose);
    Handle space(H5Dget_space(set), H5Sclose);
    if (type.id < 0 || space.id < 0) throw Error("cannot read the type of \"" + name + "\"");
    Shape s;
    s.cls = H5Tget_class(type.id);
    s.typeSize = H5Tget_size(type.id);
    const int rank = H5Sget_simple_extent_ndims(space.id);
    if (rank < 0 || rank > 2) throw Error("dataset \"" + name + "\" is not a scalar or a 2-D matrix");
    hsize_t dims[2] = {1, 1};
    if (rank > 0) H5Sget_simple_extent_dims(space.id, dims, nullptr);
    s.scalar = rank == 0;
    s.rows = dims[0];
    s.cols = rank == 2 ? dims[1] : 1;
    return s;
}

Handle open_set(const File& file, const std::string& name) {
    quiet();
    if (!file.exist(name)) throw Error("dataset \"" + name + "\" is missing in " + file.path());
    Handle set(H5Dopen2(static_cast<hid_t>(file.id()), name.c_str(), H5P_DEFAULT), H5Dclose);
    if (set.id < 0) throw Error("cannot open dataset \"" + name + "\" in " + file.path());
    return Handle(std::exchange(set.id, -1), H5Dclose);
}

void expect_class(const Shape& s, bool ok, const std::string& name, const char* what) {
    if (!ok) throw Error("dataset \"" + name + "\" is not of type " + what);
    (void)s;
}

template <class T>
T load_scalar(const File& file, const std::string& name, hid_t memType, bool classOk, const char* what) {
    Handle set = open_set(file, name);
    const Shape s = shape_of(set.id, name);
    expect_class(s, classOk ? true : false, name, what);
    if (s.rows * s.cols != 1) throw Error("dataset \"" + name + "\" is not a single value");
    T value{};
    if (H5Dread(set.id, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, &value) < 0)
        throw Error("cannot read dataset \"" + name + "\"");
    return value;
}

template <class Scalar>
Eigen::Matrix<Scalar, -1, -1> load_matrix(const File& file, const std::string& name, hid_t memType,
                                          H5T_class_t want, const char* what) {
    Handle set = open_set(file, name);
    const Shape s = shape_of(set.id, name);
    if (s.cls != want) throw Error("dataset \"" + name + "\" is not of type " + what);
    const hsize_t limit = static_cast<hsize_t>(std::numeric_limits<int>::max());
    if (s.rows > limit || s.cols > limit || (s.cols > 0 && s.rows > (hsize_t(1) << 40) / s.cols))
        throw Error("dataset \"" + name + "\" is too large");
    // Without filters the file holds every element; a dataset whose shape promises more than its
    // storage holds (declared but never written, or cut short) would only be fill values.
    const hsize_t need = s.rows * s.cols * static_cast<hsize_t>(s.typeSize);
    Handle plist(H5Dget_create_plist(set.id), H5Pclose);
    if (need > 0 && plist.id >= 0 && H5Pget_nfilters(plist.id) == 0 && H5Dget_storage_size(set.id) < need)
        throw Error("dataset \"" + name + "\" holds less data than its shape");
    Eigen::Matrix<Scalar, -1, -1, Eigen::RowMajor> m(static_cast<Eigen::Index>(s.rows),
                                                      static_cast<Eigen::Index>(s.cols));
    if (m.size() > 0 && H5Dread(set.id, memType, H5S_ALL, H5S_ALL, H5P_DEFAULT, m.data()) < 0)
        throw Error("cannot read dataset \"" + name + "\"");
    return m;
}

}  // namespace

File::File(const std::string& path, Mode mode) : path_(path) {
    quiet();
    if (mode == ReadOnly) {
        if (H5Fis_hdf5(path.c_str()) <= 0) throw Error(path + " is not an HDF5 file");
        id_ = H5Fopen(path.c_str(), H5F_ACC_RDONLY, H5P_DEFAULT);
    } else if (mode == ReadWrite && std::filesystem::exists(path)) {
        if (H5Fis_hdf5(path.c_str()) <= 0) throw Error(path + " is not an HDF5 file");
        id_ = H5Fopen(path.c_str(), H5F_ACC_RDWR, H5P_DEFAULT);
    } else if (mode == ReadWrite) {
        id_ = H5Fcreate(path.c_str(), H5F_ACC_EXCL, H5P_DEFAULT, H5P_DEFAULT);
    } else {
        id_ = H5Fcreate(path.c_str(), H5F_ACC_TRUNC, H5P_DEFAULT, H5P_DEFAULT);
    }
    if (id_ < 0) throw Error("cannot open " + path);
}

File::~File() {
    if (id_ >= 0) H5Fclose(static_cast<hid_t>(id_));
}

bool File::exist(const std::string& name) const {
    quiet();
    return H5Lexists(static_cast<hid_t>(id_), name.c_str(), H5P_DEFAULT) > 0;
}

void File::flush() {
    quiet();
    if (H5Fflush(static_cast<hid_t>(id_), H5F_SCOPE_LOCAL) < 0) throw Error("cannot flush " + path_);
}

void dump(File& file, const std::string& name, double value, DumpMode mode) {
    write(file, name, mode, H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, 0, nullptr, &value);
}

void dump(File& file, const std::string& name, int value, DumpMode mode) {
    write(file, name, mode, H5T_NATIVE_INT, H5T_STD_I32LE, 0, nullptr, &value);
}

void dump(File& file, const std::string& name, bool value, DumpMode mode) {
    Handle type(bool_type(), H5Tclose);
    const signed char v = value ? 1 : 0;
    write(file, name, mode, type.id, type.id, 0, nullptr, &v);
}

void dump(File& file, const std::string& name, const Eigen::MatrixXd& value, DumpMode mode) {
    const Eigen::Matrix<double, -1, -1, Eigen::RowMajor> m = value;
    const hsize_t dims[2] = {static_cast<hsize_t>(m.rows()), static_cast<hsize_t>(m.cols())};
    write(file, name, mode, H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, 2, dims, m.data());
}

void dump(File& file, const std::string& name, const Eigen::MatrixXi& value, DumpMode mode) {
    const Eigen::Matrix<int, -1, -1, Eigen::RowMajor> m = value;
    const hsize_t dims[2] = {static_cast<hsize_t>(m.rows()), static_cast<hsize_t>(m.cols())};
    write(file, name, mode, H5T_NATIVE_INT, H5T_STD_I32LE, 2, dims, m.data());
}

template <>
double load<double>(const File& file, const std::string& name) {
    Handle set = open_set(file, name);
    const bool ok = shape_of(set.id, name).cls == H5T_FLOAT;
    return load_scalar<double>(file, name, H5T_NATIVE_DOUBLE, ok, "double");
}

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
    if (s.cls == H5T_ENUM) {
        Handle type(bool_type(), H5Tclose);
        if (s.typeSize != 1) throw Error("dataset \"" + name + "\" is not of type bool");
        const signed char v = load_scalar<signed char>(file, name, type.id, true, "bool");
        return v != 0;
    }
    const int v = load_scalar<int>(file, name, H5T_NATIVE_INT, s.cls == H5T_INTEGER, "bool");
    return v != 0;
}

template <>
Eigen::MatrixXd load<Eigen::MatrixXd>(const File& file, const std::string& name) {
    return load_matrix<double>(file, name, H5T_NATIVE_DOUBLE, H5T_FLOAT, "double");
}

template <>
Eigen::MatrixXi load<Eigen::MatrixXi>(const File& file, const std::string& name) {
    return load_matrix<int>(file, name, H5T_NATIVE_INT, H5T_INTEGER, "int");
}

}  // namespace veltrim::h5
