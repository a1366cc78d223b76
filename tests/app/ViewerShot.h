#pragma once
// The back buffer of a viewer's window as a Shot.

#include "platform/viewer/Viewer.h"
#include "tests/app/FramebufferShot.h"

#include <GL/gl.h>
#include <GLFW/glfw3.h>

#include <algorithm>
#include <cstdint>
#include <vector>

namespace veltrim::test {

// The viewer's back buffer (call after drawing, before the swap).
inline Shot ReadBackBuffer(viewer::Viewer& v) {
    int w = 0, h = 0;
    glfwGetFramebufferSize(v.window, &w, &h);
    std::vector<std::uint8_t> up(static_cast<size_t>(w) * h * 3);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glReadBuffer(GL_BACK);
    glReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, up.data());
    Shot s{w, h, std::vector<std::uint8_t>(up.size())};
    for (int y = 0; y < h; ++y)
        std::copy_n(&up[static_cast<size_t>(h - 1 - y) * w * 3], w * 3, &s.rgb[static_cast<size_t>(y) * w * 3]);
    return s;
}

}  // namespace veltrim::test
