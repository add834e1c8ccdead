// Running a test program again under dbus-run-session.
#include "support/session_bus.h"

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <string>

#include <unistd.h>

#include "common/process.h"

namespace havrel::testing {

namespace {

constexpr const char* inside_marker = "HAVREL_TEST_SESSION_HOME";

} // namespace

std::optional<int> rerun_under_session_bus(int argc, char** argv)
{
    if (std::getenv(inside_marker))
        return std::nullopt;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--gtest_list_tests") == 0)
            return std::nullopt;
    }

    std::string pattern = (std::filesystem::temp_directory_path() / "havrel-session-XXXXXX").string();
    if (!mkdtemp(pattern.data())) {
        std::cerr << "cannot make a home folder for the session: " << std::strerror(errno) << "\n";
        return 1;
    }
    const std::filesystem::path home = pattern;

    Command command;
    command.program = "dbus-run-session";
    command.args = { "--", std::filesystem::read_symlink("/proc/self/exe").string() };
    for (int i = 1; i < argc; ++i)
        command.args.emplace_back(argv[i]);
    command.env = {
        { inside_marker, home.string() },
        { "HOME", home.string() },
        { "XDG_CONFIG_HOME", (home / ".config").string() },
        { "XDG_CACHE_HOME", (home / ".cache").string() },
        { "XDG_DATA_HOME", (home / ".local/share").string() },
        // Sockets of the session's services go to unique names in the temporary folder.
        { "XDG_RUNTIME_DIR", std::nullopt },
        // Settings that the accessibility bus launcher writes (and the tests read back with
        // gsettings) go to a file in the private home.
        { "GSETTINGS_BACKEND", "keyfile" },
        { "DBUS_SESSION_BUS_ADDRESS", std::nullopt },
        { "AT_SPI_BUS_ADDRESS", std::nullopt },
        { "NO_AT_BRIDGE", std::nullopt },
        // Each test starts its own X server.
        { "DISPLAY", std::nullopt },
    };
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::inherit();
    command.error_output = ProcessOutput::inherit();
    auto result = run_process(command);
    std::error_code ignored;
    std::filesystem::remove_all(home, ignored);
    if (!result.ok()) {
        std::cerr << "cannot run dbus-run-session: " << result.error() << "\n";
        return 1;
    }
    const ExitStatus status = result.value().status;
    return status.kind == ExitStatus::Kind::Exited ? status.code : 128 + status.code;
}

} // namespace havrel::testing
