#pragma once
// Writer of the marker-mesh VTK XML unstructured-grid files (".vtu") of the stage-8 exports: one
// piece with the points, double point fields, double cell fields and surface cells, every array
// inline as base64 ("binary" format: a UInt64 byte count followed by the little-endian data, encoded
// as one run). Separate from the finite-element layer's writer.
//
// Use: add_field / add_cell_field for one file, then write_tet_mesh; the fields are dropped after
// every write. The names of the last scalar and vector point fields outlive the write, so every
// later file of the same writer carries a point-data element naming them.

#include <Eigen/Core>

#include <string>
#include <vector>

namespace veltrim {

template <typename T>
class VTKDataNode;

class VTUWriter {
public:
    // Only the inline base64 form is written; binary is kept as given.
    explicit VTUWriter(bool binary);
    ~VTUWriter();
    VTUWriter(const VTUWriter&) = delete;
    VTUWriter& operator=(const VTUWriter&) = delete;

    // values  #points x K; entries below 1e-16 in magnitude become 0 (NaN stays). K = 1 goes to
    //         add_scalar_field, any other K to add_vector_field.
    void add_field(const std::string& name, const Eigen::MatrixXd& values);
    void add_scalar_field(const std::string& name, const Eigen::MatrixXd& values);
    void add_vector_field(const std::string& name, const Eigen::MatrixXd& values);
    // values  #cells x K, one row per cell, same 1e-16 rule; written in a CellData element that
    //         names the last scalar and vector cell field of this file.
    void add_cell_field(const std::string& name, const Eigen::MatrixXd& values);

    // path  file to create or truncate
    // V     P x 3 point positions (P x 2: z = 0), written unchanged
    // F     C x k point indices per cell; k = 3 triangles (type 5), k = 4 quads (type 9), any other
    //       k is logged as an error and written with type -1
    // The file appears under path only whole: it is written to a temporary in the same folder and
    // renamed onto path after every write, the flush and the close succeeded. Returns false, with
    // no file under path (an existing one is left as it was), error() naming the file and the
    // system's reason and the fields dropped, when any of that fails; true otherwise.
    bool write_tet_mesh(const std::string& path, const Eigen::MatrixXd& V, const Eigen::MatrixXi& F);
    // Why the last write_tet_mesh failed ("cannot write \"<path>\": <reason>"); empty after a success.
    const std::string& error() const { return error_; }

    // Drops the fields; the scalar and vector names stay.
    void clear();

    bool binary;
    std::vector<VTKDataNode<double>> point_fields;
    std::string scalars_name;
    std::string vectors_name;
    std::vector<VTKDataNode<double>> cell_fields;

private:
    std::string error_;
};

}  // namespace veltrim
