// A terminal-like X client for the terminal focus tests: one top-level window with
// _NET_WM_PID and WM_CLIENT_MACHINE set and a child window standing for the terminal's
// widget, and a command run on a pseudo-terminal as its child, the way a terminal runs a
// shell. Usage:
//   fake_terminal TITLE [--windowid] [--no-pid] [--stdin FILE] -- PROGRAM ARG...
// --windowid exports WINDOWID (the child window, as xterm does); --no-pid leaves _NET_WM_PID
// unset, as some programs do; --stdin gives the command that file as its standard input
// instead of the terminal. The window stays until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

volatile std::sig_atomic_t g_stop = 0;

void on_term(int)
{
    g_stop = 1;
}

void set_cardinal(Display* display, Window window, const char* name, unsigned long value)
{
    Atom atom = XInternAtom(display, name, False);
    XChangeProperty(
        display, window, atom, XA_CARDINAL, 32, PropModeReplace, reinterpret_cast<const unsigned char*>(&value), 1);
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: fake_terminal TITLE [--windowid] [--no-pid] [--stdin FILE] -- PROGRAM ARG...\n");
        return 2;
    }
    const std::string title = argv[1];
    bool export_window_id = false;
    bool set_pid = true;
    std::string input_file;
    int i = 2;
    for (; i < argc && std::strcmp(argv[i], "--") != 0; ++i) {
        if (std::strcmp(argv[i], "--windowid") == 0)
            export_window_id = true;
        else if (std::strcmp(argv[i], "--no-pid") == 0)
            set_pid = false;
        else if (std::strcmp(argv[i], "--stdin") == 0 && i + 1 < argc)
            input_file = argv[++i];
    }
    if (i + 1 >= argc)
        return 2;
    char** command = argv + i + 1;

    Display* display = XOpenDisplay(nullptr);
    if (!display)
        return 1;
    const int screen = DefaultScreen(display);
    Window window = XCreateSimpleWindow(display, RootWindow(display, screen), 50, 50, 320, 200, 0,
        BlackPixel(display, screen), WhitePixel(display, screen));
    Window widget = XCreateSimpleWindow(display, window, 4, 4, 312, 192, 0, 0, BlackPixel(display, screen));
    XStoreName(display, window, title.c_str());
    if (set_pid)
        set_cardinal(display, window, "_NET_WM_PID", static_cast<unsigned long>(getpid()));
    char host[256] = {};
    gethostname(host, sizeof host - 1);
    XTextProperty machine;
    char* host_list[] = { host };
    if (XStringListToTextProperty(host_list, 1, &machine)) {
        XSetWMClientMachine(display, window, &machine);
        XFree(machine.value);
    }
    XSelectInput(display, window, StructureNotifyMask);
    XMapWindow(display, widget);
    XMapWindow(display, window);
    for (;;) {
        XEvent event;
        XNextEvent(display, &event);
        if (event.type == MapNotify && event.xmap.window == window)
            break;
    }
    XSync(display, False);

    if (export_window_id)
        setenv("WINDOWID", std::to_string(widget).c_str(), 1);
    else
        unsetenv("WINDOWID");

    std::signal(SIGTERM, on_term);
    int master = -1;
    const pid_t child = forkpty(&master, nullptr, nullptr, nullptr);
    if (child < 0)
        return 1;
    if (child == 0) {
        if (!input_file.empty()) {
            int fd = open(input_file.c_str(), O_RDONLY);
            if (fd < 0 || dup2(fd, 0) < 0)
                _exit(127);
            close(fd);
        }
        execvp(command[0], command);
        _exit(127);
    }
    // Print that the command started (the test waits for it), then drain the terminal's
    // output as a terminal would, until told to stop.
    std::printf("%lu\n", static_cast<unsigned long>(window));
    std::fflush(stdout);
    bool child_running = true;
    while (!g_stop) {
        pollfd fds[2] = { { master, POLLIN, 0 }, { ConnectionNumber(display), POLLIN, 0 } };
        (void)poll(fds, 2, 100);
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            char buffer[4096];
            if (read(master, buffer, sizeof buffer) <= 0) {
                close(master);
                master = -1; // the command and everything on its terminal ended
            }
        }
        while (XPending(display)) {
            XEvent event;
            XNextEvent(display, &event);
        }
        if (child_running && waitpid(child, nullptr, WNOHANG) == child)
            child_running = false;
    }
    if (child_running) {
        kill(child, SIGTERM);
        waitpid(child, nullptr, 0);
    }
    XCloseDisplay(display);
    return 0;
}
