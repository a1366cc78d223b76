#pragma once
// Tetrahedral meshing of a piecewise linear complex (points and triangles) with TetGen.
//
// TetGen 1.5 ends the whole process when it meets input it cannot mesh (it throws, then frees
// memory twice while unwinding, or it crashes outright, for instance on intersecting triangles).
// So it runs in a helper process, veltrim-tetgen (beside the running program, else in the build
// tree), started with posix_spawn: a fresh process, safe while other threads run and under any
// allocator. The input goes to it and the mesh comes back through a Unix socket (counts and raw
// numbers, see tetgen_pipe.h); the caller reads with bounds checks and waits for it. A crash, a
// TetGen error, a stream that ends early or an exit status other than 0 comes back as a status
// and a message. Calls from several threads at once are allowed: each has its own helper and
// socket, and the socket is close-on-exec, so no other helper holds it. The helper starts with the
// crash signals at their default action and writes no core file.
//
// The input is checked before anything runs: V #V x 3 finite, F #F x 3 indices into V, H #H x 3
// finite, switches at most 512 characters out of letters, digits and ". / + -" (TetGen copies
// them into fixed buffers). A large input may still make TetGen run long or grow without bound:
// TetrahedralizeLimits caps the helper's address space (RLIMIT_AS, set in the helper before TetGen
// runs) and its wall time (the helper is killed when it has not answered in time), each ending
// with a status and a message that names the limit.

#include <Eigen/Core>

#include <string>

namespace veltrim::geometry {

enum TetrahedralizeStatus : int {
    TetrahedralizeSuccess = 0,
    TetrahedralizeInvalidInput = 1,  // the checks above failed; TetGen did not run
    TetrahedralizeTetGenError = 2,   // TetGen reported an error (self-intersection, input error, ...)
    TetrahedralizeCrashed = 3,       // the TetGen process was killed by a signal
    TetrahedralizeNoTetrahedra = 4,  // TetGen ran but made no tetrahedron
    TetrahedralizeSystemError = 5,   // the helper could not be started, or a stream was incomplete
    TetrahedralizeOutOfMemory = 6,   // TetGen ran out of the memory it may use
    TetrahedralizeTimedOut = 7,      // TetGen did not finish within the time limit and was killed
};

// Limits of one TetGen run; a value <= 0 sets no limit.
struct TetrahedralizeLimits {
    double memoryBytes = 0;  // address space of the helper process
    double seconds = 0;      // wall time from the start of the helper to its result
};

// V         #V x 3 vertex positions of the complex (any unit; the output is in the same unit)
// F         #F x 3 triangles of the complex (indices into V), all kept as constrained facets. With
//           the switch Y (the input surface kept) no two are merged into one facet, so the
//           surface of the mesh is exactly these triangles; otherwise only neighbours within
//           0.001 degree of flat are merged (TetGen's default merges within 0.1 degree).
// H         #H x 3 hole points: the region around each one, bounded by facets, stays empty
// switches  TetGen's switch string, for example "Qpq1.414a0.5" (quiet, complex, quality, volume)
// TV        #TV x 3 mesh vertices (V first, in order, then the added points)
// TT        #TT x 4 tetrahedra (indices into TV; second-order nodes are dropped)
// TF        #TF x 3 boundary and constrained faces of the mesh, as TetGen lists them
// message   what happened: the mesh size on success, the reason otherwise
// limits    memory and time the TetGen run may take
// Returns a TetrahedralizeStatus; on anything but success TV, TT and TF are empty.
int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const Eigen::Ref<const Eigen::MatrixXd>& H, const std::string& switches, Eigen::MatrixXd& TV,
                   Eigen::MatrixXi& TT, Eigen::MatrixXi& TF, std::string& message,
                   const TetrahedralizeLimits& limits = {});

// Without hole points.
int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const std::string& switches, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF,
                   std::string& message, const TetrahedralizeLimits& limits = {});

// Without hole points and without the message.
int tetrahedralize(const Eigen::Ref<const Eigen::MatrixXd>& V, const Eigen::Ref<const Eigen::MatrixXi>& F,
                   const std::string& switches, Eigen::MatrixXd& TV, Eigen::MatrixXi& TT, Eigen::MatrixXi& TF);

}  // namespace veltrim::geometry
