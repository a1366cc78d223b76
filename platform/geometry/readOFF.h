#pragma once
// Reading of OFF mesh files (text form).
//
// Accepted: a header line "OFF" (also "COFF", "NOFF", "CNOFF"), optionally followed on the same
// line by the counts; the counts line "#vertices #faces [#edges]"; one vertex per line (the first
// three numbers; further values such as colours are ignored); one face per line, "n i0 ... i(n-1)"
// with n >= 3 and 0-based indices (further values ignored; polygons are split into a fan of
// triangles i0 i(k) i(k+1)). "#" starts a comment up to the end of its line; blank lines are
// skipped; anything after the last face is ignored. Everything else (binary OFF, missing numbers, text
// where a number belongs, a non-finite coordinate, an index outside the vertex list, fewer records
// than counted) is an error. Memory grows with the records read, never with the counts alone.

#include <Eigen/Core>

#include <string>

namespace veltrim::geometry {

// path     file to read
// V        #V x 3 vertex positions (the file's units)
// F        #F x 3 triangle indices into V (0-based)
// message  on failure: what is wrong, with the path and line number
// Returns whether the file was read; on failure V and F are left unchanged.
bool readOFF(const std::string& path, Eigen::MatrixXd& V, Eigen::MatrixXi& F, std::string& message);
bool readOFF(const std::string& path, Eigen::MatrixXd& V, Eigen::MatrixXi& F);

}  // namespace veltrim::geometry
