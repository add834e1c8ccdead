// The real agent for end-to-end tests.
#include "support/agent_process.h"

#include <cstdlib>
#include <fstream>
#include <sstream>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "intake/socket_server.h"

namespace havrel::testing {

std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

Result<std::unique_ptr<AgentProcess>> AgentProcess::start(
    const std::filesystem::path& home, const std::filesystem::path& log)
{
    const char* bin = std::getenv("HAVREL_BIN");
    if (!bin || !*bin)
        return make_error("HAVREL_BIN is not set");
    UniqueFd log_fd(::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
    if (!log_fd)
        return make_error("cannot open " + log.string());
    Command command;
    command.program = bin;
    command.env = { { "HOME", home.string() } };
    command.error_output = ProcessOutput::to_fd(log_fd.get());
    auto spawned = spawn_child(command);
    if (!spawned.ok())
        return Error { spawned.error() };
    std::unique_ptr<AgentProcess> agent(new AgentProcess(spawned.value()));
    const std::string listening = "Island: listening at " + std::string(default_island_socket_path) + "\n";
    if (!eventually([&] { return slurp(log).find(listening) != std::string::npos; }))
        return make_error("the agent did not start its listeners: " + slurp(log));
    return agent;
}

AgentProcess::~AgentProcess()
{
    if (!m_ended)
        stop();
}

std::optional<ExitStatus> AgentProcess::stop()
{
    m_ended = true;
    ::kill(m_child.pid(), SIGTERM);
    std::optional<ExitStatus> status;
    bool ended = eventually([&] {
        auto polled = m_child.try_wait();
        if (polled.ok() && polled.value())
            status = *polled.value();
        return !polled.ok() || status.has_value();
    });
    if (!ended) {
        ::kill(m_child.pid(), SIGKILL);
        eventually([&] {
            auto polled = m_child.try_wait();
            return !polled.ok() || polled.value().has_value();
        });
    }
    return status;
}

} // namespace havrel::testing
