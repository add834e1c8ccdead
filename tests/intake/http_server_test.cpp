// Tests of the loopback HTTP server over raw sockets: routes, CORS, body refusals, the gate and bounded connections.
#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/resource.h>

#include "intake/http_server.h"
#include "support/foreign_socket.h"
#include "support/raw_http.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using namespace havrel::testing;

// The Vary value every answer carries (routes, refusals, preflights and gate refusals alike),
// spelled in lowercase and in exactly this order, so a byte comparison is enough.
constexpr std::string_view vary = "origin, access-control-request-method, access-control-request-headers";
// Sent with every body that a route parses as JSON; the body cases show that a route reading a
// body answers 415 to other media types.
const HeaderList json_type = { { "Content-Type", "application/json" } };

// Maps drained commands to their names through control_command_name, keeping queue order, so
// comparing against a list of strings also checks the order in which commands were queued.
std::vector<std::string> names_of(const std::vector<ControlCommand>& commands)
{
    std::vector<std::string> names;
    for (const auto& command : commands)
        names.emplace_back(control_command_name(command));
    return names;
}

// Each test gets its own server on port 0, so the system picks a free port. The server is wired to
// this fixture's queue, frame slot and pane cache, and their shared_ptr members already exist when
// SetUp calls start.
class HttpServerTest : public ::testing::Test {
protected:
    void SetUp() override { start({}); }

    // The previous server is reset before the next one starts, so a test that restarts with other
    // limits talks only to the new server. An ASSERT here returns from start alone, with the start
    // error as its message.
    void start(HttpServerLimits limits)
    {
        m_server.reset();
        auto started = HttpServer::start({ ControlCommandSender(m_queue), m_frame, m_panes }, 0, limits);
        ASSERT_TRUE(started.ok()) << started.error();
        m_server = started.release_value();
    }

    // Reads the port the server actually bound, which differs from run to run because the fixture
    // starts on port 0.
    uint16_t port() const { return m_server->port(); }
    std::string host() const { return "127.0.0.1:" + std::to_string(port()); }

    // One request on a fresh connection with a valid Host. HEAD is flagged to http_exchange
    // because a HEAD answer announces a Content-Length but carries no body (see
    // HeadAnswersLikeGetWithoutBody).
    Exchange send(std::string_view method, std::string_view target, const HeaderList& headers = {},
        std::optional<std::string_view> body = std::nullopt)
    {
        return http_exchange(port(), http_request(method, target, host(), headers, body), method == "HEAD");
    }

    // Empties the queue. Tests drain after each case so that later expectations count only the
    // commands of the next request.
    std::vector<ControlCommand> drained() { return m_queue->drain(); }

    // Commands reach this queue through the ControlCommandSender handed to the server in start;
    // tests read it only through drained().
    std::shared_ptr<ControlCommandQueue> m_queue = std::make_shared<ControlCommandQueue>();
    // The window frame that GET /window-frame serializes; tests set it directly to choose the
    // answer.
    std::shared_ptr<WindowFrameSlot> m_frame = std::make_shared<WindowFrameSlot>();
    // The terminal pane snapshot that POST /terminal/state replaces; tests inspect it to see
    // whether a request was accepted.
    std::shared_ptr<TerminalPaneCache> m_panes = std::make_shared<TerminalPaneCache>();
    std::unique_ptr<HttpServer> m_server;
};

// One row of the route table. An empty answer means an empty body and no Content-Type; an empty
// command means nothing is queued.
struct RouteCase {
    std::string_view method;
    std::string_view target;
    std::optional<std::string_view> body; // sent as application/json when set
    int status;
    std::string_view answer;
    std::string_view command; // the one queued command's name, or empty
    std::string_view allow; // the Allow header of a 405
};

// Every route plus its 405 and 404 neighbours. Path matching is exact and case-sensitive, so a
// trailing slash or uppercase gives 404. GET routes list HEAD in Allow, and the terminal routes,
// /commands and /window-frame queue nothing. The table is reused by the other-user test, where
// every row must get 403.
const RouteCase route_cases[] = {
    { "POST", "/notify", "{}", 200, R"({"ok":true})", "Notify", "" },
    { "POST", "/tabs", R"({"browser":"chrome","tabs":[]})", 200, R"({"ok":true})", "Tabs", "" },
    { "GET", "/commands", std::nullopt, 200, "{}", "", "" },
    { "POST", "/settings/reload-shortcuts", std::nullopt, 200, R"({"ok":true})", "ReloadShortcuts", "" },
    { "POST", "/settings/clear-sessions", std::nullopt, 200, R"({"ok":true})", "ClearSessions", "" },
    { "POST", "/settings/reload-planning", std::nullopt, 200, R"({"ok":true})", "ReloadPlanning", "" },
    { "POST", "/settings/reload-demo-mode", std::nullopt, 200, R"({"ok":true})", "ReloadDemoMode", "" },
    { "POST", "/settings/reload-typeface", std::nullopt, 200, R"({"ok":true})", "ReloadTypeface", "" },
    { "POST", "/settings/reload-green-screen", std::nullopt, 200, R"({"ok":true})", "ReloadGreenScreen", "" },
    { "POST", "/settings/reload-terminal-backend", std::nullopt, 200, R"({"ok":true})", "ReloadTerminalBackend", "" },
    { "POST", "/terminal/state", "{}", 200, R"({"ok":true})", "", "" },
    { "POST", "/terminal/bell", R"({"pane_id":3,"at_ms":17})", 200, R"({"ok":true})", "", "" },
    { "POST", "/settings/uninstall-hooks", std::nullopt, 200, R"({"ok":true})", "UninstallHooks", "" },
    { "GET", "/window-frame", std::nullopt, 200, R"({"ok":false})", "", "" },
    // A body where none is read is accepted, whatever its type.
    { "POST", "/settings/clear-sessions", "not json", 200, R"({"ok":true})", "ClearSessions", "" },
    // The query is not part of the path.
    { "POST", "/settings/reload-planning?x=1", std::nullopt, 200, R"({"ok":true})", "ReloadPlanning", "" },
    { "GET", "/settings/reload-typeface", std::nullopt, 405, "", "", "POST" },
    { "HEAD", "/notify", std::nullopt, 405, "", "", "POST" },
    { "DELETE", "/notify", std::nullopt, 405, "", "", "POST" },
    { "POST", "/window-frame", std::nullopt, 405, "", "", "GET, HEAD" },
    { "PUT", "/commands", "{}", 405, "", "", "GET, HEAD" },
    { "GET", "/nowhere", std::nullopt, 404, "", "", "" },
    { "POST", "/notify/", "{}", 404, "", "", "" },
    { "POST", "/NOTIFY", "{}", 404, "", "", "" },
    { "POST", "/", std::nullopt, 404, "", "", "" },
};

// Each row runs on its own connection. Besides the row's status and body, it checks the headers
// every answer shares: CORS grant, Vary, a Content-Length that matches the body, and no
// Allow-Methods outside a preflight.
TEST_F(HttpServerTest, EveryRouteAnswersItsBytesAndQueuesItsCommand)
{
    for (const auto& c : route_cases) {
        SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target));
        // The JSON Content-Type is sent only when the row has a body; rows without one send no
        // Content-Type at all.
        auto result = send(c.method, c.target, c.body ? json_type : HeaderList {}, c.body);
        const RawReply& reply = result.reply;
        ASSERT_TRUE(reply.parsed) << "no answer: " << result.read.bytes;
        EXPECT_EQ(reply.status, c.status);
        EXPECT_EQ(reply.body, c.answer) << "answers are compact JSON with byte-sorted keys";
        // Content-Type is present exactly when the body is non-empty; a 404 or 405 has neither.
        EXPECT_EQ(reply.header("Content-Type"),
            c.answer.empty() ? std::nullopt : std::optional<std::string>("application/json"));
        // Content-Length is always present, so an empty answer carries "0".
        EXPECT_EQ(reply.header("Content-Length"), std::to_string(c.answer.size()));
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*") << "a native client gets the CORS grant";
        EXPECT_EQ(reply.header("Vary"), vary);
        EXPECT_EQ(reply.header("Allow"), c.allow.empty() ? std::nullopt : std::optional<std::string>(c.allow));
        EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), std::nullopt) << "only preflights name methods";
        // Draining after every row keeps a command queued by one row from being counted against
        // the next.
        auto commands = names_of(drained());
        EXPECT_EQ(commands,
            c.command.empty() ? std::vector<std::string> {} : std::vector<std::string> { std::string(c.command) })
            << "each queueing route sends exactly its own command, the others none";
    }
}

// Pins header order, spelling and the close. The 11 in Content-Length is the character count of
// {"ok":true}.
TEST_F(HttpServerTest, AnswerBytesAreExact)
{
    auto result = send("POST", "/settings/reload-typeface");
    EXPECT_EQ(result.read.bytes,
        "HTTP/1.1 200 OK\r\n"
        "Content-Type: application/json\r\n"
        "Access-Control-Allow-Origin: *\r\n"
        "Vary: origin, access-control-request-method, access-control-request-headers\r\n"
        "Content-Length: 11\r\n"
        "Connection: close\r\n"
        "\r\n"
        R"({"ok":true})");
    // This request did not ask for keep-alive, so the answer says Connection: close and the server
    // then closes the socket.
    EXPECT_TRUE(result.read.closed);
}

TEST_F(HttpServerTest, HeadAnswersLikeGetWithoutBody)
{
    // A set frame makes the GET answer a full JSON object, so the HEAD length is compared against
    // a non-trivial size.
    m_frame->set({ 1, 2, 3, 4, 2 });
    auto get = send("GET", "/window-frame");
    auto head = send("HEAD", "/window-frame");
    ASSERT_TRUE(head.reply.parsed);
    EXPECT_EQ(head.reply.status, 200);
    EXPECT_EQ(head.reply.header("Content-Length"), std::to_string(get.reply.body.size()))
        << "HEAD announces the length of the GET answer";
    // Everything after the blank line that ends the headers must be empty; 4 skips the CRLFCRLF
    // itself.
    EXPECT_EQ(head.read.bytes.substr(head.read.bytes.find("\r\n\r\n") + 4), "") << "and sends no body";
    EXPECT_EQ(head.reply.header("Access-Control-Allow-Origin"), "*");
}

// Preflights are answered before routing, so unknown paths and the "*" target get the same
// wildcard grants. Credentials, Max-Age, Expose-Headers and private-network grants are never sent.
TEST_F(HttpServerTest, OptionsIsAnsweredByTheCorsPolicyOnAnyPath)
{
    for (std::string_view target : { "/notify", "/settings/uninstall-hooks", "/nowhere", "*" }) {
        SCOPED_TRACE(target);
        auto result = send("OPTIONS", target,
            { { "Access-Control-Request-Method", "POST" }, { "Access-Control-Request-Headers", "content-type" } });
        const RawReply& reply = result.reply;
        ASSERT_TRUE(reply.parsed);
        EXPECT_EQ(reply.status, 200);
        EXPECT_EQ(reply.body, "");
        EXPECT_EQ(reply.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(reply.header("Access-Control-Allow-Methods"), "*");
        EXPECT_EQ(reply.header("Access-Control-Allow-Headers"), "*");
        EXPECT_EQ(reply.header("Vary"), vary);
        for (auto never : { "Access-Control-Allow-Credentials", "Access-Control-Max-Age",
                 "Access-Control-Expose-Headers", "Access-Control-Allow-Private-Network" })
            EXPECT_EQ(reply.header(never), std::nullopt) << never;
    }
    // Checked once after the loop, since no preflight may queue anything.
    EXPECT_TRUE(drained().empty()) << "a preflight never reaches a handler";
}

// A valid JSON object of exactly size bytes: "{}" followed by spaces, which JSON allows as
// trailing whitespace. For example, size 5 gives "{}" and three spaces. It needs size >= 2 to stay
// a whole object.
std::string padded_object(std::size_t size)
{
    std::string body = "{}";
    body.resize(size, ' ');
    return body;
}

// A content_type of nullopt means no Content-Type header is sent at all.
struct BodyCase {
    std::string_view name;
    std::string_view target;
    std::optional<std::string_view> content_type;
    std::string body;
    int status;
};

// Refusal rules, case by case. Only application/json, with or without parameters, or a +json
// suffix, is accepted. Integers must be plain literals within range, so 1.0 and 1e3 fail, and
// 9223372036854775808 is one past the i64 maximum. Null is allowed only where a field is optional.
// A repeated key is refused when the route reads it and accepted when it is unknown. Progress 256
// exceeds the u8 range. The body limit is inclusive, and an oversized body gets 413 even on a
// route that reads none.
std::vector<BodyCase> body_cases()
{
    return {
        { "no Content-Type", "/notify", std::nullopt, "{}", 415 },
        { "plain text type", "/notify", "text/plain", "{}", 415 },
        { "json with charset", "/notify", "application/json; charset=utf-8", "{}", 200 },
        { "json suffix", "/notify", "application/vnd.havrel+json", "{}", 200 },
        { "json-like subtype", "/notify", "application/jsonx", "{}", 415 },
        { "empty body", "/notify", "application/json", "", 400 },
        { "not JSON", "/notify", "application/json", "{", 400 },
        { "trailing text", "/notify", "application/json", "{} x", 400 },
        { "array at top", "/notify", "application/json", "[]", 400 },
        { "null text", "/notify", "application/json", R"({"status":null})", 400 },
        { "null id", "/notify", "application/json", R"({"claudeSessionId":null})", 200 },
        { "unknown key", "/notify", "application/json", R"({"extra":[1,2],"extra":3})", 200 },
        { "key twice", "/notify", "application/json", R"({"sid":"a","sid":"b"})", 400 },
        { "negative id", "/tabs", "application/json",
            R"({"browser":"b","tabs":[{"id":-1,"windowId":0,"url":"u","title":"t","active":true}]})", 200 },
        { "fraction", "/tabs", "application/json",
            R"({"browser":"b","tabs":[{"id":1.5,"windowId":0,"url":"u","title":"t","active":true}]})", 400 },
        { "whole fraction", "/tabs", "application/json",
            R"({"browser":"b","tabs":[{"id":1.0,"windowId":0,"url":"u","title":"t","active":true}]})", 400 },
        { "exponent", "/tabs", "application/json",
            R"({"browser":"b","tabs":[{"id":1e3,"windowId":0,"url":"u","title":"t","active":true}]})", 400 },
        { "id as string", "/tabs", "application/json",
            R"({"browser":"b","tabs":[{"id":"1","windowId":0,"url":"u","title":"t","active":true}]})", 400 },
        { "beyond i64", "/tabs", "application/json",
            R"({"browser":"b","tabs":[{"id":9223372036854775808,"windowId":0,"url":"u","title":"t","active":true}]})",
            400 },
        { "tab without active", "/tabs", "application/json",
            R"({"browser":"b","tabs":[{"id":1,"windowId":0,"url":"u","title":"t"}]})", 400 },
        { "negative seq", "/terminal/state", "application/json", R"({"seq":-1})", 400 },
        { "u64 seq", "/terminal/state", "application/json", R"({"seq":18446744073709551615})", 200 },
        { "progress past u8", "/terminal/state", "application/json",
            R"({"panes":[{"pane_id":1,"progress":{"kind":"percentage","value":256}}]})", 400 },
        { "bell without at_ms", "/terminal/bell", "application/json", R"({"pane_id":1})", 400 },
        { "largest body", "/notify", "application/json", padded_object(max_request_body_bytes), 200 },
        { "one byte too many", "/notify", "application/json", padded_object(max_request_body_bytes + 1), 413 },
        { "too large on a settings route", "/settings/reload-planning", std::nullopt,
            padded_object(max_request_body_bytes + 1), 413 },
    };
}

// For each case the pane cache is reset to a known one-pane snapshot, so a refused /terminal/state
// body can be shown to have left it untouched.
TEST_F(HttpServerTest, BodiesAreReadOrRefusedWhole)
{
    HtPane pane;
    pane.pane_id = 1;
    const HtSnapshot kept { 7, 1, { pane } };
    for (const auto& c : body_cases()) {
        SCOPED_TRACE(c.name);
        m_panes->replace(kept);
        HeaderList headers;
        if (c.content_type)
            headers.emplace_back("Content-Type", std::string(*c.content_type));
        auto result = send("POST", c.target, headers, c.body);
        ASSERT_TRUE(result.reply.parsed) << "no answer; reset: " << result.read.reset;
        EXPECT_EQ(result.reply.status, c.status);
        auto commands = drained();
        // Accepted cases check only the answer; the refusal checks below apply to every other
        // status, whether 400, 413 or 415.
        if (c.status == 200) {
            EXPECT_EQ(result.reply.body, R"({"ok":true})");
            continue;
        }
        // A refusal is plain text with a message that is not empty, and still carries the CORS
        // grant, so an extension can read why it failed.
        EXPECT_EQ(result.reply.header("Content-Type"), "text/plain; charset=utf-8");
        EXPECT_FALSE(result.reply.body.empty()) << "a refusal says what failed";
        EXPECT_EQ(result.reply.header("Access-Control-Allow-Origin"), "*");
        EXPECT_TRUE(commands.empty()) << "a refused body changes nothing";
        // HtSnapshot equality shows that a refused body did not replace the snapshot, even on
        // /terminal/state.
        EXPECT_EQ(m_panes->snapshot(), kept) << "a refused body changes nothing";
    }
}

TEST_F(HttpServerTest, ChunkedBodiesCountAgainstTheLimit)
{
    // Builds a chunked request by hand: each chunk is a hex size line, the data and CRLF, and a
    // zero-size chunk ends the body. A full 1 MiB chunk, for example, gets the size line "100000".
    auto chunked = [&](std::size_t size) {
        std::string body = padded_object(size);
        std::string request = http_request(
            "POST", "/notify", host(), { { "Content-Type", "application/json" }, { "Transfer-Encoding", "chunked" } });
        // Chunks of 1 MiB, so the excess shows in the last one.
        for (std::size_t at = 0; at < body.size(); at += 1 << 20) {
            // The last chunk holds only what is left; e.g. a body of 1 MiB plus one byte ends with
            // the one-byte chunk "1".
            std::size_t n = std::min<std::size_t>(1 << 20, body.size() - at);
            char size_line[32];
            std::snprintf(size_line, sizeof size_line, "%zx\r\n", n);
            request += size_line;
            request.append(body, at, n);
            request += "\r\n";
        }
        request += "0\r\n\r\n";
        // No keep-alive here, so the exchange ends when the server closes after its answer.
        return http_exchange(port(), request).reply;
    };
    EXPECT_EQ(chunked(max_request_body_bytes).status, 200);
    EXPECT_EQ(chunked(max_request_body_bytes + 1).status, 413);
    // Only the body at the limit queued a Notify; the 413 queued nothing.
    EXPECT_EQ(names_of(drained()), std::vector<std::string> { "Notify" });
}

// Checks that decoded fields reach the commands as sent. A null codexSessionId becomes nullopt, a
// tab's own browser key becomes an optional string, and the id -1 stays negative.
TEST_F(HttpServerTest, NotifyAndTabsCarryTheirBodiesUnchanged)
{
    send("POST", "/notify", json_type,
        R"({"status":"Stopped","msg":"done","sid":"S1","subtitle":"p · b","excerpt":"e","repoRoot":"/r",)"
        R"("claudeSessionId":"C","codexSessionId":null})");
    send("POST", "/tabs", json_type,
        R"({"browser":"firefox","tabs":[{"id":-1,"windowId":9,"url":"u","title":"t","active":false,"browser":"f"}]})");
    auto commands = drained();
    ASSERT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands[0],
        (ControlCommand { ControlCommand::Notify {
            { "Stopped", "done", "S1", "p · b", "e", "/r", std::string("C"), std::nullopt } } }));
    EXPECT_EQ(commands[1],
        (ControlCommand { ControlCommand::Tabs { { "firefox", { { -1, 9, "u", "t", false, std::string("f") } } } } }));
}

// Commands must come out in the order the requests were answered, both across connections and
// within one pipelined connection.
TEST_F(HttpServerTest, CommandsArriveInRequestOrder)
{
    const std::vector<std::pair<std::string_view, std::string_view>> requests = {
        { "/settings/uninstall-hooks", "UninstallHooks" },
        { "/notify", "Notify" },
        { "/settings/reload-typeface", "ReloadTypeface" },
        { "/tabs", "Tabs" },
        { "/notify", "Notify" },
        { "/settings/clear-sessions", "ClearSessions" },
    };
    // The smallest valid body per route; settings routes get an empty body, which they never read,
    // so the JSON type does no harm.
    auto body_for = [](std::string_view target) -> std::string {
        if (target == "/notify")
            return R"({"msg":"m"})";
        if (target == "/tabs")
            return R"({"browser":"b","tabs":[]})";
        return "";
    };
    std::vector<std::string> expected;
    // One connection per request, then the same requests pipelined on one connection.
    for (const auto& [target, name] : requests) {
        send("POST", target, json_type, body_for(target));
        expected.emplace_back(name);
    }
    std::string pipelined;
    for (const auto& [target, name] : requests) {
        // The final true, as in the keep-alive test, keeps the connection open for the next
        // pipelined request.
        pipelined += http_request("POST", target, host(), json_type, body_for(target), true);
        expected.emplace_back(name);
    }
    // The closing GET asks for no keep-alive, so the server closes after it and http_exchange
    // reads to the end; it answers "{}" and queues nothing.
    pipelined += http_request("GET", "/commands", host());
    auto result = http_exchange(port(), pipelined);
    auto replies = parse_replies(result.read.bytes);
    // Six POSTs plus the GET give seven answers, parsed from one byte stream.
    ASSERT_EQ(replies.size(), requests.size() + 1) << "every pipelined request is answered in turn";
    EXPECT_EQ(replies.back().body, "{}");
    EXPECT_EQ(names_of(drained()), expected);
}

// Each float is widened to double before printing, so 0.1f shows as 0.10000000149011612. Whole
// values keep ".0", -0.0 keeps its sign, and NaN or ±inf print null. Keys come out byte-sorted: h,
// ok, scale, w, x, y.
TEST_F(HttpServerTest, WindowFrameNumberForms)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    struct FrameCase {
        WindowFrame frame;
        std::string_view answer;
    };
    // The frame fields are positional: x, y, w, h, scale, as the first answer shows (0.1f to x,
    // 612 to y, 1.5f to w, 32 to h, 2 to scale).
    const FrameCase cases[] = {
        { { 0.1f, 612, 1.5f, 32, 2 }, R"({"h":32.0,"ok":true,"scale":2.0,"w":1.5,"x":0.10000000149011612,"y":612.0})" },
        { { -0.0f, 1e-5f, 16777216, -3.25f, 1 },
            R"({"h":-3.25,"ok":true,"scale":1.0,"w":16777216.0,"x":-0.0,"y":9.999999747378752e-06})" },
        { { nan, inf, -inf, 0, 0 }, R"({"h":0.0,"ok":true,"scale":0.0,"w":null,"x":null,"y":null})" },
    };
    for (const auto& c : cases) {
        m_frame->set(c.frame);
        auto result = send("GET", "/window-frame");
        EXPECT_EQ(result.reply.status, 200);
        EXPECT_EQ(result.reply.body, c.answer) << "each float widened exactly, shortest form, null when not finite";
    }
}

// Only a repeated browser parameter is refused, and names are compared after percent-decoding, so
// brows%65r counts as browser. Bare names, empty values, bad escapes like %zz and other repeated
// keys are accepted.
TEST_F(HttpServerTest, CommandsQueryNamesBrowserAtMostOnce)
{
    struct QueryCase {
        std::string_view target;
        int status;
    };
    const QueryCase cases[] = {
        { "/commands?browser=chrome", 200 },
        { "/commands?browser=a%20b+c&other=1&other=2", 200 },
        { "/commands?browser", 200 },
        { "/commands?browser=%zz", 200 },
        { "/commands?&&", 200 },
        { "/commands?", 200 },
        { "/commands?browsers=a&browser=b", 200 },
        { "/commands?browser=a&browser=b", 400 },
        { "/commands?browser=a&browser", 400 },
        { "/commands?brows%65r=a&browser=b", 400 },
        { "/commands?browser=&x=1&browser=", 400 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        auto result = send("GET", c.target);
        EXPECT_EQ(result.reply.status, c.status);
        // The body is exactly "{}" on success and something else on refusal.
        EXPECT_EQ(result.reply.body == "{}", c.status == 200);
    }
    EXPECT_TRUE(drained().empty());
}

// TerminalPanes pairs the focused pane id with the pane ids in order. The cache keeps whatever was
// accepted last, whatever its seq.
TEST_F(HttpServerTest, TerminalStateKeepsTheLastAcceptedSnapshot)
{
    EXPECT_EQ(m_panes->terminal_panes(), std::nullopt) << "empty before the first snapshot";
    send("POST", "/terminal/state", json_type,
        R"({"seq":9,"focused_pane_id":4,"panes":[{"pane_id":4,"title":"a"},{"pane_id":5}]})");
    EXPECT_EQ(m_panes->terminal_panes(), (TerminalPanes { 4, { 4, 5 } }));
    send("POST", "/terminal/state", json_type, R"({"seq":2,"focused_pane_id":null,"panes":[{"pane_id":8}]})");
    // seq 2 after seq 9 still replaces, so the cache does not order snapshots by seq.
    EXPECT_EQ(m_panes->terminal_panes(), (TerminalPanes { std::nullopt, { 8 } })) << "a lower seq still replaces";
    // A pane without pane_id makes the whole snapshot invalid, so it is refused with 400.
    auto refused = send("POST", "/terminal/state", json_type, R"({"panes":[{"title":"no id"}]})");
    EXPECT_EQ(refused.reply.status, 400);
    EXPECT_EQ(m_panes->snapshot()->seq, 2u) << "a refused snapshot leaves the previous one";
}

// granted means the answer carries Access-Control-Allow-Origin; refused origins get 403 without
// it.
struct GateCase {
    std::string_view name;
    HeaderList headers;
    int status;
    bool granted; // Access-Control-Allow-Origin present
};

// Requests without an Origin, and well-formed extension origins, are served. Web pages, loopback
// pages, "null", empty values, a scheme with no id, an id followed by more text, and two Origin
// headers get 403. Vary is present either way.
TEST_F(HttpServerTest, OnlyExtensionOriginsAreServed)
{
    const GateCase cases[] = {
        { "no origin", {}, 200, true },
        { "chrome extension", { { "Origin", "chrome-extension://abcdefghijklmnopabcdefghijklmnop" } }, 200, true },
        { "firefox extension", { { "Origin", "moz-extension://0b7a1e52-5c1a-4d47-9f0b-3c1e2d4f5a6b" } }, 200, true },
        { "safari extension", { { "Origin", "safari-web-extension://A1B2C3" } }, 200, true },
        { "web page", { { "Origin", "https://example.com" } }, 403, false },
        { "loopback page", { { "Origin", "http://127.0.0.1:8000" } }, 403, false },
        { "opaque origin", { { "Origin", "null" } }, 403, false },
        { "empty origin", { { "Origin", "" } }, 403, false },
        { "scheme only", { { "Origin", "chrome-extension://" } }, 403, false },
        { "extension look-alike", { { "Origin", "chrome-extension://x.evil.com/path" } }, 403, false },
        { "two origins", { { "Origin", "chrome-extension://abc" }, { "Origin", "https://example.com" } }, 403, false },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto post = send("POST", "/settings/clear-sessions", c.headers);
        EXPECT_EQ(post.reply.status, c.status);
        EXPECT_EQ(post.reply.header("Access-Control-Allow-Origin").has_value(), c.granted);
        EXPECT_EQ(post.reply.header("Vary"), vary);
        EXPECT_EQ(drained().size(), c.granted ? 1u : 0u) << "a refused origin queues nothing";

        // The preflight reuses the same Origin headers and adds a request method, so it runs
        // through the same gate as the POST.
        HeaderList preflight_headers = c.headers;
        preflight_headers.emplace_back("Access-Control-Request-Method", "POST");
        auto preflight = send("OPTIONS", "/settings/clear-sessions", preflight_headers);
        EXPECT_EQ(preflight.reply.status, c.granted ? 200 : 403) << "preflights follow the same rule";
        EXPECT_EQ(preflight.reply.header("Access-Control-Allow-Origin").has_value(), c.granted);
        EXPECT_EQ(preflight.reply.header("Access-Control-Allow-Methods").has_value(), c.granted);
    }
}

// Host must name a loopback name with the exact bound port. Names match case-insensitively, while
// a missing port, another port, or text after the port gives 421. A missing Host or a second Host
// gives 400, and no refusal carries a CORS grant.
TEST_F(HttpServerTest, HostMustNameTheLoopbackListener)
{
    // p is the decimal bound port, reused in every Host value below.
    const std::string p = std::to_string(port());
    struct HostCase {
        std::string host; // empty: no Host header
        HeaderList extra;
        int status;
    };
    // The port()==1 test keeps the wrong port in range: port 1 tries 2, any other port tries one
    // less.
    const HostCase cases[] = {
        { "127.0.0.1:" + p, {}, 200 },
        { "localhost:" + p, {}, 200 },
        { "LocalHost:" + p, {}, 200 },
        { "[::1]:" + p, {}, 200 },
        { "[::1]", {}, 421 },
        { "evil.example:" + p, {}, 421 },
        { "127.0.0.1", {}, 421 },
        { "localhost", {}, 421 },
        { "127.0.0.1:" + std::to_string(port() == 1 ? 2 : port() - 1), {}, 421 },
        { "127.0.0.1:" + p + ".evil.example", {}, 421 },
        { "", {}, 400 },
        { "127.0.0.1:" + p, { { "Host", "evil.example:" + p } }, 400 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        // http_exchange is called directly so the Host can be empty or duplicated, which send()
        // cannot do.
        auto result
            = http_exchange(port(), http_request("POST", "/settings/uninstall-hooks", c.host, c.extra, std::nullopt));
        EXPECT_EQ(result.reply.status, c.status);
        EXPECT_EQ(drained().size(), c.status == 200 ? 1u : 0u) << "a foreign Host reaches no handler";
        if (c.status != 200) {
            EXPECT_EQ(result.reply.header("Access-Control-Allow-Origin"), std::nullopt);
        }
    }
}

TEST_F(HttpServerTest, MalformedAndOversizedHeadersAreRefused)
{
    // "Host" followed by a space instead of a colon makes a header line without a colon, which is
    // refused with 400.
    auto malformed = http_exchange(port(), "POST /notify HTTP/1.1\r\nHost " + host() + "\r\n\r\n");
    EXPECT_EQ(malformed.reply.status, 400);
    // A filler value of max_header_bytes alone, with the request line and other headers added,
    // goes past the header limit.
    auto huge = http_exchange(port(),
        http_request(
            "GET", "/commands", host(), { { "X-Filler", std::string(HttpServerLimits {}.max_header_bytes, 'a') } }));
    EXPECT_EQ(huge.reply.status, 431);
    // A 431 also closes the connection, since the rest of the header block is not read.
    EXPECT_TRUE(huge.read.closed);
    EXPECT_EQ(send("GET", "/commands").reply.status, 200) << "the server goes on serving";
}

// Three keep-alive requests on one socket; each must be answered before the next is sent.
TEST_F(HttpServerTest, KeepAliveServesSeveralRequestsOnOneConnection)
{
    UniqueFd fd = connect_loopback(port());
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(
            send_all(fd.get(), http_request("POST", "/settings/reload-planning", host(), {}, std::nullopt, true)));
        std::string bytes;
        char chunk[4096];
        // recv may return part of an answer, so reading goes on until the answer body appears; n
        // <= 0 means the server closed the socket or it failed.
        while (bytes.find(R"({"ok":true})") == std::string::npos) {
            ssize_t n = ::recv(fd.get(), chunk, sizeof chunk, 0);
            ASSERT_GT(n, 0) << "the connection stays open between requests";
            bytes.append(chunk, static_cast<std::size_t>(n));
        }
    }
    EXPECT_EQ(drained().size(), 3u);
}

// A client that never finishes its request must not block others. A second thread sends one byte a
// second while the main thread makes twenty full requests, and then the rest is sent so the slow
// request is served.
TEST_F(HttpServerTest, ASlowClientDoesNotDelayOthers)
{
    const std::string request = http_request("POST", "/settings/reload-typeface", host());
    UniqueFd slow = connect_loopback(port());
    ASSERT_TRUE(slow);
    // sent is atomic because the dripper writes it while the main thread polls it and later sends
    // the remainder from it.
    std::atomic<std::size_t> sent = 0;
    std::atomic<bool> stop = false;
    // One byte a second, stopping short of the end of the request.
    std::thread dripper([&] {
        // Stops one byte short, so the request cannot complete while the others run; the inner 100
        // ms loop lets stop end the wait promptly.
        while (!stop && sent + 1 < request.size()) {
            if (!send_all(slow.get(), request.substr(sent, 1)))
                return;
            ++sent;
            for (int i = 0; i < 10 && !stop; ++i)
                std::this_thread::sleep_for(100ms);
        }
    });
    // Waits until the server has some bytes of the slow request, so the others really run while it
    // is in progress.
    while (sent < 2 && !stop)
        std::this_thread::sleep_for(10ms);
    for (int i = 0; i < 20; ++i) {
        auto other = send("GET", "/window-frame");
        ASSERT_EQ(other.reply.status, 200) << "request " << i << " was held up";
    }
    EXPECT_TRUE(still_open(slow.get())) << "the slow request was still in progress meanwhile";
    stop = true;
    dripper.join();
    // After join, sent is stable and at least one byte remains; the request has no keep-alive, so
    // the server closes after answering.
    ASSERT_TRUE(send_all(slow.get(), request.substr(sent)));
    auto finished = read_until_closed(slow.get());
    auto replies = parse_replies(finished.bytes);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].status, 200) << "the slow request is served once it is complete";
    EXPECT_EQ(names_of(drained()), std::vector<std::string> { "ReloadTypeface" });
}

TEST_F(HttpServerTest, IdleAndUnfinishedConnectionsAreClosed)
{
    // Short limits: an idle connection closes after 100 ms without a byte, and a started request
    // after 200 ms without completing.
    start({ .idle_timeout = 100ms, .request_timeout = 200ms });
    UniqueFd idle = connect_loopback(port());
    UniqueFd unfinished = connect_loopback(port());
    // The header stops in the middle of the Host line, so the request never completes.
    ASSERT_TRUE(send_all(unfinished.get(), "POST /notify HTTP/1.1\r\nHost: "));
    auto idle_read = read_until_closed(idle.get());
    auto unfinished_read = read_until_closed(unfinished.get());
    EXPECT_TRUE(idle_read.closed) << "a connection that sends nothing is closed";
    EXPECT_TRUE(unfinished_read.closed) << "a request that never completes is cut off";
    EXPECT_TRUE(drained().empty());
}

// With a cap of four, a fifth connection still gets served, by closing the connection that has
// waited longest; the newest one stays open.
TEST_F(HttpServerTest, AtTheCapTheOldestWaitingConnectionMakesWay)
{
    start({ .max_connections = 4 });
    std::vector<UniqueFd> idle;
    for (int i = 0; i < 4; ++i)
        idle.push_back(connect_loopback(port()));
    // The server has taken the four once a request on a fifth is answered.
    auto served = send("POST", "/settings/reload-shortcuts");
    EXPECT_EQ(served.reply.status, 200) << "a newcomer is served although idle connections fill the cap";
    EXPECT_TRUE(read_until_closed(idle[0].get()).closed) << "the oldest idle connection was closed for it";
    EXPECT_TRUE(still_open(idle[3].get()));
}

// A flood of 1000 connections must neither stall the server nor leave a client hanging. Each
// connection holds both a client and a server descriptor in this process, so the soft file limit
// is raised to three per connection, capped by the hard limit.
TEST_F(HttpServerTest, AThousandConnectionsAreServedOrRefusedWithoutStalling)
{
    rlimit files {};
    ::getrlimit(RLIMIT_NOFILE, &files);
    constexpr std::size_t connections = 1000;
    if (files.rlim_cur < 3 * connections) {
        files.rlim_cur = std::min<rlim_t>(files.rlim_max, 3 * connections);
        ::setrlimit(RLIMIT_NOFILE, &files);
    }
    // Skips if the hard limit kept the soft one below what the flood needs.
    if (files.rlim_cur < 3 * connections)
        GTEST_SKIP() << "needs " << 3 * connections << " open files";

    // Failed connects are dropped, so flood can hold fewer than 1000 entries.
    std::vector<UniqueFd> flood;
    for (std::size_t i = 0; i < connections; ++i) {
        UniqueFd fd = connect_loopback(port());
        if (fd)
            flood.push_back(std::move(fd));
    }
    // Half of them send a request; the other half stay silent.
    const std::string request = http_request("POST", "/settings/reload-planning", host());
    // Even indexes send a full request without keep-alive; odd ones stay silent and count only
    // against the cap.
    for (std::size_t i = 0; i < flood.size(); i += 2)
        send_all(flood[i].get(), request);

    auto during = send("GET", "/window-frame");
    EXPECT_EQ(during.reply.status, 200) << "the thread serves new clients during the flood";

    std::size_t served = 0;
    // A requesting connection may be answered or closed without an answer when it was refused at
    // the cap, but it must not be left open until the read times out.
    for (std::size_t i = 0; i < flood.size(); i += 2) {
        auto read = read_until_closed(flood[i].get());
        ASSERT_FALSE(read.timed_out) << "connection " << i << " was left hanging";
        auto replies = parse_replies(read.bytes);
        if (!replies.empty()) {
            EXPECT_EQ(replies[0].status, 200);
            ++served;
        }
    }
    EXPECT_GT(served, 0u);
    // Each 200 seen matches exactly one queued ReloadPlanning; a closed connection with no answer
    // queued nothing.
    EXPECT_EQ(drained().size(), served) << "each answered request queued its command once";
    // Closing every flood socket frees the server's slots before the final check.
    flood.clear();
    EXPECT_EQ(send("GET", "/window-frame").reply.status, 200) << "and afterwards";
}

// A connection from another local user gets 403 and a close on every route, over IPv4 and over
// IPv6 when present, without reaching any handler.
TEST_F(HttpServerTest, AnotherUsersConnectionIsRefusedOnEveryRoute)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    for (int family : { AF_INET, AF_INET6 }) {
        if (family == AF_INET6 && !connect_loopback(port(), {}, AF_INET6))
            continue; // no IPv6 loopback here
        for (const auto& c : route_cases) {
            SCOPED_TRACE(std::string(c.method) + " " + std::string(c.target) + (family == AF_INET6 ? " [::1]" : ""));
            // The header promises a body that never comes: the answer does not wait for it.
            std::string request = http_request(c.method, c.target, host(), { { "Content-Length", "100" } });
            auto result
                = http_exchange(port(), request, c.method == "HEAD", tcp_socket_of_user(other_user, family), family);
            ASSERT_TRUE(result.reply.parsed) << "no answer: " << result.read.bytes;
            EXPECT_EQ(result.reply.status, 403);
            EXPECT_TRUE(result.read.closed);
            // Drained per row, so a command queued by any single row would be caught.
            EXPECT_TRUE(drained().empty()) << "nothing of another user is queued";
        }
    }
    // The same user is served as before, on a connection made after the refusals.
    auto own = send("POST", "/settings/clear-sessions");
    EXPECT_EQ(own.reply.status, 200);
    EXPECT_EQ(names_of(drained()), std::vector<std::string> { "ClearSessions" });
}

// Builds the state of a server outside the fixture: the given queue, plus a new frame slot and
// pane cache.
HttpState fresh_state(const std::shared_ptr<ControlCommandQueue>& queue)
{
    return { ControlCommandSender(queue), std::make_shared<WindowFrameSlot>(), std::make_shared<TerminalPaneCache>() };
}

// The status of GET /commands on 127.0.0.1 or [::1], once it answers within the wait bound; 0 for none.
int commands_status(uint16_t port, int family, std::string_view host)
{
    // At least one attempt is always made, and attempts go on every 20 ms until a reply parses or
    // the deadline passes. This covers listeners that come up only after a bind retry.
    auto deadline = std::chrono::steady_clock::now() + raw_http_wait_bound;
    for (;;) {
        auto result = http_exchange(port, http_request("GET", "/commands", host), false, {}, family);
        if (result.reply.parsed || std::chrono::steady_clock::now() > deadline)
            return result.reply.parsed ? result.reply.status : 0;
        std::this_thread::sleep_for(20ms);
    }
}

// Binding a socket to ::1 on port 0 shows whether this host has an IPv6 loopback; UniqueFd closes
// the probe on return.
bool has_ipv6_loopback()
{
    UniqueFd probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    return probe && ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

// Both starts run while stderr is captured. The first binds a free port and logs that it is
// listening; the second, on the same port with bind_retry cleared, fails at once and logs the
// errno text.
TEST(HttpServerStart, ReportsItsPortAndAFailedBind)
{
    auto queue = std::make_shared<ControlCommandQueue>();
    ::testing::internal::CaptureStderr();
    auto first = HttpServer::start(fresh_state(queue), 0);
    ASSERT_TRUE(first.ok());
    const uint16_t port = first.value()->port();
    HttpServerLimits no_retry;
    no_retry.bind_retry.reset();
    auto second = HttpServer::start(fresh_state(queue), port, no_retry);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(second.ok()) << "the port is taken, and no retry was asked for";
    bool named = false;
    // The server thread is found by its name in /proc/self/task/<tid>/comm, which holds one line
    // per thread.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        named = named || name == "havrel.http";
    }
    EXPECT_TRUE(named) << "the server runs on the thread \"havrel.http\"";
    EXPECT_EQ(err,
        "Havrel: HTTP server listening on " + std::to_string(port) + "\n"
            + "Havrel: failed to bind HTTP: Address already in use\n");
    // The refused second start leaves the first server serving, here with a localhost Host.
    EXPECT_EQ(
        http_exchange(port, http_request("GET", "/commands", "localhost:" + std::to_string(port))).reply.status, 200)
        << "the first server is unaffected";
}

// A start on a taken port succeeds and retries the bind every 50 ms, logging the failure only
// once. Once the port is free it serves, and commands go to its own queue.
TEST(HttpServerStart, APortTakenAtTheStartIsServedOnceItIsFree)
{
    // Another program holds the port while the agent starts, then lets it go.
    auto queue = std::make_shared<ControlCommandQueue>();
    auto started = HttpServer::start(fresh_state(queue), 0);
    ASSERT_TRUE(started.ok());
    std::unique_ptr<HttpServer> holder = started.release_value();
    // holder occupies the port until it is reset below, after several failed retries.
    const uint16_t port = holder->port();
    const std::string host = "127.0.0.1:" + std::to_string(port);

    auto agent_queue = std::make_shared<ControlCommandQueue>();
    HttpServerLimits limits;
    limits.bind_retry = 50ms;
    ::testing::internal::CaptureStderr();
    auto agent = HttpServer::start(fresh_state(agent_queue), port, limits);
    ASSERT_TRUE(agent.ok()) << "a taken port is tried again, not given up";
    EXPECT_EQ(agent.value()->port(), port);
    std::this_thread::sleep_for(300ms); // a few retries, each failing
    holder.reset();
    // commands_status absorbs the time until the next retry binds IPv4.
    EXPECT_EQ(commands_status(port, AF_INET, host), 200);
    auto settled = std::chrono::steady_clock::now() + raw_http_wait_bound;
    // Also waits for the IPv6 listener when one exists, so its start has finished before stderr is
    // read.
    while (has_ipv6_loopback() && commands_status(port, AF_INET6, host) != 200
        && std::chrono::steady_clock::now() < settled)
        std::this_thread::sleep_for(20ms);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
        "Havrel: failed to bind HTTP: Address already in use\n"
        "Havrel: HTTP server listening on "
            + std::to_string(port) + "\n")
        << "the failure once, however often it is tried";
    auto own = http_exchange(port, http_request("POST", "/settings/reload-planning", host));
    EXPECT_EQ(own.reply.status, 200);
    // holder is gone, so every answered command must be in agent_queue.
    EXPECT_EQ(agent_queue->drain().size(), 1u) << "the agent's queue takes the commands";
}

// Over IPv6 both "localhost:p" and "[::1]:p" are served. Another user can neither bind [::1] on
// that port (EADDRINUSE shows the server holds it) nor get served over it.
TEST(HttpServerStart, LocalhostOverIpv6ReachesTheAgentAndNoOtherUser)
{
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    auto queue = std::make_shared<ControlCommandQueue>();
    auto server = HttpServer::start(fresh_state(queue), 0);
    ASSERT_TRUE(server.ok());
    const uint16_t port = server.value()->port();
    const std::string p = std::to_string(port);
    for (const std::string& host : { "localhost:" + p, "[::1]:" + p }) {
        auto served = http_exchange(port, http_request("POST", "/settings/reload-planning", host), false, {}, AF_INET6);
        EXPECT_EQ(served.reply.status, 200) << host;
    }
    EXPECT_EQ(queue->drain().size(), 2u) << "[::1] is the agent's";

    // The part above runs even when no other user exists; only the checks below need one.
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    // Another user can neither take [::1] on the port nor be served over it.
    UniqueFd squatter = tcp_socket_of_user(other_user, AF_INET6);
    ASSERT_TRUE(squatter);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons(port);
    address.sin6_addr = in6addr_loopback;
    EXPECT_NE(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    EXPECT_EQ(errno, EADDRINUSE);
    std::string request = http_request("POST", "/tabs", "localhost:" + p, json_type, R"({"browser":"b","tabs":[]})");
    auto refused = http_exchange(port, request, false, tcp_socket_of_user(other_user, AF_INET6), AF_INET6);
    EXPECT_EQ(refused.reply.status, 403);
    EXPECT_TRUE(queue->drain().empty());
}

// Another user listens on [::1] first, on a port the system picks. The server starts on that port,
// serves IPv4 at once, and retries [::1] until it is released. stderr shows the IPv4 start, one
// IPv6 failure and then the IPv6 start.
TEST(HttpServerStart, AnotherUsersHoldOnIpv6LoopbackIsTakenBackOnceReleased)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    if (!has_ipv6_loopback())
        GTEST_SKIP() << "no IPv6 loopback here";
    // Another user holds [::1] on a port before the agent starts.
    UniqueFd squatter = tcp_socket_of_user(other_user, AF_INET6);
    ASSERT_TRUE(squatter);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_addr = in6addr_loopback;
    ASSERT_EQ(::bind(squatter.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(squatter.get(), 8), 0);
    // getsockname reads back the port the system chose for the squatter's bind to port 0.
    socklen_t size = sizeof address;
    ::getsockname(squatter.get(), reinterpret_cast<sockaddr*>(&address), &size);
    const uint16_t port = ntohs(address.sin6_port);

    auto queue = std::make_shared<ControlCommandQueue>();
    HttpServerLimits limits;
    limits.bind_retry = 50ms;
    ::testing::internal::CaptureStderr();
    auto server = HttpServer::start(fresh_state(queue), port, limits);
    ASSERT_TRUE(server.ok());
    EXPECT_EQ(commands_status(port, AF_INET, "127.0.0.1:" + std::to_string(port)), 200) << "IPv4 is served meanwhile";
    std::this_thread::sleep_for(300ms);
    // Assigning an empty UniqueFd closes the squatter's socket and frees [::1] on the port.
    squatter = UniqueFd();
    EXPECT_EQ(commands_status(port, AF_INET6, "localhost:" + std::to_string(port)), 200);
    std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
        "Havrel: HTTP server listening on " + std::to_string(port) + "\n"
            + "Havrel: failed to bind HTTP on [::1]: Address already in use\n"
            + "Havrel: HTTP server listening on [::1]:" + std::to_string(port) + "\n");
}

} // namespace
} // namespace havrel
