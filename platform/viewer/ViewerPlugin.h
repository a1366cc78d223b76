#pragma once
// Base of the viewer's plug-ins. Each hook returns true to consume the event (the viewer then stops
// handing it on and skips its own handling).

#include <string>
#include <vector>

namespace veltrim::viewer {

class Viewer;

class ViewerPlugin {
public:
    virtual ~ViewerPlugin() = default;
    virtual void init(Viewer* v) { viewer = v; }
    virtual void shutdown() {}
    virtual bool load(std::string /*filename*/) { return false; }
    virtual bool save(std::string /*filename*/) { return false; }
    virtual bool serialize(std::vector<char>& /*buffer*/) const { return false; }
    virtual bool deserialize(const std::vector<char>& /*buffer*/) { return false; }
    virtual bool post_load() { return false; }
    virtual bool pre_draw() { return false; }
    virtual bool post_draw() { return false; }
    virtual void post_resize(int /*w*/, int /*h*/) {}
    virtual bool mouse_down(int /*button*/, int /*modifier*/) { return false; }
    virtual bool mouse_up(int /*button*/, int /*modifier*/) { return false; }
    virtual bool mouse_move(int /*mouse_x*/, int /*mouse_y*/) { return false; }
    virtual bool mouse_scroll(float /*delta_y*/) { return false; }
    virtual bool key_pressed(unsigned int /*key*/, int /*modifiers*/) { return false; }
    virtual bool key_down(int /*key*/, int /*modifiers*/) { return false; }
    virtual bool key_up(int /*key*/, int /*modifiers*/) { return false; }

    std::string plugin_name;
    Viewer* viewer = nullptr;
};

}  // namespace veltrim::viewer
