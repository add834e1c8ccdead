// The real process runner and detached threads.
#include "common/program_runner.h"

#include <system_error>
#include <thread>

#include "common/unicode.h"

namespace havrel {

namespace {

class SystemProgramRunner final : public ProgramRunner {
public:
    Result<ProcessResult> run(const Command& command) override { return run_process(command); }
    Result<pid_t> spawn(const Command& command) override { return spawn_detached(command); }
};

} // namespace

std::shared_ptr<ProgramRunner> system_program_runner()
{
    // A function-local static is built once, even when first calls race, so every caller shares
    // the one runner.
    static const auto runner = std::make_shared<SystemProgramRunner>();
    return runner;
}

bool start_detached_thread(std::function<void()> task)
{
    try {
        // std::thread's constructor throws system_error when no thread can be started; false is
        // then returned and the task never runs.
        std::thread(std::move(task)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

std::string path_operand(std::string_view path)
{
    // Only a leading '-' needs guarding; absolute paths begin with '/' and stay as written, while
    // "-rf" becomes "./-rf".
    if (path.starts_with('-'))
        return "./" + std::string(path);
    return std::string(path);
}

std::string utf8_replacing(std::string_view bytes)
{
    std::string out;
    out.reserve(bytes.size());
    std::size_t pos = 0;
    while (pos < bytes.size()) {
        auto c = decode_utf8(bytes, pos);
        append_utf8(out, c ? *c : U'\uFFFD');
    }
    return out;
}

} // namespace havrel
