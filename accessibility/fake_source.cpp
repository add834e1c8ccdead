// In-memory element trees and screen pictures for tests.
#include "accessibility/fake_source.h"

namespace havrel::ax {

FakeElementRef FakeElement::make(std::optional<int32_t> pid)
{
    // The constructor is private, so make is the only way to build one, and it uses new because
    // std::make_shared cannot reach a private constructor. Every element is therefore owned by a
    // shared_ptr, which weak_from_this in add_child needs.
    return FakeElementRef(new FakeElement(pid));
}

FakeElement& FakeElement::set(std::string name, AttributeValue value)
{
    // Clearing the failing mark makes the later of set and fail win for a name; fail does the
    // reverse.
    m_failing.erase(name);
    m_values.insert_or_assign(std::move(name), std::move(value));
    return *this;
}

FakeElement& FakeElement::set_frame(double x, double y, double width, double height)
{
    set("AXPosition", Point { x, y });
    return set("AXSize", Size { width, height });
}

FakeElement& FakeElement::fail(std::string name)
{
    m_values.erase(name);
    m_failing.insert(std::move(name));
    return *this;
}

FakeElement& FakeElement::fail_batch()
{
    m_batch_fails = true;
    return *this;
}

FakeElement& FakeElement::allow_action(std::string action)
{
    m_actions.insert(std::move(action));
    return *this;
}

FakeElementRef FakeElement::add_child(FakeElementRef child)
{
    // The child keeps only a weak link to its parent while the parent holds strong links to its
    // children, so trees form no ownership cycle.
    child->m_parent = weak_from_this();
    m_children.push_back(child);
    return child;
}

FakeElementRef FakeElement::add_child(std::optional<int32_t> pid)
{
    // With no pid given, the child inherits this element's pid.
    return add_child(make(pid ? pid : m_pid));
}

FakeElement& FakeElement::set_parent_only(const FakeElementRef& parent)
{
    m_parent = parent;
    return *this;
}

FakeElement& FakeElement::on_batch_read(std::function<void()> hook)
{
    m_batch_hook = std::move(hook);
    return *this;
}

int FakeElement::reads(const std::string& name) const
{
    std::lock_guard lock(m_mutex);
    auto it = m_reads.find(name);
    return it == m_reads.end() ? 0 : it->second;
}

int FakeElement::batch_reads() const
{
    std::lock_guard lock(m_mutex);
    return m_batch_reads;
}

std::thread::id FakeElement::batch_thread() const
{
    std::lock_guard lock(m_mutex);
    return m_batch_thread;
}

std::vector<std::string> FakeElement::performed() const
{
    std::lock_guard lock(m_mutex);
    return m_performed;
}

std::optional<AttributeValue> FakeElement::read(std::string_view name)
{
    {
        std::lock_guard lock(m_mutex);
        // Every read is counted, failing ones and reads of unknown names included, and the reads
        // inside a batch too. Only the count takes the lock; the value maps are set up before any
        // reading.
        ++m_reads[std::string(name)];
    }
    // Failing names come first, then stored values, then the derived AXChildren and AXParent, so
    // setting AXChildren explicitly hides the real children.
    if (m_failing.contains(name))
        return std::nullopt;
    if (auto it = m_values.find(name); it != m_values.end())
        return it->second;
    if (name == "AXChildren") {
        std::vector<ElementRef> children(m_children.begin(), m_children.end());
        return children;
    }
    if (name == "AXParent") {
        // A parent that was never set or no longer exists gives none.
        if (auto parent = m_parent.lock())
            return ElementRef(parent);
    }
    return std::nullopt;
}

std::optional<AttributeValue> FakeElement::attribute(std::string_view name)
{
    return read(name);
}

std::optional<std::vector<AttributeEntry>> FakeElement::attributes(const std::vector<std::string_view>& names)
{
    // The hook runs before the count and before the failure check, so it runs even for a batch set
    // to fail.
    if (m_batch_hook)
        m_batch_hook();
    {
        std::lock_guard lock(m_mutex);
        ++m_batch_reads;
        m_batch_thread = std::this_thread::get_id();
    }
    if (m_batch_fails)
        return std::nullopt;
    std::vector<AttributeEntry> entries;
    for (auto name : names) {
        auto value = read(name);
        entries.emplace_back(value ? std::move(*value) : AttributeValue(OtherValue {}));
    }
    return entries;
}

std::vector<std::string> FakeElement::attribute_names()
{
    std::vector<std::string> names;
    for (const auto& [name, value] : m_values)
        names.push_back(name);
    // Stored names are listed, plus AXChildren unless it is stored or failing; AXParent and
    // failing names are never listed.
    if (!m_values.contains("AXChildren") && !m_failing.contains("AXChildren"))
        names.push_back("AXChildren");
    return names;
}

bool FakeElement::perform_action(std::string_view action)
{
    // Every action is recorded, allowed or not; only the return value tells them apart.
    std::lock_guard lock(m_mutex);
    m_performed.emplace_back(action);
    return m_actions.contains(action);
}

ElementRef FakeElement::element_at_position(float x, float y)
{
    return m_hit ? m_hit(x, y) : nullptr;
}

namespace {

bool holds(FakeElement& element, float x, float y)
{
    auto position = element.attribute("AXPosition");
    auto size = element.attribute("AXSize");
    if (!position || !size)
        return false;
    auto* p = std::get_if<Point>(&*position);
    auto* s = std::get_if<Size>(&*size);
    // The frame is half-open: a frame at (10, 10) sized 100 by 50 holds x from 10 up to but not
    // including 110, so (110, 20) misses it.
    return p && s && x >= p->x && y >= p->y && x < p->x + s->width && y < p->y + s->height;
}

FakeElementRef deepest_at(const FakeElementRef& element, float x, float y)
{
    // Children are tried last first, so a later sibling that overlaps an earlier one wins;
    // recursion stops at the first element with no child holding the point.
    for (auto it = element->children().rbegin(); it != element->children().rend(); ++it) {
        if (holds(**it, x, y))
            return deepest_at(*it, x, y);
    }
    return element;
}

} // namespace

FakeElementSource::FakeElementSource()
    : m_system_wide(FakeElement::make())
{
    // The hit test captures this source, so the source must outlive every element_at_position call
    // on its system-wide element.
    m_system_wide->set_hit_test([this](float x, float y) { return hit(x, y); });
}

void FakeElementSource::add_application(RunningApplication app, FakeElementRef root)
{
    // The application also joins the running list. A second application with the same pid replaces
    // the root in m_roots, but both roots stay in m_root_order for hit tests.
    m_apps.push_back(app);
    m_roots[app.pid] = root;
    m_root_order.push_back(std::move(root));
}

ElementRef FakeElementSource::application(int32_t pid)
{
    if (auto it = m_roots.find(pid); it != m_roots.end())
        return it->second;
    // A process without an application element: every read fails, the pid still answers.
    return FakeElement::make(pid);
}

bool FakeElementSource::is_trusted(TrustPrompt prompt)
{
    // Only an untrusted source with Ask prompts: each prompt is counted, and the grant setting
    // then becomes the trust, which holds for later calls.
    if (prompt == TrustPrompt::Ask && !m_trusted) {
        ++m_prompts;
        m_trusted = m_prompt_grants;
    }
    return m_trusted;
}

ElementRef FakeElementSource::hit(float x, float y) const
{
    // The last added root is tried first, and only its children's frames are tested; a point on a
    // root alone finds nothing.
    for (auto it = m_root_order.rbegin(); it != m_root_order.rend(); ++it) {
        for (auto child = (*it)->children().rbegin(); child != (*it)->children().rend(); ++child) {
            if (holds(**child, x, y))
                return deepest_at(*child, x, y);
        }
    }
    return nullptr;
}

std::optional<ScreenImage> FakeScreenSource::capture_window(uint32_t window_id)
{
    auto it = m_windows.find(window_id);
    if (it == m_windows.end())
        return std::nullopt;
    // The stored image is returned as a copy; unknown windows give none.
    return it->second;
}

} // namespace havrel::ax
