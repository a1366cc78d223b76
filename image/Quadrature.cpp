#include "image/Quadrature.h"

namespace veltrim {

quadrature::quadrature() {}

const quadrature quad_;

}  // namespace veltrim
