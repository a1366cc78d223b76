// Horn-Schunck optical flow: derivatives from the backward cube, Jacobi iterations fused into one pass
// per slice.
#include "track/OpticalFlow.h"

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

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

template <class Body>
void ForEachSlice(int slices, const Body& body) {
    if (slices <= 0) return;
    tbb::parallel_for(tbb::blocked_range<int>(0, slices, 1), [&](const tbb::blocked_range<int>& range) {
        for (int z = range.begin(); z != range.end(); ++z) body(z);
    });
}

// Neighbour columns of one flow component at (column c, slice z); missing ones read zeros.
struct Stencil {
    const double* v;
    const double* ym;
    const double* yp;
    const double* zm;
    const double* zp;
};

Stencil At(const image_t& V, int c, int z, const double* zeros) {
    const int slices = static_cast<int>(V.size());
    const Eigen::Index rows = Rows(V), cols = Cols(V);
    const double* v = V[static_cast<std::size_t>(z)].data() + c * rows;
    Stencil s;
    s.v = v;
    s.ym = c > 0 ? v - rows : zeros;
    s.yp = c + 1 < cols ? v + rows : zeros;
    s.zm = z > 0 ? V[static_cast<std::size_t>(z - 1)].data() + c * rows : zeros;
    s.zp = z + 1 < slices ? V[static_cast<std::size_t>(z + 1)].data() + c * rows : zeros;
    return s;
}

// The face-neighbour mean in the order x - 1, x + 1, y - 1, y + 1, z - 1, z + 1 (as ComputeAverageFlow).
inline double Mean(const Stencil& s, Eigen::Index r, double xm, double xp) {
    return (((((xm + xp) + s.ym[r]) + s.yp[r]) + s.zm[r]) + s.zp[r]) * kSixth;
}

// Inputs of one Jacobi step of one slice; the new flow goes to nx, ny, nz.
struct SliceStep {
    const double* ex;
    const double* ey;
    const double* ez;
    const double* et;
    const double* invD;
    double* nx;
    double* ny;
    double* nz;

    // One voxel, given the three averages: the order of the element-wise form
    // P = ((Et + Ex Vbx) + Ey Vby) + Ez Vbz, V = Vbar - E (P (1 / D)).
    inline void Voxel(Eigen::Index i, double bx, double by, double bz) const {
        const double p = ((et[i] + ex[i] * bx) + ey[i] * by) + ez[i] * bz;
        const double q = p * invD[i];
        nx[i] = bx - ex[i] * q;
        ny[i] = by - ey[i] * q;
        nz[i] = bz - ez[i] * q;
    }
};

void IterateSlice(int z, const image_t* V[3], image_t* N[3], const image_t& Ex, const image_t& Ey, const image_t& Ez,
                  const image_t& Et, const image_t& invD, const double* zeros) {
    const Eigen::Index rows = Rows(Ex), cols = Cols(Ex);
    const std::size_t k = static_cast<std::size_t>(z);
    for (Eigen::Index c = 0; c < cols; ++c) {
        const Eigen::Index o = c * rows;
        const Stencil sx = At(*V[0], static_cast<int>(c), z, zeros);
        const Stencil sy = At(*V[1], static_cast<int>(c), z, zeros);
        const Stencil sz = At(*V[2], static_cast<int>(c), z, zeros);
        const SliceStep step{Ex[k].data() + o, Ey[k].data() + o, Ez[k].data() + o, Et[k].data() + o,
                             invD[k].data() + o, (*N[0])[k].data() + o, (*N[1])[k].data() + o,
                             (*N[2])[k].data() + o};
        if (rows == 1) {
            step.Voxel(0, Mean(sx, 0, 0.0, 0.0), Mean(sy, 0, 0.0, 0.0), Mean(sz, 0, 0.0, 0.0));
            continue;
        }
        step.Voxel(0, Mean(sx, 0, 0.0, sx.v[1]), Mean(sy, 0, 0.0, sy.v[1]), Mean(sz, 0, 0.0, sz.v[1]));
        for (Eigen::Index r = 1; r + 1 < rows; ++r)
            step.Voxel(r, Mean(sx, r, sx.v[r - 1], sx.v[r + 1]), Mean(sy, r, sy.v[r - 1], sy.v[r + 1]),
                       Mean(sz, r, sz.v[r - 1], sz.v[r + 1]));
        const Eigen::Index l = rows - 1;
        step.Voxel(l, Mean(sx, l, sx.v[l - 1], 0.0), Mean(sy, l, sy.v[l - 1], 0.0), Mean(sz, l, sz.v[l - 1], 0.0));
    }
}

// Uninitialised volume of the given size.
image_t Allocate(std::size_t slices, Eigen::Index rows, Eigen::Index cols) {
    return image_t(slices, Eigen::MatrixXd(rows, cols));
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
    for (image_t* e : {&Ex, &Ey, &Ez, &Et}) Initialize3DMatrix(*e, slices, rows, cols);
    ForEachSlice(slices, [&](int z) {
        const std::size_t k = static_cast<std::size_t>(z);
        for (int y = 0; y < cols; ++y)
            for (int x = 0; x < rows; ++x) {
                // c[f][i][j][l]: frame f at (x - 1 + i, y - 1 + j, z - 1 + l).
                double c[2][2][2][2];
                for (int f = 0; f < 2; ++f)
                    for (int i = 0; i < 2; ++i)
                        for (int j = 0; j < 2; ++j)
                            for (int l = 0; l < 2; ++l)
                                c[f][i][j][l] = GetMatValue(f == 0 ? I1 : I2, x - 1 + i, y - 1 + j, z - 1 + l);
                double ex = 0.0, ey = 0.0, ez = 0.0, et = 0.0;
                for (int f = 0; f < 2; ++f)
                    for (int a = 0; a < 2; ++a)
                        for (int b = 0; b < 2; ++b) {
                            ex += c[f][0][a][b] - c[f][1][a][b];
                            ey += c[f][a][0][b] - c[f][a][1][b];
                            ez += c[f][a][b][0] - c[f][a][b][1];
                            et += c[0][f][a][b] - c[1][f][a][b];
                        }
                Ex[k](x, y) = ex * 0.125;
                Ey[k](x, y) = ey * 0.125;
                Ez[k](x, y) = ez * 0.125;
                Et[k](x, y) = et * 0.125;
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
    for (image_t* v : {&Vx, &Vy, &Vz}) Initialize3DMatrix(*v, slices, rows, cols);
    if (iterations <= 0 || slices == 0) return;

    image_t Ex, Ey, Ez, Et;
    ComputePartialDerivative(I1, I2, Ex, Ey, Ez, Et);
    // 1 / D once, D = ((Ex^2 + Ey^2) + Ez^2) + alpha^2; the update multiplies by it as P / D would.
    const double a2 = alpha * alpha;
    image_t invD = Allocate(I1.size(), rows, cols);
    ForEachSlice(slices, [&](int z) {
        const std::size_t k = static_cast<std::size_t>(z);
        const Eigen::Index n = invD[k].size();
        const double *ex = Ex[k].data(), *ey = Ey[k].data(), *ez = Ez[k].data();
        double* out = invD[k].data();
        for (Eigen::Index i = 0; i < n; ++i) out[i] = 1.0 / (((ex[i] * ex[i] + ey[i] * ey[i]) + ez[i] * ez[i]) + a2);
    });

    // Double buffer: each step reads V and writes N, then the two swap.
    image_t Nx = Allocate(I1.size(), rows, cols), Ny = Allocate(I1.size(), rows, cols),
            Nz = Allocate(I1.size(), rows, cols);
    const std::vector<double> zeros(static_cast<std::size_t>(rows), 0.0);
    for (int it = 0; it < iterations; ++it) {
        const image_t* V[3] = {&Vx, &Vy, &Vz};
        image_t* N[3] = {&Nx, &Ny, &Nz};
        ForEachSlice(slices, [&](int z) { IterateSlice(z, V, N, Ex, Ey, Ez, Et, invD, zeros.data()); });
        Vx.swap(Nx);
        Vy.swap(Ny);
        Vz.swap(Nz);
    }
}

}  // namespace veltrim
