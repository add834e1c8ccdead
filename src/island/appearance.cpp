// Reading the desktop's colour-scheme preference.
#include "island/appearance.h"

#include <cctype>
#include <string>
#include <thread>

#include "common/process.h"

namespace havrel {

namespace {

std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

std::optional<std::string> run_for_output(ProgramRunner& runner, std::string program, std::vector<std::string> args)
{
    Command command;
    command.program = std::move(program);
    command.args = std::move(args);
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::null_device();
    command.timeout = std::chrono::seconds(3);
    auto result = runner.run(command);
    if (!result.ok() || result.value().timed_out || !result.value().status.success())
        return std::nullopt;
    return result.value().out;
}

} // namespace

std::optional<bool> portal_reads_dark(std::string_view answer)
{
    constexpr std::string_view marker = "uint32 ";
    auto at = answer.find(marker);
    if (at == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = answer.substr(at + marker.size());
    if (rest.empty() || !std::isdigit(static_cast<unsigned char>(rest.front())))
        return std::nullopt;
    std::uint32_t value = 0;
    for (char c : rest) {
        if (!std::isdigit(static_cast<unsigned char>(c)))
            break;
        value = value * 10 + std::uint32_t(c - '0');
        if (value > 1000)
            return std::nullopt;
    }
    return value == 1;
}

bool gsettings_reads_dark(std::string_view answer)
{
    return trim(answer) == "'prefer-dark'";
}

bool read_dark_mode(ProgramRunner& runner)
{
    if (auto answer = run_for_output(runner, "gdbus",
            { "call", "--session", "--timeout", "2", "--dest", "org.freedesktop.portal.Desktop", "--object-path",
                "/org/freedesktop/portal/desktop", "--method", "org.freedesktop.portal.Settings.Read",
                "org.freedesktop.appearance", "color-scheme" })) {
        if (auto dark = portal_reads_dark(*answer))
            return *dark;
    }
    if (auto answer = run_for_output(runner, "gsettings", { "get", "org.gnome.desktop.interface", "color-scheme" }))
        return gsettings_reads_dark(*answer);
    return false;
}

AppearanceProbe::AppearanceProbe(const Clock& clock, Reader reader, ThreadStarter start_thread)
    : m_clock(clock)
    , m_reader(std::move(reader))
    , m_start_thread(std::move(start_thread))
    , m_start(clock.mono_now())
    , m_shared(std::make_shared<Shared>())
{
}

namespace {

std::int64_t elapsed_ms_since(const Clock& clock, MonoTime start)
{
    auto d = clock.mono_now() - start;
    if (d.count() < 0)
        return 0;
    return std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
}

} // namespace

std::int64_t AppearanceProbe::elapsed_ms() const
{
    return elapsed_ms_since(m_clock, m_start);
}

bool AppearanceProbe::is_dark_mode()
{
    const std::int64_t now = elapsed_ms();
    const std::int64_t last = m_shared->last_probe_ms.load();
    if (last < 0) {
        m_shared->dark = m_reader();
        m_shared->last_probe_ms = elapsed_ms();
        return m_shared->dark;
    }
    if (now - last >= appearance_probe_interval.count()) {
        bool expected = false;
        if (m_shared->in_flight.compare_exchange_strong(expected, true)) {
            m_start_thread([shared = m_shared, reader = m_reader, &clock = m_clock, start = m_start] {
                shared->dark = reader();
                shared->last_probe_ms = elapsed_ms_since(clock, start);
                shared->in_flight = false;
            });
        }
    }
    return m_shared->dark;
}

bool is_dark_mode()
{
    static AppearanceProbe probe(
        system_clock(), [runner = system_program_runner()] { return read_dark_mode(*runner); },
        [](std::function<void()> task) { std::thread(std::move(task)).detach(); });
    return probe.is_dark_mode();
}

} // namespace havrel
