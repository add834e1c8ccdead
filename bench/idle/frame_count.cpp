// Counts the frames the island window shows for a while, as the X server sees them: every
// picture put into the window damages it, whether or not it differs from the last one.
//   idle_frames SECONDS  (DISPLAY names the server; the window is the one titled "Havrel")
// Prints "frames N peak_fps F": the frames seen and the highest rate over 10 frames in a row.
// A large picture reaches the server in several requests; damage that comes within 2.5 ms of
// the damage before it counts as the same frame.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <X11/extensions/Xdamage.h>
#include <poll.h>

namespace {

Window find_island(Display* display)
{
    Window root = DefaultRootWindow(display);
    Window parent = 0;
    Window* children = nullptr;
    unsigned count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned i = 0; i < count && !found; ++i) {
        char* name = nullptr;
        if (XFetchName(display, children[i], &name) && name && std::strcmp(name, "Havrel") == 0)
            found = children[i];
        if (name)
            XFree(name);
    }
    if (children)
        XFree(children);
    return found;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        std::fprintf(stderr, "usage: idle_frames SECONDS\n");
        return 2;
    }
    const double seconds = std::atof(argv[1]);
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        std::fprintf(stderr, "idle_frames: cannot open the display\n");
        return 1;
    }
    int event_base = 0;
    int error_base = 0;
    if (!XDamageQueryExtension(display, &event_base, &error_base)) {
        std::fprintf(stderr, "idle_frames: no DAMAGE extension\n");
        return 1;
    }
    using Clock = std::chrono::steady_clock;
    Window island = 0;
    for (auto give_up = Clock::now() + std::chrono::seconds(10); !island && Clock::now() < give_up;) {
        island = find_island(display);
        if (!island)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!island) {
        std::fprintf(stderr, "idle_frames: no window titled Havrel\n");
        return 1;
    }
    // One event each time the damage goes from empty to not empty; emptied at once, so each
    // picture put into the window counts once.
    const Damage damage = XDamageCreate(display, island, XDamageReportNonEmpty);
    XSync(display, False);

    std::vector<Clock::time_point> frames;
    Clock::time_point last_damage;
    const auto end = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
    for (;;) {
        while (XPending(display) > 0) {
            XEvent event;
            XNextEvent(display, &event);
            if (event.type == event_base + XDamageNotify) {
                const auto at = Clock::now();
                if (frames.empty() || at - last_damage > std::chrono::microseconds(2500))
                    frames.push_back(at);
                last_damage = at;
                XDamageSubtract(display, damage, 0, 0);
            }
        }
        const auto now = Clock::now();
        if (now >= end)
            break;
        pollfd fd { ConnectionNumber(display), POLLIN, 0 };
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - now).count();
        poll(&fd, 1, int(left) + 1);
    }
    double peak = 0;
    for (std::size_t i = 10; i < frames.size(); ++i) {
        const double span = std::chrono::duration<double>(frames[i] - frames[i - 10]).count();
        if (span > 0)
            peak = std::max(peak, 10 / span);
    }
    std::printf("frames %zu peak_fps %.0f\n", frames.size(), peak);
    XDamageDestroy(display, damage);
    XCloseDisplay(display);
    return 0;
}
