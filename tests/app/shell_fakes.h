// Recording fakes of the platform for the shell's tests: a screen that a test sets, and an
// overlay window that logs what the shell asks of it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gfx/render_target.h"
#include "platform/hotkey_manager.h"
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
    std::vector<std::string> log; // "begin", "frame", "commit", "redraw", "show", "focus", "release focus"
    int redraws = 0;
    std::optional<std::vector<PixelRect>> shape; // the last set_shape
    bool cut = true; // no compositing manager: shaped() reports the cut
    bool opaque_background = false; // the last set_opaque_background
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
    bool viewable() const override { return visible; }
    void take_focus() override
    {
        focused = true;
        log.push_back("focus");
    }
    void release_focus() override
    {
        if (focused)
            log.push_back("release focus");
        focused = false;
    }
    void set_pointer_input(PointerInput) override { }
    void set_shape(const std::optional<std::vector<PixelRect>>& region) override { shape = region; }
    void set_opaque_background(bool opaque) override { opaque_background = opaque; }
    bool shaped() const override { return cut && !opaque_background; }
    RenderTarget& render_target() override { return m_target; }

private:
    NullTarget m_target;
};

// A hot-key facility that records its grabs, refuses the combinations a test names (as when
// another program holds them) and reports the presses a test makes.
class FakeHotkeyManager final : public HotkeyManager {
public:
    struct Grab {
        std::uint16_t evdev = 0;
        HotkeyModifierBits modifiers = 0;
        bool operator==(const Grab&) const = default;
    };
    std::map<std::uint32_t, Grab> grabs; // facility id -> grab
    std::set<std::pair<std::uint16_t, HotkeyModifierBits>> taken_elsewhere;
    std::vector<HotkeyEvent> pending;
    std::uint32_t next_facility_id = 100;

    Result<std::uint32_t> register_hotkey(std::uint16_t evdev, HotkeyModifierBits modifiers) override
    {
        if (taken_elsewhere.contains({ evdev, modifiers }))
            return make_error("BadAccess (attempt to access private resource denied)");
        grabs[next_facility_id] = { evdev, modifiers };
        return next_facility_id++;
    }
    Result<void> unregister_hotkey(std::uint32_t facility_id) override
    {
        if (!grabs.erase(facility_id))
            return make_error("not registered");
        return {};
    }
    std::vector<HotkeyEvent> take_events() override { return std::exchange(pending, {}); }
    // The keyboard layout: the character typed at a physical key; keys it lacks type none.
    std::map<std::uint16_t, char32_t> layout;
    std::optional<char32_t> key_character(std::uint16_t evdev) override
    {
        auto found = layout.find(evdev);
        return found == layout.end() ? std::nullopt : std::optional<char32_t>(found->second);
    }

    // A press and release of the grabbed combination; false when nothing grabs it.
    bool tap(std::uint16_t evdev, HotkeyModifierBits modifiers)
    {
        for (const auto& [id, grab] : grabs) {
            if (grab == Grab { evdev, modifiers }) {
                pending.push_back({ id, true });
                pending.push_back({ id, false });
                return true;
            }
        }
        return false;
    }
    bool grabbed(std::uint16_t evdev, HotkeyModifierBits modifiers) const
    {
        for (const auto& [id, grab] : grabs) {
            if (grab == Grab { evdev, modifiers })
                return true;
        }
        return false;
    }
};

} // namespace havrel::testing
