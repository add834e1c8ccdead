// Recording fakes of the platform for the shell's tests: a screen that a test sets, and an
// overlay window that logs what the shell asks of it.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "gfx/render_target.h"
#include "platform/island_window.h"
#include "platform/screen.h"

namespace havrel::testing {

class FakeScreen final : public ScreenSource {
public:
    std::optional<ScreenDescription> screen;
    std::optional<PointD> pointer;
    int queries = 0;

    std::optional<ScreenDescription> main_screen() override
    {
        ++queries;
        return screen;
    }
    std::optional<PointD> pointer_position() override { return pointer; }

    // A screen of w x h points without a camera housing.
    static ScreenDescription plain(float w, float h, float scale = 1)
    {
        ScreenDescription s;
        s.width = w;
        s.height = h;
        s.scale = scale;
        return s;
    }
};

class NullTarget final : public RenderTarget {
public:
    Result<void> make_current() override { return make_error("no context"); }
    void set_drawable_size(int, int) override { }
    bool acquire_drawable() override { return false; }
    void present() override { }
};

class FakeWindow final : public OverlayWindow {
public:
    float scale = 1;
    std::vector<RectF> frames; // every set_frame, in order
    std::vector<std::string> log; // "begin", "frame", "commit", "redraw", "show", "focus"
    int redraws = 0;
    bool visible = false;
    bool focused = false;

    WindowId id() const override { return WindowId::Island; }
    float backing_scale() const override { return scale; }
    void set_frame(const RectF& frame) override
    {
        frames.push_back(frame);
        log.push_back("frame");
    }
    void begin_frame_transaction() override { log.push_back("begin"); }
    void commit_frame_transaction() override { log.push_back("commit"); }
    void request_redraw() override
    {
        ++redraws;
        log.push_back("redraw");
    }
    void set_visible(bool v) override
    {
        visible = v;
        log.push_back(v ? "show" : "hide");
    }
    void take_focus() override
    {
        focused = true;
        log.push_back("focus");
    }
    void set_pointer_input(PointerInput) override { }
    RenderTarget& render_target() override { return m_target; }

private:
    NullTarget m_target;
};

} // namespace havrel::testing
