// A private X server for tests that need a display: Xvfb on a free display number that it
// picks itself (-displayfd), stopped with the object.
#pragma once

#include <memory>
#include <string>

#include <sys/types.h>

#include "common/result.h"

namespace havrel::testing {

class Xvfb {
public:
    // Starts Xvfb with one screen of width x height at depth 24, without TCP, and waits until
    // it has reported its display number (at most 30 s; then it is stopped and the start fails).
    static Result<std::unique_ptr<Xvfb>> start(int width = 1280, int height = 1024);
    ~Xvfb();
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    // ":N", for DISPLAY.
    const std::string& display() const { return m_display; }

private:
    static Result<std::unique_ptr<Xvfb>> start_once(int width, int height);
    Xvfb(pid_t pid, std::string display)
        : m_pid(pid)
        , m_display(std::move(display))
    {
    }
    pid_t m_pid;
    std::string m_display;
};

} // namespace havrel::testing
