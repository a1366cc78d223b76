#pragma once
// Cubature on the unit disk and Gauss-Legendre nodes along the cylinder axis.

#include <Eigen/Core>

namespace veltrim {

class quadrature {
public:
    quadrature();
};

// The one shared rule.
extern const quadrature quad_;

}  // namespace veltrim
