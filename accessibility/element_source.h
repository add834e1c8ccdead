// The accessibility and screen services the bridge reads, behind two small interfaces:
// AT-SPI and the X server on Linux, and fakes for tests.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace havrel {
class Clock;
}

namespace havrel::ax {

// Global screen coordinates, top-left origin.
struct Point {
    double x = 0;
    double y = 0;
    bool operator==(const Point&) const = default;
};
struct Size {
    double width = 0;
    double height = 0;
    bool operator==(const Size&) const = default;
};
struct Rect {
    Point origin;
    Size size;
    bool operator==(const Rect&) const = default;
};

class Element;
using ElementRef = std::shared_ptr<Element>;

// A number value; integers and booleans (non-zero is true) come as numbers too.
struct Number {
    double value = 0;
};
// A value of a kind the bridge never reads as such: an attributed string, a range, the
// error marker of one failing attribute in a multiple-attribute read.
struct OtherValue { };

using AttributeValue
    = std::variant<OtherValue, std::string, Number, Point, Size, Rect, ElementRef, std::vector<ElementRef>>;

// One entry of a multiple-attribute read: none stands for null.
using AttributeEntry = std::optional<AttributeValue>;

// One element of some application's accessibility tree, or the system-wide element. The
// attribute names are those of the bridge's node form ("AXRole", "AXChildren", ...); a source
// maps them onto its own service. Implementations are safe to call from any thread.
class Element {
public:
    virtual ~Element() = default;

    // Reads one attribute. None when the service answers with an error (no such attribute
    // included); a successful read of nothing is OtherValue.
    virtual std::optional<AttributeValue> attribute(std::string_view name) = 0;

    // Reads several attributes in one request. None when the request fails; otherwise one
    // entry per name (a shorter list leaves the last names out) where a failing attribute
    // holds OtherValue. The default reads them one by one.
    virtual std::optional<std::vector<AttributeEntry>> attributes(const std::vector<std::string_view>& names);

    // The names of the attributes this element answers; empty on failure.
    virtual std::vector<std::string> attribute_names() = 0;

    // True only when the action was performed.
    virtual bool perform_action(std::string_view action) = 0;

    // The process that owns the element; none on failure.
    virtual std::optional<int32_t> pid() = 0;

    // The element under a global screen point, asked of this element (the system-wide
    // element in practice); null when there is none or on any error.
    virtual ElementRef element_at_position(float x, float y) = 0;

    // The index of this element in parent's children: the first child equal to this one.
    // None when parent does not list it or its children cannot be read. The default reads
    // parent's whole child list.
    virtual std::optional<std::size_t> index_in(Element& parent);

    // Both stand for the same accessibility object.
    virtual bool equals(const Element& other) const = 0;
};

// A running application as the bridge lists it.
struct RunningApplication {
    int32_t pid = 0;
    std::optional<std::string> name; // the application's shown name; none leaves it out of the lists
    std::optional<std::string> bundle_id;
    bool operator==(const RunningApplication&) const = default;
};

enum class TrustPrompt { No, Ask };

class ElementSource {
public:
    virtual ~ElementSource() = default;
    // Never null.
    virtual ElementRef system_wide() = 0;
    // The application element of a process id; always made, so a process without one
    // shows only in its reads (pid() still answers pid).
    virtual ElementRef application(int32_t pid) = 0;
    // In the service's order; empty when none can be read.
    virtual std::vector<RunningApplication> running_applications() = 0;
    virtual std::optional<RunningApplication> frontmost_application() = 0;
    // Whether this process may read other applications' elements. With TrustPrompt::Ask the
    // source may first try to grant it (on Linux: turn the accessibility bus on).
    virtual bool is_trusted(TrustPrompt prompt) = 0;
    // Whether elements may be read from several threads at the same time. When not, the tree
    // builder builds every sibling group in order on the calling thread.
    virtual bool concurrent_reads() const = 0;
};

// Opaque 8-bit RGB pixels, rows top to bottom, 3 bytes per pixel.
struct ScreenImage {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
};

class ScreenSource {
public:
    virtual ~ScreenSource() = default;
    // The on-screen pixels of a rectangle in global screen coordinates, clipped to the
    // screen; none when nothing of it is on the screen or the server makes no image.
    virtual std::optional<ScreenImage> capture_region(double x, double y, double width, double height) = 0;
    // The pixels of one window, clipped to the screen; none when it is not shown.
    virtual std::optional<ScreenImage> capture_window(uint32_t window_id) = 0;
    virtual bool capture_permitted(TrustPrompt prompt) = 0;
};

// The services the bridge reads: the system's (AT-SPI and the X server) unless a test
// installed others. A null member means the system's.
struct Sources {
    std::shared_ptr<ElementSource> elements;
    std::shared_ptr<ScreenSource> screen;
    // The clock of the position query's reuse; null for the system clock.
    const Clock* clock = nullptr;
};

// The services in use, every member set. Safe from any thread.
Sources current_sources();
// Replaces the services in use; members left null fall back to the system's.
void set_sources(Sources sources);

// The system's services, made on first use.
std::shared_ptr<ElementSource> system_element_source();
std::shared_ptr<ScreenSource> system_screen_source();

} // namespace havrel::ax
