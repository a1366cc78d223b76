#include "app/GUI.h"
#include "app/Logger.h"

namespace veltrim {

void GUI::LoadPreviewImage(std::string path) { logger().error("Cannot preview {}: TIFF reading is not built yet.", path); }

void GUI::UpdateAnalysisPointLocArray() {}

}  // namespace veltrim
