// The requests each setting change sends the agent, observed by a listener standing in for it.
#include <functional>

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include "settings/fakes.h"
#include "support/foreign_socket.h"

namespace havrel::settings {
namespace {

using havrel::testing::ModelHarness;
using namespace havrel::testing;
using Routes = std::vector<std::string>;

// One row per change. It says whether the temporary home starts in demo mode, gives the change to
// apply to a fresh model, and lists the routes the listener must see, in order. An empty list
// means nothing may be posted.
struct ChangeCase {
    const char* name;
    bool demo;
    std::function<void(SettingsModel&)> change;
    Routes routes;
};

// Each shortcut row expects this route once per request. Resetting all shortcuts expects it three
// times.
const std::string reload_shortcuts = "/settings/reload-shortcuts";

TEST(AgentRequests, EachChangePostsItsRoutesOnceInOrder)
{
    // Rows that set a value the model already holds expect no request, as do automatic updates,
    // launch at login and planning refresh. In demo mode, a planning root posts nothing and
    // clearing sessions posts the demo-mode reload instead.
    const ChangeCase cases[] = {
        { "typeface", false, [](auto& m) { m.setTypeface(TypefaceOption::system); }, { "/settings/reload-typeface" } },
        { "the selected typeface", false, [](auto& m) { m.setTypeface(TypefaceOption::jetbrainsMono); }, {} },
        { "terminal", false, [](auto& m) { m.setTerminalBackend(TerminalBackendOption::havrelTerm); },
            { "/settings/reload-terminal-backend" } },
        { "the selected terminal", false, [](auto& m) { m.setTerminalBackend(TerminalBackendOption::iterm); }, {} },
        { "recording mode", false, [](auto& m) { m.setGreenScreen(true); }, { "/settings/reload-green-screen" } },
        { "recording mode unchanged", false, [](auto& m) { m.setGreenScreen(false); }, {} },
        { "automatic updates", false, [](auto& m) { m.setAutomaticUpdates(false); }, {} },
        { "launch at login", false, [](auto& m) { m.setLaunchAtLogin(true); }, {} },
        { "planning root", false, [](auto& m) { m.setPlanningRoot(QStringLiteral("/w")); },
            { "/settings/reload-planning" } },
        { "planning root cleared", false, [](auto& m) { m.setPlanningRoot(std::nullopt); },
            { "/settings/reload-planning" } },
        { "planning root in demo mode", true, [](auto& m) { m.setPlanningRoot(QStringLiteral("/w")); }, {} },
        { "planning refresh", false, [](auto& m) { m.refreshPlanningProjects(); }, {} },
        { "clear sessions", false, [](auto& m) { m.clearSessions(); }, { "/settings/clear-sessions" } },
        { "clear sessions in demo mode", true, [](auto& m) { m.clearSessions(); }, { "/settings/reload-demo-mode" } },
        { "uninstall hooks", false, [](auto& m) { m.uninstallHooks(); }, { "/settings/uninstall-hooks" } },
        { "uninstall hooks in demo mode", true, [](auto& m) { m.uninstallHooks(); }, { "/settings/uninstall-hooks" } },
        { "browser patterns saved", false,
            [](auto& m) {
                m.saveBrowserPatterns({ { "/a", { "x" } } });
            },
            {} },
        { "browser patterns cleared", false, [](auto& m) { m.clearBrowserPatterns(); }, {} },
        { "record a shortcut", false,
            [](auto& m) {
                m.rebindShortcut(ShortcutAction::focusLast, { 0, 0x100 });
            },
            { reload_shortcuts } },
        { "reset one shortcut", false, [](auto& m) { m.resetShortcut(ShortcutAction::openPlan); },
            { reload_shortcuts } },
        { "reset all shortcuts", false, [](auto& m) { m.resetAllShortcuts(); },
            { reload_shortcuts, reload_shortcuts, reload_shortcuts } },
        { "record a shortcut in demo mode", true,
            [](auto& m) {
                m.rebindShortcut(ShortcutAction::focusLast, { 0, 0x100 });
            },
            { reload_shortcuts } },
        { "several changes", false,
            [](auto& m) {
                m.setGreenScreen(true);
                m.setTypeface(TypefaceOption::system);
                // The repeated typeface call changes nothing, so four effective changes give four
                // routes in the order they were made.
                m.setTypeface(TypefaceOption::system);
                m.clearSessions();
                m.setTerminalBackend(TerminalBackendOption::havrelTerm);
            },
            { "/settings/reload-green-screen", "/settings/reload-typeface", "/settings/clear-sessions",
                "/settings/reload-terminal-backend" } },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ModelHarness harness;
        // The demo-mode file must exist before make(), since that is when the model reads the
        // settings.
        if (c.demo)
            harness.home.write(".havrel/demo-mode.json", R"({"enabled":true})");
        auto model = harness.make();
        ASSERT_EQ(harness.bridge.pendingRequests(), 0) << "reading the settings posts nothing";
        c.change(*model);
        // Checking right after the change also catches a request that was sent but later failed,
        // which the routes from settle() alone would not show.
        if (c.routes.empty()) {
            EXPECT_EQ(harness.bridge.pendingRequests(), 0) << "nothing was sent";
        }
        // settle() waits for every pending request before reading the listener, so order and
        // repeats are compared exactly.
        EXPECT_EQ(harness.settle(), c.routes);
    }
}

TEST(AgentRequests, RequestsAreEmptyJsonPosts)
{
    ModelHarness harness;
    auto model = harness.make();
    model->setTypeface(TypefaceOption::system);
    model->clearSessions();
    harness.settle();
    // The two changes must give exactly two requests, and each is checked for the same wire form.
    ASSERT_EQ(harness.observer.requests().size(), 2u);
    for (const auto& request : harness.observer.requests()) {
        EXPECT_EQ(request.method, "POST");
        EXPECT_EQ(request.body, "{}");
        EXPECT_EQ(request.headers.at("content-type"), "application/json");
        EXPECT_EQ(request.headers.count("origin"), 0u) << "the agent refuses web origins";
        EXPECT_EQ(request.headers.at("host"), "127.0.0.1:" + std::to_string(harness.observer.port()))
            << "the agent serves only its own loopback host";
    }
    EXPECT_EQ(harness.home.read(".havrel/typeface.json"), "{\n  \"name\": \"system\"\n}\n")
        << "the file is written before the agent is told";
}

TEST(AgentRequests, NothingListeningIsNoError)
{
    ModelHarness harness;
    // With the listener closed, every post fails to connect.
    harness.observer.close();
    std::vector<QString> messages;
    // A lambda without captures converts to the plain function pointer the Qt handler needs, so it
    // reaches the vector through this static pointer.
    static std::vector<QString>* sink = nullptr;
    sink = &messages;
    auto previous = qInstallMessageHandler(
        [](QtMsgType, const QMessageLogContext&, const QString& text) { sink->push_back(text); });
    {
        // The model lives in an inner scope, so it is destroyed before the previous handler is
        // restored. Anything logged during teardown is captured too.
        auto model = harness.make();
        model->setTypeface(TypefaceOption::system);
        model->setGreenScreen(true);
        model->clearSessions();
        model->resetAllShortcuts();
        // Six requests: typeface, recording mode, clear sessions, and three shortcut reloads from
        // resetting all.
        EXPECT_EQ(harness.bridge.pendingRequests(), 6);
        harness.settle();
        EXPECT_EQ(harness.bridge.pendingRequests(), 0) << "every refused request has finished";
        // The model's own state and its files still change although no agent answered.
        EXPECT_EQ(model->typeface(), TypefaceOption::system);
        EXPECT_EQ(model->sessionsCount(), 0);
        EXPECT_EQ(harness.home.read(".havrel/green-screen.json"), "{\n  \"enabled\": true\n}\n");
    }
    qInstallMessageHandler(previous);
    // gtest evaluates the streamed message only on failure, so front() is reached only when the
    // vector has an element.
    EXPECT_TRUE(messages.empty()) << "nothing is logged or shown: " << messages.front().toStdString();
    EXPECT_TRUE(harness.observer.requests().empty());
}

TEST(AgentRequests, NothingGoesToAnotherUsersListener)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    UniqueFd foreign = tcp_socket_of_user(other_user);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    // sin_port stays zero from the value-initialised struct, so the kernel picks a free loopback
    // port, which the observer reports.
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(foreign.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(foreign.get(), 8), 0);
    // The descriptor is released from UniqueFd and handed to the observer.
    RouteObserver observer(foreign.release());
    AgentBridge bridge(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(observer.port())));
    bridge.fireAndForget(QStringLiteral("/settings/uninstall-hooks"));
    bridge.fireAndForget(QStringLiteral("/settings/clear-sessions"));
    EXPECT_EQ(bridge.pendingRequests(), 2);
    // Both requests must finish without the other user's listener recording them.
    ASSERT_TRUE(spin_until([&] { return bridge.pendingRequests() == 0; }));
    // A listener of this user's own on the same event loop is reached meanwhile.
    RouteObserver own;
    AgentBridge ownBridge(QUrl(QStringLiteral("http://127.0.0.1:%1").arg(own.port())));
    ownBridge.fireAndForget(QStringLiteral("/settings/clear-sessions"));
    ASSERT_TRUE(spin_until([&] { return ownBridge.pendingRequests() == 0; }));
    // The same bridge code does deliver to this user's listener, so the empty result below does
    // not come from requests never being delivered at all.
    EXPECT_EQ(own.paths(), std::vector<std::string> { "/settings/clear-sessions" });
    EXPECT_TRUE(observer.requests().empty()) << "the other user's listener got no request";
}

TEST(AgentRequests, TheProgramAddressesTheAgentOnItsFixedPort)
{
    AgentBridge bridge;
    // A bridge made without arguments uses this fixed loopback address, whereas the harness passes
    // its own listener's port.
    EXPECT_EQ(bridge.baseURL(), QUrl("http://127.0.0.1:18484"));
}

} // namespace
} // namespace havrel::settings
