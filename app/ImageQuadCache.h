#pragma once
// The image quad keeps the slice range of its last frame-0 projection and recomputes that projection
// only when the range changes. A newly previewed stack asks for one recomputation whatever the range.

namespace veltrim {

void RequestImageQuadRefresh();

}  // namespace veltrim
