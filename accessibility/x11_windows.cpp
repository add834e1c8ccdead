// X11 lookups and captures over xcb. Every request that may fail is checked, so a window
// that vanishes or a rectangle off the screen gives none instead of a fatal X error.
#include "accessibility/x11_windows.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <xcb/shape.h>
#include <xcb/xcb.h>

namespace havrel::ax::x11 {

namespace {

// How far below a top-level window the owner's client window is looked for (window
// managers put one or two frames around it).
constexpr int client_search_depth = 4;

// xcb hands back each reply as one malloc'd block that the caller frees, so a reply is held in a
// unique_ptr that calls std::free, and every early return releases it.
template<typename T> using Reply = std::unique_ptr<T, decltype(&std::free)>;

// Wraps a possibly null reply pointer; a failed request gives a null Reply, which every caller
// tests before reading a field.
template<typename T> Reply<T> reply(T* r)
{
    return Reply<T>(r, &std::free);
}

// One connection, opened on first use and opened again after it breaks.
class Connection {
public:
    ~Connection() { close(); }

    // Precondition: the caller holds mutex(). A broken connection, or one to another display
    // than DISPLAY names now, is opened again.
    xcb_connection_t* get()
    {
        const char* display = std::getenv("DISPLAY");
        if (m_conn && (xcb_connection_has_error(m_conn) || !display || m_display != display))
            close();
        if (!m_conn) {
            if (!display)
                return nullptr;
            m_display = display;
            int screen_number = 0;
            m_conn = xcb_connect(nullptr, &screen_number);
            if (xcb_connection_has_error(m_conn)) {
                close();
                return nullptr;
            }
            auto it = xcb_setup_roots_iterator(xcb_get_setup(m_conn));
            // Walks the setup's screen list to the screen number DISPLAY named; if the list runs
            // out first, m_screen stays null and the connection is dropped.
            for (int i = 0; i < screen_number && it.rem; ++i)
                xcb_screen_next(&it);
            m_screen = it.rem ? it.data : nullptr;
            if (!m_screen) {
                close();
                return nullptr;
            }
            // Atoms are interned again on each new connection because an atom belongs to the
            // server that interned it. A failed intern leaves XCB_ATOM_NONE, which window_pid and
            // active_window_pid_on treat as "property unavailable".
            m_pid_atom = atom("_NET_WM_PID");
            m_active_atom = atom("_NET_ACTIVE_WINDOW");
            auto shape = xcb_get_extension_data(m_conn, &xcb_shape_id);
            m_has_input_shape = false;
            if (shape && shape->present) {
                auto version = reply(xcb_shape_query_version_reply(m_conn, xcb_shape_query_version(m_conn), nullptr));
                // Input shapes (the SK_INPUT kind) need SHAPE 1.1 or later; with an older or
                // missing extension, takes_input_at treats every window as taking input
                // everywhere.
                m_has_input_shape = version && (version->major_version > 1 || version->minor_version >= 1);
            }
        }
        return m_conn;
    }

    xcb_screen_t* screen() const { return m_screen; }
    xcb_atom_t pid_atom() const { return m_pid_atom; }
    xcb_atom_t active_atom() const { return m_active_atom; }
    bool has_input_shape() const { return m_has_input_shape; }
    std::mutex& mutex() { return m_mutex; }

private:
    xcb_atom_t atom(std::string_view name)
    {
        auto r = reply(
            xcb_intern_atom_reply(m_conn, xcb_intern_atom(m_conn, 0, uint16_t(name.size()), name.data()), nullptr));
        return r ? r->atom : xcb_atom_t(XCB_ATOM_NONE);
    }

    // Also clears m_screen so screen() never points into the setup data of a disconnected
    // connection.
    void close()
    {
        if (m_conn)
            xcb_disconnect(m_conn);
        m_conn = nullptr;
        m_screen = nullptr;
    }

    std::mutex m_mutex;
    std::string m_display;
    xcb_connection_t* m_conn = nullptr;
    xcb_screen_t* m_screen = nullptr;
    xcb_atom_t m_pid_atom = XCB_ATOM_NONE;
    xcb_atom_t m_active_atom = XCB_ATOM_NONE;
    bool m_has_input_shape = false;
};

Connection& connection()
{
    // Allocated once and never deleted, so the destructor does not run at process exit and the
    // connection simply stays open until then.
    static Connection* c = new Connection();
    return *c;
}

// Reads one 32-bit CARDINAL from _NET_WM_PID. A missing property, another format, a zero or a
// value above INT32_MAX gives none, so a returned pid is always positive.
std::optional<int32_t> window_pid(Connection& c, xcb_window_t window)
{
    xcb_connection_t* conn = c.get();
    if (c.pid_atom() == XCB_ATOM_NONE)
        return std::nullopt;
    auto r = reply(xcb_get_property_reply(
        conn, xcb_get_property(conn, 0, window, c.pid_atom(), XCB_ATOM_CARDINAL, 0, 1), nullptr));
    if (!r || r->format != 32 || xcb_get_property_value_length(r.get()) < 4)
        return std::nullopt;
    const uint32_t pid = *static_cast<const uint32_t*>(xcb_get_property_value(r.get()));
    if (pid == 0 || pid > uint32_t(INT32_MAX))
        return std::nullopt;
    return int32_t(pid);
}

struct Candidate {
    xcb_window_t window;
    int x, y, width, height; // outer box in the parent's coordinates, border included
};

// The viewable input-output children of parent that hold the parent-relative point,
// topmost first. Requests go out together and their replies are collected after.
std::vector<Candidate> children_at(Connection& c, xcb_window_t parent, int x, int y)
{
    xcb_connection_t* conn = c.get();
    std::vector<Candidate> found;
    auto tree = reply(xcb_query_tree_reply(conn, xcb_query_tree(conn, parent), nullptr));
    if (!tree)
        return found;
    // The children come back in stacking order, bottom first, which is why the reply loop below
    // runs from the last index down to give topmost first.
    const int n = xcb_query_tree_children_length(tree.get());
    const xcb_window_t* children = xcb_query_tree_children(tree.get());
    std::vector<xcb_get_window_attributes_cookie_t> attributes(n);
    std::vector<xcb_get_geometry_cookie_t> geometries(n);
    // Sends all 2n requests before reading any reply, so the whole batch costs about one round
    // trip instead of one per child.
    for (int i = 0; i < n; ++i) {
        attributes[i] = xcb_get_window_attributes(conn, children[i]);
        geometries[i] = xcb_get_geometry(conn, children[i]);
    }
    // Every cookie is taken even for skipped children, so no reply is left pending on the
    // connection.
    for (int i = n - 1; i >= 0; --i) {
        auto a = reply(xcb_get_window_attributes_reply(conn, attributes[i], nullptr));
        auto g = reply(xcb_get_geometry_reply(conn, geometries[i], nullptr));
        if (!a || !g || a->map_state != XCB_MAP_STATE_VIEWABLE || a->_class != XCB_WINDOW_CLASS_INPUT_OUTPUT)
            continue;
        // The hit box includes the border on both sides, for example a 100x50 window with a
        // 2-pixel border covers 104x54 from (g->x, g->y).
        const int w = g->width + 2 * g->border_width;
        const int h = g->height + 2 * g->border_width;
        if (x >= g->x && y >= g->y && x < g->x + w && y < g->y + h)
            found.push_back({ children[i], g->x, g->y, w, h });
    }
    return found;
}

// Whether the window's input region holds the point given relative to its outer box.
bool takes_input_at(Connection& c, const Candidate& window, int x, int y)
{
    // Without the input-shape extension, or when the request fails, the window counts as taking
    // input at every point of its box.
    if (!c.has_input_shape())
        return true;
    xcb_connection_t* conn = c.get();
    auto r = reply(xcb_shape_get_rectangles_reply(
        conn, xcb_shape_get_rectangles(conn, window.window, XCB_SHAPE_SK_INPUT), nullptr));
    if (!r)
        return true;
    // Shape rectangles are relative to the window's origin inside its border.
    auto geometry = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window.window), nullptr));
    const int border = geometry ? geometry->border_width : 0;
    // The point arrives relative to the parent; subtracting the outer-box origin and the border
    // gives coordinates inside the border, where shape rectangles are measured.
    const int px = x - window.x - border;
    const int py = y - window.y - border;
    const int n = xcb_shape_get_rectangles_rectangles_length(r.get());
    const xcb_rectangle_t* rects = xcb_shape_get_rectangles_rectangles(r.get());
    for (int i = 0; i < n; ++i) {
        if (px >= rects[i].x && py >= rects[i].y && px < rects[i].x + rects[i].width
            && py < rects[i].y + rects[i].height)
            return true;
    }
    // A shape reply with no rectangles means an empty input region, so the window is passed over
    // as click-through.
    return false;
}

// The window itself when it names its process, else the first descendant under the point
// that does.
std::optional<std::pair<xcb_window_t, int32_t>> owned_window(
    Connection& c, xcb_window_t window, int x, int y, int depth)
{
    // The window itself is checked first, so a top-level that carries _NET_WM_PID is its own
    // client, and the search never descends.
    if (auto pid = window_pid(c, window))
        return std::make_pair(window, *pid);
    if (depth >= client_search_depth)
        return std::nullopt;
    // Children are tried topmost first, each with the point moved into its own coordinates.
    // Recursion stops after client_search_depth levels below the top-level.
    for (const auto& child : children_at(c, window, x, y)) {
        if (auto owned = owned_window(c, child.window, x - child.x, y - child.y, depth + 1))
            return owned;
    }
    return std::nullopt;
}

std::optional<Rect> root_frame(Connection& c, xcb_window_t window)
{
    xcb_connection_t* conn = c.get();
    auto g = reply(xcb_get_geometry_reply(conn, xcb_get_geometry(conn, window), nullptr));
    // Translating the window's (0,0) to the root gives its origin inside the border in screen
    // coordinates; the size from the geometry excludes the border, so this is the client area.
    auto t = reply(xcb_translate_coordinates_reply(
        conn, xcb_translate_coordinates(conn, window, c.screen()->root, 0, 0), nullptr));
    if (!g || !t)
        return std::nullopt;
    return Rect { { double(t->dst_x), double(t->dst_y) }, { double(g->width), double(g->height) } };
}

xcb_visualtype_t* find_visual(xcb_screen_t* screen, xcb_visualid_t id)
{
    for (auto depths = xcb_screen_allowed_depths_iterator(screen); depths.rem; xcb_depth_next(&depths)) {
        for (auto visuals = xcb_depth_visuals_iterator(depths.data); visuals.rem; xcb_visualtype_next(&visuals)) {
            if (visuals.data->visual_id == id)
                return visuals.data;
        }
    }
    return nullptr;
}

int bits_per_pixel(xcb_connection_t* conn, uint8_t depth)
{
    const xcb_setup_t* setup = xcb_get_setup(conn);
    for (auto formats = xcb_setup_pixmap_formats_iterator(setup); formats.rem; xcb_format_next(&formats)) {
        if (formats.data->depth == depth)
            return formats.data->bits_per_pixel;
    }
    return 0;
}

// Scales a channel of any width to 0 to 255. With a 5-bit mask 0xF800 the shift is 11 and max 31,
// so raw 31 gives 255 and raw 16 gives 16*255/31 = 131. A zero mask gives 0 rather than shifting
// by an undefined count.
uint8_t channel(uint32_t pixel, uint32_t mask)
{
    if (mask == 0)
        return 0;
    const int shift = __builtin_ctz(mask);
    const uint32_t max = mask >> shift;
    return uint8_t(((pixel & mask) >> shift) * 255 / max);
}

// A ZPixmap image of the drawable's rectangle as RGB; the rectangle must lie inside it.
std::optional<ScreenImage> get_image(Connection& c, xcb_drawable_t drawable, int x, int y, int width, int height)
{
    xcb_connection_t* conn = c.get();
    auto r = reply(xcb_get_image_reply(conn,
        xcb_get_image(
            conn, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, int16_t(x), int16_t(y), uint16_t(width), uint16_t(height), ~0u),
        nullptr));
    if (!r)
        return std::nullopt;
    const xcb_visualtype_t* visual = find_visual(c.screen(), r->visual);
    const int bpp = bits_per_pixel(conn, r->depth);
    // Only true-colour visuals stored in 3 or 4 bytes per pixel are decoded; palette visuals and
    // other depths give none.
    if (!visual || visual->_class != XCB_VISUAL_CLASS_TRUE_COLOR || (bpp != 32 && bpp != 24))
        return std::nullopt;
    const int bytes = bpp / 8;
    const xcb_setup_t* setup = xcb_get_setup(conn);
    const int pad = setup->bitmap_format_scanline_pad;
    // Rows are padded to the scanline pad in bits. At width 3, 24 bits per pixel and a 32-bit pad:
    // (72 + 31) / 32 * 32 / 8 = 12 bytes per row, not 9.
    const std::size_t stride = ((std::size_t(width) * bpp + pad - 1) / pad) * pad / 8;
    const uint8_t* data = xcb_get_image_data(r.get());
    // Checked before reading so a short reply can never make the loop read past the data.
    if (std::size_t(xcb_get_image_data_length(r.get())) < stride * height)
        return std::nullopt;
    const bool msb = setup->image_byte_order == XCB_IMAGE_ORDER_MSB_FIRST;
    ScreenImage image;
    image.width = width;
    image.height = height;
    image.rgb.resize(std::size_t(width) * height * 3);
    for (int row = 0; row < height; ++row) {
        const uint8_t* in = data + stride * row;
        uint8_t* out = image.rgb.data() + std::size_t(row) * width * 3;
        for (int col = 0; col < width; ++col, in += bytes, out += 3) {
            uint32_t pixel = 0;
            // Builds the pixel value from its bytes in the server's byte order. For MSB-first the
            // first byte is the most significant; otherwise in[k] lands at bit 8*k.
            for (int b = 0; b < bytes; ++b)
                pixel |= uint32_t(in[msb ? b : bytes - 1 - b]) << (8 * (bytes - 1 - b));
            out[0] = channel(pixel, visual->red_mask);
            out[1] = channel(pixel, visual->green_mask);
            out[2] = channel(pixel, visual->blue_mask);
        }
    }
    return image;
}

// A half-open pixel box: x1 and y1 lie one past the last column and row.
struct Box {
    int x0, y0, x1, y1;
    bool empty() const { return x1 <= x0 || y1 <= y0; }
};

Box screen_box(Connection& c)
{
    return { 0, 0, c.screen()->width_in_pixels, c.screen()->height_in_pixels };
}

Box intersect(Box a, Box b)
{
    return { std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1) };
}

// Whole pixels covering the rectangle; none for sizes that are not finite or not positive.
std::optional<Box> pixel_box(double x, double y, double width, double height)
{
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(width) || !std::isfinite(height) || width <= 0
        || height <= 0)
        return std::nullopt;
    constexpr double limit = 1 << 20;
    // Rounds outward so every partly covered pixel is included, for example x 1.5 with width 2
    // gives columns 1 to 4 exclusive, three pixels.
    const double x0 = std::floor(x), y0 = std::floor(y), x1 = std::ceil(x + width), y1 = std::ceil(y + height);
    // The bound of 2^20 keeps the int conversion in range for any finite input before the box is
    // clipped to the screen.
    if (std::fabs(x0) > limit || std::fabs(y0) > limit || std::fabs(x1) > limit || std::fabs(y1) > limit)
        return std::nullopt;
    return Box { int(x0), int(y0), int(x1), int(y1) };
}

std::optional<TopLevel> window_at_on(Connection& c, int x, int y)
{
    // Top-levels whose input region misses the point are skipped, so the first one left is the
    // window that would receive a click there.
    for (const auto& top : children_at(c, c.screen()->root, x, y)) {
        if (!takes_input_at(c, top, x, y))
            continue;
        TopLevel found;
        found.window = top.window;
        // When no descendant names a process, the top-level itself is reported with no pid.
        if (auto owned = owned_window(c, top.window, x - top.x, y - top.y, 0)) {
            found.window = owned->first;
            found.pid = owned->second;
        }
        auto frame = root_frame(c, found.window);
        // If the chosen window's geometry cannot be read (it may have vanished), the whole lookup
        // gives none rather than trying a lower window.
        if (!frame)
            return std::nullopt;
        found.frame = *frame;
        found.outer = Rect { { double(top.x), double(top.y) }, { double(top.width), double(top.height) } };
        return found;
    }
    return std::nullopt;
}

std::optional<int32_t> active_window_pid_on(Connection& c)
{
    xcb_connection_t* conn = c.get();
    xcb_window_t window = XCB_WINDOW_NONE;
    if (c.active_atom() != XCB_ATOM_NONE) {
        auto r = reply(xcb_get_property_reply(
            conn, xcb_get_property(conn, 0, c.screen()->root, c.active_atom(), XCB_ATOM_WINDOW, 0, 1), nullptr));
        if (r && r->format == 32 && xcb_get_property_value_length(r.get()) >= 4)
            window = *static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
    }
    // Falls back to the X input focus only when _NET_ACTIVE_WINDOW is absent, unreadable or None.
    if (window == XCB_WINDOW_NONE) {
        auto focus = reply(xcb_get_input_focus_reply(conn, xcb_get_input_focus(conn), nullptr));
        // 0 is None and 1 PointerRoot: no window has the focus.
        if (focus && focus->focus > 1)
            window = focus->focus;
    }
    // The focus may sit on a child of the client window: walk up to the owner.
    for (int level = 0; window != XCB_WINDOW_NONE && window != c.screen()->root && level < 16; ++level) {
        if (auto pid = window_pid(c, window))
            return pid;
        auto tree = reply(xcb_query_tree_reply(conn, xcb_query_tree(conn, window), nullptr));
        if (!tree)
            break;
        window = tree->parent;
    }
    return std::nullopt;
}

std::optional<ScreenImage> capture_root_region_on(Connection& c, double x, double y, double width, double height)
{
    auto box = pixel_box(x, y, width, height);
    if (!box)
        return std::nullopt;
    const Box on_screen = intersect(*box, screen_box(c));
    if (on_screen.empty())
        return std::nullopt;
    return get_image(
        c, c.screen()->root, on_screen.x0, on_screen.y0, on_screen.x1 - on_screen.x0, on_screen.y1 - on_screen.y0);
}

std::optional<ScreenImage> capture_window_on(Connection& c, uint32_t window)
{
    xcb_connection_t* conn = c.get();
    auto attributes = reply(xcb_get_window_attributes_reply(conn, xcb_get_window_attributes(conn, window), nullptr));
    if (!attributes || attributes->map_state != XCB_MAP_STATE_VIEWABLE)
        return std::nullopt;
    auto frame = root_frame(c, window);
    if (!frame)
        return std::nullopt;
    // The frame is truncated to whole pixels and clipped to the screen, and the image request is
    // then made in the window's own coordinates by subtracting its origin again. Xlib-style
    // GetImage on a window fails for parts that are off the screen.
    const int wx = int(frame->origin.x);
    const int wy = int(frame->origin.y);
    const Box whole { wx, wy, wx + int(frame->size.width), wy + int(frame->size.height) };
    const Box on_screen = intersect(whole, screen_box(c));
    if (on_screen.empty())
        return std::nullopt;
    return get_image(
        c, window, on_screen.x0 - wx, on_screen.y0 - wy, on_screen.x1 - on_screen.x0, on_screen.y1 - on_screen.y0);
}

// Runs a lookup on the shared connection; when the connection turns out broken (the server
// went away since the last call), once more on a new one.
template<typename F> auto with_connection(F&& lookup) -> decltype(lookup(std::declval<Connection&>()))
{
    Connection& c = connection();
    // The lock is held for the whole lookup, including the retry, so calls from several threads
    // run one after another on the single connection.
    std::lock_guard lock(c.mutex());
    // The first attempt runs on the existing connection. Only when it gives none and the
    // connection shows an error does the loop repeat, and get() then replaces the broken
    // connection with a new one. A lookup that fails on a healthy connection returns at once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        xcb_connection_t* conn = c.get();
        if (!conn)
            return std::nullopt;
        auto result = lookup(c);
        if (result || !xcb_connection_has_error(conn))
            return result;
    }
    return std::nullopt;
}

} // namespace

std::optional<TopLevel> window_at(int x, int y)
{
    return with_connection([&](Connection& c) { return window_at_on(c, x, y); });
}

std::optional<int32_t> active_window_pid()
{
    return with_connection([](Connection& c) { return active_window_pid_on(c); });
}

std::optional<ScreenImage> capture_root_region(double x, double y, double width, double height)
{
    return with_connection([&](Connection& c) { return capture_root_region_on(c, x, y, width, height); });
}

std::optional<ScreenImage> capture_window(uint32_t window)
{
    return with_connection([&](Connection& c) { return capture_window_on(c, window); });
}

// Opens the connection if needed and keeps it open; unlike the lookups it makes no second attempt.
bool display_available()
{
    Connection& c = connection();
    std::lock_guard lock(c.mutex());
    return c.get() != nullptr;
}

} // namespace havrel::ax::x11
