// Tests of launch at login through an XDG autostart entry, and of the process runner.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "core/child_process.h"
#include "core/launch_agent.h"
#include "settings/fakes.h"
#include "support/temp_home.h"

namespace havrel::settings {
namespace {

namespace fs = std::filesystem;
using havrel::testing::FakeAutostart;
using havrel::testing::TempDir;
using havrel::testing::TempHome;

TEST(LaunchAgent, LoadWritesAnEntryThatStartsTheAgentAndUnloadRemovesIt)
{
    FakeAutostart place;
    LaunchAgent agent = place.agent();
    EXPECT_FALSE(agent.isLoaded());
    EXPECT_TRUE(agent.load());
    // load() writes exactly the text entryText builds for the program.
    EXPECT_EQ(place.entry_text(), *LaunchAgent::entryText(place.program()));
    EXPECT_NE(place.entry_text().find("\nExec=\"" + place.program().string() + "\"\n"), std::string::npos)
        << place.entry_text();
    struct stat st { };
    ASSERT_EQ(::stat(place.entry().c_str(), &st), 0);
    // The entry is created readable and writable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(agent.isLoaded());
    EXPECT_TRUE(agent.unload());
    EXPECT_FALSE(fs::exists(place.entry()));
    // A second unload, with no file left, still reports success.
    EXPECT_TRUE(agent.unload()) << "nothing to remove is off as well";
}

TEST(LaunchAgent, TheEntryIsReadAsTheDesktopReadsIt)
{
    struct Case {
        const char* text;
        bool loaded;
        const char* why;
    };
    // Only Hidden inside the [Desktop Entry] group decides, with blanks around key and value
    // trimmed. A Hidden in another group is ignored, and a file without that group counts as off.
    const Case cases[] = {
        { "[Desktop Entry]\nType=Application\nExec=havrel\n", true, "a plain entry" },
        { "[Desktop Entry]\nExec=havrel\nHidden=true\n", false, "Hidden=true turns it off" },
        { "[Desktop Entry]\nHidden = true \n", false, "blanks around the key and value" },
        { "[Desktop Entry]\nHidden=false\n", true, "Hidden=false" },
        { "# comment\n[Desktop Entry]\nExec=havrel\n[Desktop Action x]\nHidden=true\n", true,
            "Hidden of another group" },
        { "Exec=havrel\n", false, "no [Desktop Entry] group" },
        { "", false, "empty" },
    };
    FakeAutostart place;
    for (const auto& c : cases) {
        place.write_entry(c.text);
        EXPECT_EQ(place.agent().isLoaded(), c.loaded) << c.why;
    }
    // An entry that is already on, even one running another command, is not rewritten by load().
    place.write_entry("[Desktop Entry]\nExec=mine --flag\n");
    EXPECT_TRUE(place.agent().load());
    EXPECT_EQ(place.entry_text(), "[Desktop Entry]\nExec=mine --flag\n") << "an entry that is on is left as it is";
    place.write_entry("[Desktop Entry]\nExec=mine\nHidden=true\n");
    EXPECT_TRUE(place.agent().load()) << "a hidden entry is written anew";
    EXPECT_EQ(place.entry_text(), *LaunchAgent::entryText(place.program()));
}

TEST(LaunchAgent, AnEntryQuotesTheProgramForTheDesktop)
{
    // Inside Exec's quotes, a double quote, dollar, backtick and backslash each gain a backslash,
    // then every backslash is doubled again, and % becomes %%. TryExec keeps the raw path with
    // only its backslash doubled.
    EXPECT_EQ(LaunchAgent::entryText("/home/j d/a\"$`\\%.bin/havrel"),
        "[Desktop Entry]\n"
        "Type=Application\n"
        "Name=Havrel\n"
        "Comment=Coding-agent sessions in an island at the top of the screen\n"
        "TryExec=/home/j d/a\"$`\\\\%.bin/havrel\n"
        "Exec=\"/home/j d/a\\\\\"\\\\$\\\\`\\\\\\\\%%.bin/havrel\"\n"
        "Terminal=false\n"
        "NoDisplay=true\n");
    // A path holding a newline yields no entry at all rather than an escaped one.
    EXPECT_EQ(LaunchAgent::entryText("/home/a\nExec=evil"), std::nullopt) << "a line break would start a key";
    FakeAutostart place;
    // An agent made without a program path.
    LaunchAgent missing(place.entry(), std::nullopt);
    EXPECT_FALSE(missing.load()) << "no agent program: nothing is written";
    EXPECT_FALSE(fs::exists(place.entry()));
}

TEST(LaunchAgent, TheDefaultPlaceFollowsXdgConfigHome)
{
    TempHome home;
    // The variable is saved here and restored below, so later tests see the environment unchanged.
    const char* old = std::getenv("XDG_CONFIG_HOME");
    const std::string saved = old ? old : "";
    unsetenv("XDG_CONFIG_HOME");
    // With the variable unset, the entry lies under the home's .config folder.
    EXPECT_EQ(LaunchAgent::defaultEntryFile(), home.path() / ".config/autostart/havrel.desktop");
    setenv("XDG_CONFIG_HOME", "/cfg", 1);
    EXPECT_EQ(LaunchAgent::defaultEntryFile(), fs::path("/cfg/autostart/havrel.desktop"));
    setenv("XDG_CONFIG_HOME", "cfg", 1);
    EXPECT_EQ(LaunchAgent::defaultEntryFile(), home.path() / ".config/autostart/havrel.desktop")
        << "a relative XDG_CONFIG_HOME is ignored";
    if (old)
        setenv("XDG_CONFIG_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_CONFIG_HOME");

    fs::create_directories(home.path() / ".claude/bin");
    std::ofstream(home.path() / ".claude/bin/havrel") << "#!/bin/sh\n";
    // A file at that path without execute permission is not taken as the agent program.
    EXPECT_NE(LaunchAgent::agentProgram(), home.path() / ".claude/bin/havrel") << "not executable";
    fs::permissions(home.path() / ".claude/bin/havrel", fs::perms(0755));
    EXPECT_EQ(LaunchAgent::agentProgram(), home.path() / ".claude/bin/havrel") << "the bundle start's copy";
}

TEST(ChildProcess, ReadsALargeOutputWhileWaiting)
{
    // Far beyond a pipe's buffer on both streams: a runner that waits before reading stalls.
    auto output
        = runForOutput("/bin/sh", { "-c", "head -c 4000000 /dev/zero | tr '\\0' x; head -c 1000000 /dev/zero >&2" });
    ASSERT_TRUE(output);
    EXPECT_EQ(output->size(), 4000000u);
    EXPECT_EQ(output->find_first_not_of('x'), std::string::npos);
}

TEST(ChildProcess, ReportsAProgramThatCannotStart)
{
    // A program that cannot start gives no output, while one that starts and exits with 3 still
    // gives its output.
    EXPECT_FALSE(runForOutput("/nonexistent/program", {}));
    auto output = runForOutput("/bin/sh", { "-c", "printf 'a b'; exit 3" });
    ASSERT_TRUE(output) << "the exit status is not looked at";
    EXPECT_EQ(*output, "a b");
}

TEST(ChildProcess, DoesNotWaitForADescendantHoldingThePipe)
{
    // The background sleep inherits the output pipe, yet the result must come back with only the
    // shell's output.
    auto output = runForOutput("/bin/sh", { "-c", "echo done; sleep 3 & exit 0" });
    ASSERT_TRUE(output);
    EXPECT_EQ(*output, "done\n");
}

} // namespace
} // namespace havrel::settings
