// Horn-Schunck optical flow: derivatives from the backward cube, Jacobi steps fused per voxel column
// and swept two at a time over tiles of the volume.
#include "track/OpticalFlow.h"

#include <tbb/blocked_range.h>
#include <tbb/enumerable_thread_specific.h>
#include <tbb/parallel_for.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <vector>

namespace veltrim {

namespace {

constexpr double kSixth = 0.16666666666666666;

Eigen::Index Rows(const image_t& v) { return v.empty() ? 0 : v[0].rows(); }
Eigen::Index Cols(const image_t& v) { return v.empty() ? 0 : v[0].cols(); }

// Every slice of v has the size of its first slice.
void CheckUniform(const image_t& v, const char* what) {
    for (const Eigen::MatrixXd& s : v)
        if (s.rows() != Rows(v) || s.cols() != Cols(v))
            throw std::invalid_argument(std::string(what) + ": the slices of a volume differ in size");
}

void CheckSameSize(const image_t& a, const image_t& b, const char* what) {
    CheckUniform(a, what);
    CheckUniform(b, what);
    if (a.size() != b.size() || Rows(a) != Rows(b) || Cols(a) != Cols(b))
        throw std::invalid_argument(std::string(what) + ": the two volumes differ in size");
}

// Slice i of the result is op(left[i], right[i]) for every slice of left.
template <class Op>
image_t Elementwise(const image_t& left, const image_t& right, Op op) {
    if (right.size() < left.size()) throw std::invalid_argument("volume operator: the right operand has fewer slices");
    image_t out(left.size());
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (left[i].rows() != right[i].rows() || left[i].cols() != right[i].cols())
            throw std::invalid_argument("volume operator: slices of different sizes");
        out[i] = op(left[i], right[i]);
    }
    return out;
}

// body(i) for i = 0 .. n - 1 on the task scheduler's threads.
template <class Body>
void ForEachIndex(int n, const Body& body) {
    if (n <= 0) return;
    tbb::parallel_for(tbb::blocked_range<int>(0, n, 1), [&](const tbb::blocked_range<int>& range) {
        for (int i = range.begin(); i != range.end(); ++i) body(i);
    });
}

// The columns one voxel column's Jacobi step reads and writes: for each flow component k the column
// itself (v), its neighbours along y and z (a column of zeros where there is none), the derivative
// columns, 1 / D, and the new flow columns.
struct Column {
    const double* v[3];
    const double* ym[3];
    const double* yp[3];
    const double* zm[3];
    const double* zp[3];
    const double* ex;
    const double* ey;
    const double* ez;
    const double* et;
    const double* invD;
    double* n[3];
};

// One voxel given the x neighbours of each component (xm[k], xp[k]): the face-neighbour mean in the
// order x - 1, x + 1, y - 1, y + 1, z - 1, z + 1 (as ComputeAverageFlow), then
// P = ((Et + Ex Vbx) + Ey Vby) + Ez Vbz and V = Vbar - E (P (1 / D)), as the element-wise form.
inline void Voxel(const Column& c, Eigen::Index r, const double xm[3], const double xp[3]) {
    double b[3];
    for (int k = 0; k < 3; ++k)
        b[k] = (((((xm[k] + xp[k]) + c.ym[k][r]) + c.yp[k][r]) + c.zm[k][r]) + c.zp[k][r]) * kSixth;
    const double p = ((c.et[r] + c.ex[r] * b[0]) + c.ey[r] * b[1]) + c.ez[r] * b[2];
    const double q = p * c.invD[r];
    c.n[0][r] = b[0] - c.ex[r] * q;
    c.n[1][r] = b[1] - c.ey[r] * q;
    c.n[2][r] = b[2] - c.ez[r] * q;
}

// Rows 1 .. rows - 2 of a column: the same arithmetic as Voxel, written out for the vectoriser.
void Interior(const Column& c, Eigen::Index rows) {
    const double* __restrict vx = c.v[0];
    const double* __restrict vy = c.v[1];
    const double* __restrict vz = c.v[2];
    const double* __restrict ymx = c.ym[0];
    const double* __restrict ymy = c.ym[1];
    const double* __restrict ymz = c.ym[2];
    const double* __restrict ypx = c.yp[0];
    const double* __restrict ypy = c.yp[1];
    const double* __restrict ypz = c.yp[2];
    const double* __restrict zmx = c.zm[0];
    const double* __restrict zmy = c.zm[1];
    const double* __restrict zmz = c.zm[2];
    const double* __restrict zpx = c.zp[0];
    const double* __restrict zpy = c.zp[1];
    const double* __restrict zpz = c.zp[2];
    const double* __restrict ex = c.ex;
    const double* __restrict ey = c.ey;
    const double* __restrict ez = c.ez;
    const double* __restrict et = c.et;
    const double* __restrict invD = c.invD;
    double* __restrict nx = c.n[0];
    double* __restrict ny = c.n[1];
    double* __restrict nz = c.n[2];
    // The new flow never overlaps what the step reads (double buffers).
#pragma GCC ivdep
    for (Eigen::Index r = 1; r + 1 < rows; ++r) {
        const double bx = (((((vx[r - 1] + vx[r + 1]) + ymx[r]) + ypx[r]) + zmx[r]) + zpx[r]) * kSixth;
        const double by = (((((vy[r - 1] + vy[r + 1]) + ymy[r]) + ypy[r]) + zmy[r]) + zpy[r]) * kSixth;
        const double bz = (((((vz[r - 1] + vz[r + 1]) + ymz[r]) + ypz[r]) + zmz[r]) + zpz[r]) * kSixth;
        const double p = ((et[r] + ex[r] * bx) + ey[r] * by) + ez[r] * bz;
        const double q = p * invD[r];
        nx[r] = bx - ex[r] * q;
        ny[r] = by - ey[r] * q;
        nz[r] = bz - ez[r] * q;
    }
}

void StepColumn(const Column& c, Eigen::Index rows) {
    const double none[3] = {0.0, 0.0, 0.0};
    if (rows == 1) {
        Voxel(c, 0, none, none);
        return;
    }
    const double second[3] = {c.v[0][1], c.v[1][1], c.v[2][1]};
    Voxel(c, 0, none, second);
    Interior(c, rows);
    const Eigen::Index l = rows - 1;
    const double before[3] = {c.v[0][l - 1], c.v[1][l - 1], c.v[2][l - 1]};
    Voxel(c, l, before, none);
}

// What every Jacobi step reads besides the flow: the derivatives, 1 / D and a column of zeros.
struct Coefficients {
    const image_t& Ex;
    const image_t& Ey;
    const image_t& Ez;
    const image_t& Et;
    const image_t& invD;
    const double* zeros;
    int slices;
    Eigen::Index rows, cols;

    void Set(Column& c, Eigen::Index y, std::size_t k) const {
        const Eigen::Index o = y * rows;
        c.ex = Ex[k].data() + o;
        c.ey = Ey[k].data() + o;
        c.ez = Ez[k].data() + o;
        c.et = Et[k].data() + o;
        c.invD = invD[k].data() + o;
    }
    // Column y of slice z of the flow V, with its neighbours in V.
    void Read(Column& c, const image_t* V[3], Eigen::Index y, int z) const {
        const std::size_t k = static_cast<std::size_t>(z);
        const Eigen::Index o = y * rows;
        for (int a = 0; a < 3; ++a) {
            const image_t& v = *V[a];
            c.v[a] = v[k].data() + o;
            c.ym[a] = y > 0 ? c.v[a] - rows : zeros;
            c.yp[a] = y + 1 < cols ? c.v[a] + rows : zeros;
            c.zm[a] = z > 0 ? v[k - 1].data() + o : zeros;
            c.zp[a] = z + 1 < slices ? v[k + 1].data() + o : zeros;
        }
        Set(c, y, k);
    }
};

// One step of slice z: V -> N.
void IterateSlice(int z, const image_t* V[3], image_t* N[3], const Coefficients& co) {
    const std::size_t k = static_cast<std::size_t>(z);
    for (Eigen::Index y = 0; y < co.cols; ++y) {
        Column c;
        co.Read(c, V, y, z);
        for (int a = 0; a < 3; ++a) c.n[a] = (*N[a])[k].data() + y * co.rows;
        StepColumn(c, co.rows);
    }
}

// Two steps V -> (intermediate) -> N for columns y0..y1-1 of slices z0..z1-1, sweeping z once: the
// intermediate flow of slice s (on one more column each side) goes into a ring of three slices, and
// the second step of slice s - 1 follows at once, while its inputs are still in cache. The
// arithmetic of each voxel is that of two single steps.
// ring is the calling thread's scratch, kept between calls.
void IteratePair(int y0, int y1, int z0, int z1, const image_t* V[3], image_t* N[3], const Coefficients& co,
                 std::vector<double>& ring) {
    const Eigen::Index rows = co.rows;
    const int cols = static_cast<int>(co.cols), slices = co.slices;
    const int c0 = std::max(y0 - 1, 0), c1 = std::min(y1 + 1, cols), w = c1 - c0;
    ring.resize(std::max(ring.size(), static_cast<std::size_t>(9 * w) * static_cast<std::size_t>(rows)));
    auto R = [&](int s, int a, int y) {
        return ring.data() + (static_cast<std::size_t>(((s % 3) * 3 + a) * w + (y - c0)) * static_cast<std::size_t>(rows));
    };
    const int sBegin = std::max(z0 - 1, 0), sEnd = std::min(z1 + 1, slices);
    for (int s = sBegin; s <= sEnd; ++s) {
        if (s < sEnd)
            for (int y = c0; y < c1; ++y) {
                Column c;
                co.Read(c, V, y, s);
                for (int a = 0; a < 3; ++a) c.n[a] = R(s, a, y);
                StepColumn(c, rows);
            }
        const int z = s - 1;
        if (z < z0 || z >= z1) continue;
        const std::size_t k = static_cast<std::size_t>(z);
        for (int y = y0; y < y1; ++y) {
            Column c;
            for (int a = 0; a < 3; ++a) {
                c.v[a] = R(z, a, y);
                c.ym[a] = y > 0 ? R(z, a, y - 1) : co.zeros;
                c.yp[a] = y + 1 < cols ? R(z, a, y + 1) : co.zeros;
                c.zm[a] = z > 0 ? R(z - 1, a, y) : co.zeros;
                c.zp[a] = z + 1 < slices ? R(z + 1, a, y) : co.zeros;
                c.n[a] = (*N[a])[k].data() + static_cast<Eigen::Index>(y) * rows;
            }
            co.Set(c, y, k);
            StepColumn(c, rows);
        }
    }
}

// Uninitialised volume of the given size.
image_t Allocate(std::size_t slices, Eigen::Index rows, Eigen::Index cols) {
    image_t v(slices);
    for (Eigen::MatrixXd& s : v) s.resize(rows, cols);  // not touched: no copy of a prototype
    return v;
}

}  // namespace

void Initialize3DMatrix(image_t& volume, int slices, int rows, int columns) {
    volume.clear();
    volume.resize(static_cast<std::size_t>(std::max(slices, 0)), Eigen::MatrixXd::Zero(rows, columns));
}

image_t operator*(const image_t& left, const image_t& right) {
    return Elementwise(left, right, [](const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) -> Eigen::MatrixXd {
        return a.cwiseProduct(b);
    });
}

image_t operator/(const image_t& left, const image_t& right) {
    return Elementwise(left, right, [](const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) -> Eigen::MatrixXd {
        return a.cwiseProduct(b.cwiseInverse());
    });
}

image_t operator+(const image_t& left, const image_t& right) {
    return Elementwise(left, right,
                       [](const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) -> Eigen::MatrixXd { return a + b; });
}

image_t operator-(const image_t& left, const image_t& right) {
    return Elementwise(left, right,
                       [](const Eigen::MatrixXd& a, const Eigen::MatrixXd& b) -> Eigen::MatrixXd { return a - b; });
}

void OpticalFlow::ComputePartialDerivative(const image_t& I1, const image_t& I2, image_t& Ex, image_t& Ey,
                                           image_t& Ez, image_t& Et) {
    CheckSameSize(I1, I2, "optical flow derivatives");
    const int slices = static_cast<int>(I1.size()), rows = static_cast<int>(Rows(I1)), cols = static_cast<int>(Cols(I1));
    // Every voxel is written below, on the threads that will read it.
    for (image_t* e : {&Ex, &Ey, &Ez, &Et}) *e = Allocate(I1.size(), rows, cols);
    const std::vector<double> zeros(static_cast<std::size_t>(rows), 0.0);
    ForEachIndex(slices, [&](int z) {
        const std::size_t k = static_cast<std::size_t>(z);
        for (int y = 0; y < cols; ++y) {
            // col[f][j][l]: frame f, column y - 1 + j of slice z - 1 + l (zeros outside the volume).
            const double* col[2][2][2];
            for (int f = 0; f < 2; ++f)
                for (int j = 0; j < 2; ++j)
                    for (int l = 0; l < 2; ++l) {
                        const int yy = y - 1 + j, zz = z - 1 + l;
                        col[f][j][l] = yy < 0 || zz < 0 ? zeros.data()
                                                        : (f == 0 ? I1 : I2)[static_cast<std::size_t>(zz)].data() +
                                                              static_cast<Eigen::Index>(yy) * rows;
                    }
            double* ox = Ex[k].data() + static_cast<Eigen::Index>(y) * rows;
            double* oy = Ey[k].data() + static_cast<Eigen::Index>(y) * rows;
            double* oz = Ez[k].data() + static_cast<Eigen::Index>(y) * rows;
            double* ot = Et[k].data() + static_cast<Eigen::Index>(y) * rows;
            for (int x = 0; x < rows; ++x) {
                // c[f][i][j][l]: frame f at (x - 1 + i, y - 1 + j, z - 1 + l); row -1 reads 0.
                double c[2][2][2][2];
                for (int f = 0; f < 2; ++f)
                    for (int j = 0; j < 2; ++j)
                        for (int l = 0; l < 2; ++l) {
                            c[f][0][j][l] = x > 0 ? col[f][j][l][x - 1] : 0.0;
                            c[f][1][j][l] = col[f][j][l][x];
                        }
                double ex = 0.0, ey = 0.0, ez = 0.0, et = 0.0;
                for (int f = 0; f < 2; ++f)
                    for (int a = 0; a < 2; ++a)
                        for (int b = 0; b < 2; ++b) {
                            ex += c[f][0][a][b] - c[f][1][a][b];
                            ey += c[f][a][0][b] - c[f][a][1][b];
                            ez += c[f][a][b][0] - c[f][a][b][1];
                            et += c[0][f][a][b] - c[1][f][a][b];
                        }
                ox[x] = ex * 0.125;
                oy[x] = ey * 0.125;
                oz[x] = ez * 0.125;
                ot[x] = et * 0.125;
            }
        }
    });
}

void OpticalFlow::ComputeAverageFlow(const image_t& V, image_t& Vbar) {
    CheckUniform(V, "optical flow average");
    const int slices = static_cast<int>(V.size()), rows = static_cast<int>(Rows(V)), cols = static_cast<int>(Cols(V));
    Initialize3DMatrix(Vbar, slices, rows, cols);
    for (int z = 0; z < slices; ++z)
        for (int y = 0; y < cols; ++y)
            for (int x = 0; x < rows; ++x)
                Vbar[static_cast<std::size_t>(z)](x, y) =
                    (GetMatValue(V, x - 1, y, z) + GetMatValue(V, x + 1, y, z) + GetMatValue(V, x, y - 1, z) +
                     GetMatValue(V, x, y + 1, z) + GetMatValue(V, x, y, z - 1) + GetMatValue(V, x, y, z + 1)) *
                    kSixth;
}

void OpticalFlow::RunOpticalFlow(const image_t& I1, const image_t& I2, double alpha, int iterations, image_t& Vx,
                                 image_t& Vy, image_t& Vz) {
    if (!std::isfinite(alpha) || alpha == 0.0)
        throw std::invalid_argument("optical flow: alpha must be a finite number other than 0 (is " +
                                    std::to_string(alpha) + ")");
    CheckSameSize(I1, I2, "optical flow");
    const int slices = static_cast<int>(I1.size()), rows = static_cast<int>(Rows(I1)), cols = static_cast<int>(Cols(I1));
    if (iterations <= 0 || slices == 0 || rows == 0 || cols == 0) {
        for (image_t* v : {&Vx, &Vy, &Vz}) Initialize3DMatrix(*v, slices, rows, cols);
        return;
    }
    // Zero start, filled by the threads that will work on the slices.
    for (image_t* v : {&Vx, &Vy, &Vz}) *v = Allocate(I1.size(), rows, cols);
    ForEachIndex(slices, [&](int z) {
        for (image_t* v : {&Vx, &Vy, &Vz}) (*v)[static_cast<std::size_t>(z)].setZero();
    });

    image_t Ex, Ey, Ez, Et;
    ComputePartialDerivative(I1, I2, Ex, Ey, Ez, Et);
    // 1 / D once, D = ((Ex^2 + Ey^2) + Ez^2) + alpha^2; the update multiplies by it as P / D would.
    const double a2 = alpha * alpha;
    image_t invD = Allocate(I1.size(), rows, cols);
    ForEachIndex(slices, [&](int z) {
        const std::size_t k = static_cast<std::size_t>(z);
        const Eigen::Index n = invD[k].size();
        const double *ex = Ex[k].data(), *ey = Ey[k].data(), *ez = Ez[k].data();
        double* out = invD[k].data();
        for (Eigen::Index i = 0; i < n; ++i) out[i] = 1.0 / (((ex[i] * ex[i] + ey[i] * ey[i]) + ez[i] * ez[i]) + a2);
    });

    // Double buffer: each pass reads V and writes N, then the two swap. Passes of two steps work on
    // tiles of 16 columns by slabs of slices (about 32 tasks), a last single step runs by slices.
    image_t Nx = Allocate(I1.size(), rows, cols), Ny = Allocate(I1.size(), rows, cols),
            Nz = Allocate(I1.size(), rows, cols);
    const std::vector<double> zeros(static_cast<std::size_t>(rows), 0.0);
    const Coefficients co{Ex, Ey, Ez, Et, invD, zeros.data(), slices, rows, cols};
    constexpr int kTile = 16;
    const int tiles = (cols + kTile - 1) / kTile;
    const int slabs = std::max(1, std::min(slices / 8, (32 + tiles - 1) / tiles));
    const image_t* V[3] = {&Vx, &Vy, &Vz};
    image_t* N[3] = {&Nx, &Ny, &Nz};
    tbb::enumerable_thread_specific<std::vector<double>> scratch;
    int done = 0;
    for (; done + 2 <= iterations && cols > 0; done += 2) {
        ForEachIndex(tiles * slabs, [&](int task) {
            const int t = task % tiles, b = task / tiles;
            IteratePair(t * kTile, std::min(cols, (t + 1) * kTile), slices * b / slabs, slices * (b + 1) / slabs, V, N,
                        co, scratch.local());
        });
        Vx.swap(Nx);
        Vy.swap(Ny);
        Vz.swap(Nz);
    }
    for (; done < iterations; ++done) {
        ForEachIndex(slices, [&](int z) { IterateSlice(z, V, N, co); });
        Vx.swap(Nx);
        Vy.swap(Ny);
        Vz.swap(Nz);
    }
}

}  // namespace veltrim
