#pragma once
// Dense 3D Horn-Schunck optical flow between two volumes of the same size, and the volume helpers it
// is written with. A volume (image_t) is a sequence of slices (z), each a rows (x) by columns (y)
// matrix; its size is its slice count and the rows and columns of its first slice. Flow components
// are in voxels per frame along x (rows), y (columns) and z (slices).

#include "image/image_t.h"

namespace veltrim {

// Value at row x, column y of slice z; 0 for the padding voxels just outside the volume (an index of
// -1 or of the size along its axis). Other indices are not allowed.
inline double GetMatValue(const image_t& volume, int x, int y, int z) {
    if (z < 0 || z >= static_cast<int>(volume.size())) return 0.0;
    const Eigen::MatrixXd& s = volume[static_cast<std::size_t>(z)];
    if (x < 0 || x >= s.rows() || y < 0 || y >= s.cols()) return 0.0;
    return s(x, y);
}

// volume <- slices zero matrices of rows x columns.
void Initialize3DMatrix(image_t& volume, int slices, int rows, int columns);

// Element-wise, slice i of the result from slice i of both operands for every slice of the left
// operand (the right one must have at least as many slices of the same sizes). The quotient is
// left * (1 / right), with no guard against zero.
image_t operator*(const image_t& left, const image_t& right);
image_t operator/(const image_t& left, const image_t& right);
image_t operator+(const image_t& left, const image_t& right);
image_t operator-(const image_t& left, const image_t& right);

class OpticalFlow {
public:
    OpticalFlow() {}
    ~OpticalFlow() {}

    // Ex, Ey, Ez, Et (each of I1's size) from the backward 2 x 2 x 2 cube of every voxel over both
    // frames, each the negative of the averaged backward difference (earlier minus later for Et).
    // I1 and I2 must have the same size (std::invalid_argument otherwise).
    static void ComputePartialDerivative(const image_t& I1, const image_t& I2, image_t& Ex, image_t& Ey, image_t& Ez,
                                         image_t& Et);

    // Vbar: the mean of the six face neighbours of every voxel of V, missing ones counting as 0.
    static void ComputeAverageFlow(const image_t& V, image_t& Vbar);

    // Vx, Vy, Vz (each of I1's size): the flow from I1 (earlier) to I2 (later) after `iterations`
    // Jacobi steps (zero for iterations <= 0), smoothness weight alpha^2. Runs on the task
    // scheduler's threads, two steps per sweep over tiles of the volume, with 11 volumes alive besides
    // the inputs; every voxel gets the arithmetic of the element-wise form, whatever the thread count.
    // Throws std::invalid_argument for volumes of different sizes and for an alpha that is 0 or not
    // finite (the update would divide by zero where the image is flat).
    static void RunOpticalFlow(const image_t& I1, const image_t& I2, double alpha, int iterations, image_t& Vx,
                               image_t& Vy, image_t& Vz);
};

}  // namespace veltrim
