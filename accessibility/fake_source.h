// Fake element and screen sources: trees built in memory, with read counts, for tests of the
// bridge, the tree client and the capture document.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "accessibility/element_source.h"

namespace havrel::ax {

class FakeElement;
using FakeElementRef = std::shared_ptr<FakeElement>;

class FakeElement final : public Element, public std::enable_shared_from_this<FakeElement> {
public:
    static FakeElementRef make(std::optional<int32_t> pid = std::nullopt);

    // Setting up, before the element is read.
    FakeElement& set(std::string name, AttributeValue value);
    FakeElement& set_text(std::string name, std::string text) { return set(std::move(name), std::move(text)); }
    FakeElement& set_number(std::string name, double value) { return set(std::move(name), Number { value }); }
    // AXPosition and AXSize.
    FakeElement& set_frame(double x, double y, double width, double height);
    // Reads of this attribute answer with an error.
    FakeElement& fail(std::string name);
    // The multiple-attribute read fails as a whole.
    FakeElement& fail_batch();
    FakeElement& allow_action(std::string action);
    // Appends a child: AXChildren lists it, its AXParent is this element.
    FakeElementRef add_child(FakeElementRef child);
    FakeElementRef add_child(std::optional<int32_t> pid = std::nullopt);
    // A parent that does not list the element among its children.
    FakeElement& set_parent_only(const FakeElementRef& parent);
    // Called at the start of every multiple-attribute read, on the reading thread.
    FakeElement& on_batch_read(std::function<void()> hook);
    // The system-wide element's hit test.
    void set_hit_test(std::function<ElementRef(float, float)> hit) { m_hit = std::move(hit); }

    const std::vector<FakeElementRef>& children() const { return m_children; }
    // Reads of one attribute, single reads and batched reads alike.
    int reads(const std::string& name) const;
    int batch_reads() const;
    std::thread::id batch_thread() const;
    std::vector<std::string> performed() const;

    std::optional<AttributeValue> attribute(std::string_view name) override;
    std::optional<std::vector<AttributeEntry>> attributes(const std::vector<std::string_view>& names) override;
    std::vector<std::string> attribute_names() override;
    bool perform_action(std::string_view action) override;
    std::optional<int32_t> pid() override { return m_pid; }
    ElementRef element_at_position(float x, float y) override;
    bool equals(const Element& other) const override { return &other == this; }

private:
    explicit FakeElement(std::optional<int32_t> pid)
        : m_pid(pid)
    {
    }
    std::optional<AttributeValue> read(std::string_view name);

    std::optional<int32_t> m_pid;
    std::map<std::string, AttributeValue, std::less<>> m_values;
    std::set<std::string, std::less<>> m_failing;
    std::set<std::string, std::less<>> m_actions;
    std::vector<FakeElementRef> m_children;
    std::weak_ptr<FakeElement> m_parent;
    bool m_batch_fails = false;
    std::function<void()> m_batch_hook;
    std::function<ElementRef(float, float)> m_hit;

    mutable std::mutex m_mutex; // guards the records below
    std::map<std::string, int, std::less<>> m_reads;
    int m_batch_reads = 0;
    std::thread::id m_batch_thread;
    std::vector<std::string> m_performed;
};

// Applications of fake trees; the system-wide element finds the deepest element whose frame
// holds the point, the last-registered application and the last child first.
class FakeElementSource final : public ElementSource {
public:
    FakeElementSource();

    void add_application(RunningApplication app, FakeElementRef root);
    void set_running_applications(std::vector<RunningApplication> apps) { m_apps = std::move(apps); }
    void set_frontmost(std::optional<RunningApplication> app) { m_frontmost = std::move(app); }
    void set_trusted(bool trusted) { m_trusted = trusted; }
    // A prompt (TrustPrompt::Ask) grants trust when this is set.
    void set_prompt_grants(bool grants) { m_prompt_grants = grants; }
    void set_concurrent_reads(bool concurrent) { m_concurrent = concurrent; }

    const FakeElementRef& system_wide_fake() const { return m_system_wide; }
    int prompts() const { return m_prompts; }

    ElementRef system_wide() override { return m_system_wide; }
    ElementRef application(int32_t pid) override;
    std::vector<RunningApplication> running_applications() override { return m_apps; }
    std::optional<RunningApplication> frontmost_application() override { return m_frontmost; }
    bool is_trusted(TrustPrompt prompt) override;
    bool concurrent_reads() const override { return m_concurrent; }

private:
    ElementRef hit(float x, float y) const;

    FakeElementRef m_system_wide;
    std::vector<RunningApplication> m_apps;
    std::map<int32_t, FakeElementRef> m_roots;
    std::vector<FakeElementRef> m_root_order;
    std::optional<RunningApplication> m_frontmost;
    bool m_trusted = true;
    bool m_prompt_grants = false;
    bool m_concurrent = true;
    int m_prompts = 0;
};

class FakeScreenSource final : public ScreenSource {
public:
    // Every region capture answers this image (none: the server makes no image).
    void set_region_image(std::optional<ScreenImage> image) { m_region = std::move(image); }
    void set_window_image(uint32_t window, ScreenImage image) { m_windows[window] = std::move(image); }
    void set_permitted(bool permitted) { m_permitted = permitted; }

    std::optional<ScreenImage> capture_region(double, double, double, double) override { return m_region; }
    std::optional<ScreenImage> capture_window(uint32_t window_id) override;
    bool capture_permitted(TrustPrompt) override { return m_permitted; }

private:
    std::optional<ScreenImage> m_region;
    std::map<uint32_t, ScreenImage> m_windows;
    bool m_permitted = true;
};

} // namespace havrel::ax
