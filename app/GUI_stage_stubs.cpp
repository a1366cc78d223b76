// Stand-ins for the stage panels and mouse targets that other subsystems provide. Each subsystem
// deletes its stubs here when its own definitions land.
#include "app/GUI.h"

namespace veltrim {

// analysis/ (stage 8)
void GUI::DrawStage8() {}

}  // namespace veltrim
