// Reading the desktop's colour-scheme preference.
#include "island/appearance.h"

#include <cctype>
#include <cstdlib>

#include <sys/stat.h>

#include "common/home.h"
#include "common/process.h"

namespace havrel {

namespace {

// Strips leading and trailing whitespace as std::isspace sees it. Each char goes through unsigned
// char first, because a byte of 0x80 or above would otherwise reach isspace as a negative value,
// which it does not accept.
std::string_view trim(std::string_view text)
{
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.front())))
        text.remove_prefix(1);
    while (!text.empty() && std::isspace(static_cast<unsigned char>(text.back())))
        text.remove_suffix(1);
    return text;
}

} // namespace

bool gsettings_reads_dark(std::string_view answer)
{
    // Surrounding whitespace, such as a trailing newline, is dropped first, so "'prefer-dark'\n"
    // counts as dark. A bare prefer-dark without the quotes, or "'default'", counts as light.
    return trim(answer) == "'prefer-dark'";
}

std::optional<FileStamp> file_stamp(const std::string& path)
{
    struct stat st { };
    if (::stat(path.c_str(), &st) != 0)
        return std::nullopt;
    // The modification time is folded into one nanosecond count. For example, 12 s and 500 ns give
    // 12000000500. Any change to the size or the time, or a new inode after a replace, makes the
    // stamps differ.
    return FileStamp { std::uint64_t(st.st_dev), std::uint64_t(st.st_ino), std::int64_t(st.st_size),
        std::int64_t(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec };
}

std::vector<std::string> dconf_databases()
{
    std::vector<std::string> databases;
    // An XDG_CONFIG_HOME that is unset, empty or relative falls back to the home folder. If no
    // home folder is found either, only the system folder is listed.
    if (const char* config = std::getenv("XDG_CONFIG_HOME"); config && config[0] == '/')
        databases.push_back(std::string(config) + "/dconf/user");
    else if (auto home = home_dir())
        databases.push_back((*home / ".config/dconf/user").string());
    // The system folder is always appended, so the list is never empty.
    databases.emplace_back("/etc/dconf/db");
    return databases;
}

GnomeColourScheme::GnomeColourScheme(
    std::shared_ptr<ProgramRunner> runner, std::vector<std::string> databases, StampReader stamp)
    : m_runner(std::move(runner))
    , m_databases(std::move(databases))
    , m_stamp(std::move(stamp))
{
}

bool GnomeColourScheme::is_dark()
{
    // Taken before the run, so a change while gsettings reads shows at the next call.
    std::vector<std::optional<FileStamp>> stamps;
    // There is one entry per database, in list order. A missing file gives an empty entry, so a
    // database that appears or disappears also counts as a change.
    for (const std::string& database : m_databases)
        stamps.push_back(m_stamp(database));
    // m_stamps_of_run holds no value before the first run, so this comparison fails and the first
    // call always runs gsettings.
    if (m_stamps_of_run == stamps)
        return m_dark;

    Command command;
    command.program = "gsettings";
    command.args = { "get", "org.gnome.desktop.interface", "color-scheme" };
    command.input = ProcessInput::null_device();
    command.output = ProcessOutput::capture();
    command.error_output = ProcessOutput::null_device();
    command.timeout = std::chrono::seconds(3);
    auto result = m_runner->run(command);
    // The stamps are not stored here, so the next call runs gsettings again. This call reports
    // light and leaves m_dark untouched.
    if (!result.ok() || result.value().timed_out)
        return false;
    // A nonzero exit status is cached as light together with the stamps, and is not retried until
    // a database changes.
    m_dark = result.value().status.success() && gsettings_reads_dark(result.value().out);
    m_stamps_of_run = std::move(stamps);
    return m_dark;
}

bool read_dark_mode(const std::function<std::optional<std::uint32_t>()>& portal, GnomeColourScheme& gnome)
{
    // Any portal answer wins without running gsettings. For example, 0 or 2 give light and 1 gives
    // dark.
    if (auto scheme = portal())
        return *scheme == 1;
    return gnome.is_dark();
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
    // A clock reading before m_start is reported as 0 ms rather than as a negative age.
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
    // The first call reads synchronously. last_probe_ms is written only after the reader returns,
    // so its time is that of the finished read.
    if (last < 0) {
        m_shared->dark = m_reader();
        m_shared->last_probe_ms = elapsed_ms();
        return m_shared->dark;
    }
    // With the 10000 ms interval, a last probe at 3000 ms and now at 12999 ms gives no probe,
    // while now at 13000 ms starts one.
    if (now - last >= appearance_probe_interval.count()) {
        bool expected = false;
        // Only the caller that flips in_flight from false to true starts a thread. The thread
        // clears the flag when it finishes, which allows the next refresh.
        if (m_shared->in_flight.compare_exchange_strong(expected, true)) {
            // The Shared block and the reader are copied into the task, so they stay valid if the
            // probe object goes away. The Clock is captured by reference and has to outlive the
            // thread.
            m_start_thread([shared = m_shared, reader = m_reader, &clock = m_clock, start = m_start] {
                shared->dark = reader();
                shared->last_probe_ms = elapsed_ms_since(clock, start);
                shared->in_flight = false;
            });
        }
    }
    // While a probe thread runs, the value from the previous probe is returned.
    return m_shared->dark;
}

} // namespace havrel
