#pragma once
// Tetrahedral meshing of a piecewise linear complex (points and triangles) with TetGen.
//
// TetGen 1.5 ends the whole process when it meets input it cannot mesh (it throws, then frees
// memory twice while unwinding, or it crashes outright, for instance on intersecting triangles).
// So it runs in a child process made with fork(): the child only meshes and writes the result into
// a pipe (write(2) of counts and raw numbers, see tetgen_pipe.h), then leaves with _exit(); the
// parent reads with bounds checks and waits for it. A crash, a TetGen error, a stream that ends
// early or an exit status other than 0 comes back as a status and a message.
//
// Fork and threads: the child holds only the calling thread; the locks other threads held at the
// fork stay taken in it forever. The child therefore does nothing but TetGen's own work (memory
// from new/malloc, printf to the inherited stdout, its exception) and write(2): no logging, no TBB,
// no Eigen, no other library. glibc keeps malloc, stdio and the dynamic loader usable in a forked
// child; the parent also holds the stdout and stderr locks across fork() and flushes them, so the
// child starts with empty stdio buffers (nothing is printed twice) and consistent streams. Calls
// from several threads at once are allowed: the step from opening the pipe to closing the parent's
// copy of its write end is serialised, so no child of another call inherits this call's write end
// (which would hold back the end of the stream). The pipe is opened
// close-on-exec, so programs the process starts do not hold it either. The child puts the crash
// signals back to their default action (a handler of the program must not run there) and turns
// off core dumps. The child's memory is copy-on-write: fork copies only the page tables.
//
// The input is checked before anything runs: V #V x 3 finite, F #F x 3 indices into V, H #H x 3
// finite, switches at most 512 characters out of letters, digits and ". / + -" (TetGen copies
// them into fixed buffers). TetGen may still run for a long time on a large input; there is no
// time limit.

#include <Eigen/Core>

#include <string>

namespace veltrim::geometry {

enum TetrahedralizeStatus : int {
    TetrahedralizeSuccess = 0,
    TetrahedralizeInvalidInput = 1,  // the checks above failed; TetGen did not run
    TetrahedralizeTetGenError = 2,   // TetGen reported an error (self-intersection, input error, ...)
    TetrahedralizeCrashed = 3,       // the TetGen process was killed by a signal
    TetrahedralizeNoTetrahedra = 4,  // TetGen ran but made no tetrahedron
    TetrahedralizeSystemError = 5,   // pipe or fork failed, or the result stream was incomplete
};

// V         #V x 3 vertex positions of the complex (any unit; the output is in the same unit)
// F         #F x 3 triangles of the complex (indices into V), all kept as constrained facets. TetGen
//           treats neighbouring triangles that are nearly coplanar (within about a degree of flat)
//           as one surface: it merges them into one facet and may move the points it adds on them,
//           so such points can lie off the input triangles by far more than rounding.
// H         #H x 3 hole points: the region around each one, bounded by facets, stays empty
// switches  TetGen's switch string, for example "Qpq1.414a0.5" (quiet, complex, quality, volume)
// TV        #TV x 3 mesh vertices (V first, in order, then the added points)
// TT        #TT x 4 tetrahedra (indices into TV; second-order nodes are dropped)
// TF        #TF x 3 boundary and constrained faces of the mesh, as TetGen lists them
// message   what happened: the mesh size on success, the reason otherwise
// Returns a TetrahedralizeStatus; on anything but success TV, TT and TF are empty.
int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const Eigen::Ref<const Eigen::MatrixXd>& H, const std::string& switches, Eigen::MatrixXd& TV,
                   Eigen::MatrixXi& TT, Eigen::MatrixXi& TF, std::string& message);

// Without hole points.
int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const std::string& switches, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF,
                   std::string& message);

// Without hole points and without the message.
int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const std::string& switches, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF);

}  // namespace veltrim::geometry
