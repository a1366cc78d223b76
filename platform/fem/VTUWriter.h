#pragma once
// The finite-element layer's writer of VTK XML unstructured-grid files (".vtu"): one piece with the
// points, point fields, cell fields and cells (triangles or tetrahedra), every array Float64 except
// the cell lists (Int64 connectivity and offsets, UInt8 types). binary = true writes each array
// inline as base64 ("binary" format: a UInt64 byte count, then the little-endian data, encoded
// together); false writes ASCII. Fields are written in the order added and cleared after a
// successful write.

#include <Eigen/Core>

#include <string>
#include <utility>
#include <vector>

namespace veltrim::fem {

class VTUWriter {
public:
    explicit VTUWriter(bool binary = true);

    // Point field: one row per point, 1 or more components (columns).
    void add_field(const std::string& name, const Eigen::MatrixXd& data);
    // Cell field: one row per cell.
    void add_cell_field(const std::string& name, const Eigen::MatrixXd& data);
    // Time written as the field-data array "TimeValue".
    void set_time(double t);

    // points: N x 3 (or N x 2, z = 0); cells: M x 3 triangles or M x 4 tetrahedra (indices into
    // points). Throws std::invalid_argument when a field's rows, a cell index or the shapes do not
    // fit; returns false (and says why on standard error and in error()) when the file cannot be
    // written. The file appears under path only whole: it is written to a temporary in the same
    // folder and renamed onto path after every write, the flush and the close succeeded; on failure
    // nothing is left under path (an existing file keeps its old content).
    bool write_mesh(const std::string& path, const Eigen::MatrixXd& points, const Eigen::MatrixXi& cells);
    // Why the last write_mesh failed ("cannot write \"<path>\": <reason>"); empty after a success.
    const std::string& error() const { return error_; }

    void clear();

private:
    bool binary_;
    bool hasTime_ = false;
    double time_ = 0;
    std::vector<std::pair<std::string, Eigen::MatrixXd>> pointFields_, cellFields_;
    std::string error_;
};

}  // namespace veltrim::fem
