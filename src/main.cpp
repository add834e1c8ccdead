// Entry point of havrel: the mode dispatch; the agent itself is havrel-agent.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <signal.h>
#include <unistd.h>

#include "app/help_text.h"
#include "common/log.h"
#include "intake/hook_command.h"
#include "intake/notify_command.h"
#include "integration/planning/plan_update.h"

namespace havrel {
namespace {

// The agent is its own executable beside this one, so that the short-lived modes,
// which run at every tool call, load neither the agent's libraries nor its code.
void start_agent(std::span<char* const> argv)
{
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto agent = self.parent_path() / "havrel-agent";
    std::vector<char*> args { const_cast<char*>(agent.c_str()) };
    if (!argv.empty())
        args.insert(args.end(), argv.begin() + 1, argv.end());
    args.push_back(nullptr);
    ::execv(agent.c_str(), args.data());
    log_havrel("could not start the agent " + agent.string() + ": " + std::strerror(errno));
}

void program_main(std::span<const std::string> args, std::span<char* const> argv)
{
    std::string_view mode = args.empty() ? std::string_view {} : std::string_view(args[0]);
    auto rest = args.empty() ? args : args.subspan(1);
    if (mode == "-h" || mode == "help" || mode == "--help") {
        std::fwrite(help_text.data(), 1, help_text.size(), stdout);
        return;
    }
    if (mode == "hook") {
        if (!rest.empty())
            run_hook_command(rest);
        return;
    }
    if (mode == "notify") {
        run_notify(rest);
        return;
    }
    if (mode == "plan-update") {
        if (!rest.empty())
            run_plan_update_command(rest);
        return;
    }
    start_agent(argv);
}

} // namespace
} // namespace havrel

int main(int argc, char** argv)
{
    ::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
    havrel::program_main(args, std::span<char* const>(argv, static_cast<std::size_t>(argc)));
    std::fflush(stdout);
    std::_Exit(0);
}
