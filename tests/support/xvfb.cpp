// Starting and stopping a private Xvfb.
#include "support/xvfb.h"

#include <chrono>
#include <optional>

#include "common/process.h"
#include "support/child_line.h"

namespace havrel::testing {

Result<std::unique_ptr<Xvfb>> Xvfb::start(int width, int height)
{
    // A server that ends before it reports its display (seen rarely on a loaded machine) is
    // started again; the error of the last try is kept.
    Result<std::unique_ptr<Xvfb>> started = start_once(width, height);
    for (int attempt = 1; attempt < 3 && !started.ok(); ++attempt)
        started = start_once(width, height);
    return started;
}

Result<std::unique_ptr<Xvfb>> Xvfb::start_once(int width, int height)
{
    Command command;
    command.program = "Xvfb";
    command.args = { "-displayfd", "1", "-screen", "0", std::to_string(width) + "x" + std::to_string(height) + "x24",
        "-nolisten", "tcp", "-noreset" };
    command.error_output = ProcessOutput::null_device();
    // Xvfb writes the display number and a newline once it accepts connections.
    auto started = spawn_for_first_line(command, std::chrono::seconds(30));
    if (!started.ok())
        return make_error("cannot start Xvfb: " + started.error());
    const pid_t pid = started.value().child.pid();
    const std::optional<std::string>& number = started.value().line;
    if (!number || number->empty()) {
        terminate_and_reap(pid);
        return make_error("Xvfb did not report a display number");
    }
    return std::unique_ptr<Xvfb>(new Xvfb(pid, ":" + *number));
}

Xvfb::~Xvfb()
{
    terminate_and_reap(m_pid);
}

} // namespace havrel::testing
