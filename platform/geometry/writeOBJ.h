#pragma once
// Writing of triangle meshes as Wavefront OBJ text.

#include <Eigen/Core>

#include <string>

namespace veltrim::geometry {

// path  file to create or truncate
// V     #V x 3 vertex positions, written as "v x y z" lines (shortest text that reads back to the
//       same doubles)
// F     #F x 3 triangle indices into V (0-based), written as "f a b c" lines with 1-based indices
// error  when given, why the call failed ("cannot write \"<path>\": <reason>"), else emptied
// The file appears under path only whole: it is written to a temporary in the same folder and
// renamed onto path after every write, the flush and the close succeeded. Returns false, with no
// file under path (an existing one is left as it was), for a V that is not #V x 3 or an index
// outside V, and when the file cannot be created or a write, the flush or the close fails.
bool writeOBJ(const std::string& path, const Eigen::Ref<const Eigen::MatrixXd>& V,
              const Eigen::Ref<const Eigen::MatrixXi>& F, std::string* error = nullptr);

}  // namespace veltrim::geometry
