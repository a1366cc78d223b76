#pragma once
// The Horn-Schunck iteration written out with whole-volume operations, one temporary per step, as a
// reference for the fused one (tests and the flow benchmark).

#include "track/OpticalFlow.h"

namespace veltrim::test {

inline void ElementwiseOpticalFlow(const image_t& I1, const image_t& I2, double alpha, int iterations, image_t& Vx,
                                   image_t& Vy, image_t& Vz) {
    const int slices = static_cast<int>(I1.size());
    const int rows = slices ? static_cast<int>(I1[0].rows()) : 0, cols = slices ? static_cast<int>(I1[0].cols()) : 0;
    Initialize3DMatrix(Vx, slices, rows, cols);
    Initialize3DMatrix(Vy, slices, rows, cols);
    Initialize3DMatrix(Vz, slices, rows, cols);
    image_t a2;
    Initialize3DMatrix(a2, slices, rows, cols);
    for (auto& s : a2) s.setConstant(alpha * alpha);
    image_t Ex, Ey, Ez, Et;
    OpticalFlow::ComputePartialDerivative(I1, I2, Ex, Ey, Ez, Et);
    const image_t Ex2 = Ex * Ex, Ey2 = Ey * Ey, Ez2 = Ez * Ez;
    for (int it = 0; it < iterations; ++it) {
        image_t bx, by, bz;
        OpticalFlow::ComputeAverageFlow(Vx, bx);
        OpticalFlow::ComputeAverageFlow(Vy, by);
        OpticalFlow::ComputeAverageFlow(Vz, bz);
        const image_t P = ((Et + Ex * bx) + Ey * by) + Ez * bz;
        const image_t D = ((Ex2 + Ey2) + Ez2) + a2;
        Vx = bx - Ex * (P / D);
        Vy = by - Ey * (P / D);
        Vz = bz - Ez * (P / D);
    }
}

}  // namespace veltrim::test
