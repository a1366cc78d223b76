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
    // fit; returns false (and says why on standard error) when the file cannot be written.
    bool write_mesh(const std::string& path, const Eigen::MatrixXd& points, const Eigen::MatrixXi& cells);

    void clear();

private:
    bool binary_;
    bool hasTime_ = false;
    double time_ = 0;
    std::vector<std::pair<std::string, Eigen::MatrixXd>> pointFields_, cellFields_;
};

}  // namespace veltrim::fem
