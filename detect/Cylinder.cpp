#include "detect/Cylinder.h"

namespace veltrim {

double cylinder::H = 2.5;

}  // namespace veltrim
