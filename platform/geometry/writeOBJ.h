#pragma once
// Writing of triangle meshes as Wavefront OBJ text.

#include <Eigen/Core>

#include <string>

namespace veltrim::geometry {

// path  file to create or truncate
// V     #V x 3 vertex positions, written as "v x y z" lines (shortest text that reads back to the
//       same doubles)
// F     #F x 3 triangle indices into V (0-based), written as "f a b c" lines with 1-based indices
// Returns false, with no file created, for a V that is not #V x 3 or an index outside V, and false
// when the file cannot be opened or a write fails (a partly written file can then remain).
bool writeOBJ(const std::string& path, const Eigen::Ref<const Eigen::MatrixXd>& V,
              const Eigen::Ref<const Eigen::MatrixXi>& F);

}  // namespace veltrim::geometry
