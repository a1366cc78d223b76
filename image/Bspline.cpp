#include "image/Bspline.h"

#include "image/Quadrature.h"

namespace veltrim {

bspline::bspline() : quadRule(&quad_) { DScalar1::setVariableCount(3); }

}  // namespace veltrim
