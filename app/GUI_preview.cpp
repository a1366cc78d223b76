#include "app/GUI.h"
#include "app/Logger.h"

namespace veltrim {

bool GUI::LoadPreviewImage(std::string path) {
    logger().error("Cannot preview {}: TIFF reading is not built yet.", path);
    return false;
}

}  // namespace veltrim
