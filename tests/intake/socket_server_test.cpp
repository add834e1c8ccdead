// Tests of the hook socket server and the held permission requests, over a socket in a temporary folder.
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <grp.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/unicode.h"
#include "common/unix_socket.h"
#include "intake/approval_watch.h"
#include "intake/socket_server.h"
#include "session/apply_events.h"
#include "session/store_fields.h"
#include "support/isolation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using namespace std::chrono_literals;
using testing::TempDir;

// Bounds every wait, so that a fault fails the test instead of hanging it. No
// assertion depends on how long anything takes.
constexpr auto wait_bound = 10s;

// Returns an empty descriptor when the connect fails, for example when nothing listens at the
// path. strncpy cuts paths longer than sun_path holds, which is why the long-path test connects
// another way.
UniqueFd connect_to(const std::filesystem::path& path)
{
    UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof(address.sun_path) - 1);
    if (::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0)
        return {};
    return fd;
}

// Sends what the peer will take; a peer that has closed is not an error here.
void send_bytes(int fd, std::string_view bytes)
{
    // send may take only part of the bytes, so it loops over the rest. MSG_NOSIGNAL turns a closed
    // peer into an EPIPE return instead of a SIGPIPE that would kill the test.
    while (!bytes.empty()) {
        ssize_t sent = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
}

// Exactly one of `closed`, a non-zero `error` and `timed_out` is set when the read ends; `bytes`
// holds whatever arrived before that.
struct ReadResult {
    std::string bytes;
    bool closed = false; // end-of-file seen
    int error = 0; // the receive error that ended the read, if any
    bool timed_out = false;
};

// Reads until the server closes the connection (or the bound runs out).
ReadResult read_to_end(int fd)
{
    // The deadline is fixed once, so the whole read is bounded by wait_bound, however many chunks
    // arrive.
    ReadResult result;
    auto deadline = std::chrono::steady_clock::now() + wait_bound;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        pollfd entry { fd, POLLIN, 0 };
        // The `left` check comes first because poll treats a negative timeout as infinite. A
        // deadline passed by 3 ms would otherwise give poll(-3) and a hang.
        if (left.count() <= 0 || ::poll(&entry, 1, static_cast<int>(left.count())) == 0) {
            result.timed_out = true;
            return result;
        }
        char chunk[4096];
        // recv returns 0 on an orderly close. It fails with an error such as ECONNRESET when the
        // server closes while input it never read is still pending.
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n == 0) {
            result.closed = true;
            return result;
        }
        if (n < 0) {
            result.error = errno;
            return result;
        }
        result.bytes.append(chunk, static_cast<std::size_t>(n));
    }
}

// True when the server has neither written nor closed yet.
bool still_open(int fd)
{
    // A zero timeout makes this a snapshot. Any data or a hang-up makes the socket readable and
    // poll return 1, so only a server that has neither written nor closed gives 0.
    pollfd entry { fd, POLLIN, 0 };
    return ::poll(&entry, 1, 0) == 0;
}

// The id is spliced in without escaping, so callers pass only plain ids. The session is always "7"
// and the tool always Bash.
std::string approval_event(std::string_view tool_use_id)
{
    return R"({"session_id":"7","status":"waiting_for_approval","tool":"Bash","tool_use_id":")"
        + std::string(tool_use_id) + R"("})";
}

// Counts this process's threads from /proc/self/task, which holds one entry per thread; it works
// only on Linux.
std::size_t thread_count()
{
    std::size_t count = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
        ++count;
    return count;
}

class SocketServerTest : public ::testing::Test {
protected:
    // By default the receive timeout is far beyond wait_bound, and up to 256 connections may be
    // read at once. The cap test passes 4.
    Result<void> start(std::chrono::milliseconds receive_timeout = 60s, std::size_t max_reading = 256)
    {
        return start_socket_server(StatusEventSender(m_queue), m_approvals, { m_path, receive_timeout, max_reading });
    }

    // Waits until at least `count` events have been queued and returns all so far.
    const std::vector<IslandEvent>& wait_for_events(std::size_t count)
    {
        // Drained events pile up in m_events across calls, so `count` is a running total. The
        // result of wait_until is ignored: on timeout the caller gets fewer events and its own
        // size check fails.
        wait_until([&] {
            for (auto& event : m_queue->drain())
                m_events.push_back(std::move(event));
            return m_events.size() >= count;
        });
        return m_events;
    }

    // Polls every millisecond and gives up after wait_bound, returning false so callers can turn a
    // hang into a failure.
    static bool wait_until(const std::function<bool()>& condition)
    {
        auto deadline = std::chrono::steady_clock::now() + wait_bound;
        while (!condition()) {
            if (std::chrono::steady_clock::now() > deadline)
                return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    }

    // Sends a permission request and waits until it is held.
    UniqueFd held_request(std::string_view tool_use_id)
    {
        // The wait is for the request's event to be queued. The tests then check m_approvals
        // immediately, so they expect the request to be held no later than its event is queued.
        // The client must stay open, or the server would see a hang-up.
        UniqueFd client = connect_to(m_path);
        send_bytes(client.get(), approval_event(tool_use_id));
        wait_for_events(m_events.size() + 1);
        return client;
    }

    TempDir m_dir;
    // A fresh temporary folder per test, so no socket file from another test or agent is at the
    // path.
    std::filesystem::path m_path = m_dir.path() / "island.sock";
    // The queue and the approvals are shared with the server. The test reads what the server's
    // threads put into them.
    std::shared_ptr<StatusEventQueue> m_queue = std::make_shared<StatusEventQueue>();
    std::shared_ptr<PendingApprovals> m_approvals = std::make_shared<PendingApprovals>();
    // Events drained so far, kept so that wait_for_events can count across calls.
    std::vector<IslandEvent> m_events;
};

TEST_F(SocketServerTest, QueuesTheNormalisedEventAndClosesTheConnection)
{
    ASSERT_TRUE(start().ok());
    struct stat info { };
    // lstat looks at the path itself, so a symbolic link at the path would not pass as a socket.
    ASSERT_EQ(::lstat(m_path.c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // The mask 07777 includes the setuid, setgid and sticky bits, so the mode must be exactly
    // 0600.
    EXPECT_EQ(info.st_mode & 07777, 0600u) << "only our own user may connect";

    UniqueFd client = connect_to(m_path);
    ASSERT_TRUE(client);
    send_bytes(client.get(),
        R"({"session_id":"Abc-1","status":"running_tool","tool_use_id":"TOOLU_X","claude_session_id":"C1"})");
    auto read = read_to_end(client.get());
    EXPECT_TRUE(read.closed) << "an ordinary event's connection is closed, not held";
    EXPECT_EQ(read.bytes, "") << "nothing is written back";

    // The three ids were sent with capitals; the queued event carries them lower-cased.
    const auto& events = wait_for_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].session_id, "abc-1");
    EXPECT_EQ(events[0].tool_use_id, "toolu_x");
    EXPECT_EQ(events[0].claude_session_id, "c1");
    // An ordinary event is never held, even though it carries a tool_use_id.
    EXPECT_EQ(m_approvals->size(), 0u);
}

TEST_F(SocketServerTest, HeldRequestGetsTheExactAnswer)
{
    ASSERT_TRUE(start().ok());
    struct Case {
        const char* id;
        PermissionDecision decision;
        std::optional<std::string_view> reason;
        const char* answer;
    };
    // "TOOLU_A" checks that a request is held under the lower-cased key. The reason with quotes
    // checks that the answer escapes them as JSON.
    const Case cases[] = {
        { "TOOLU_A", PermissionDecision::Allow, std::nullopt, R"({"decision":"allow"})" },
        { "toolu_d", PermissionDecision::Deny, std::nullopt, R"({"decision":"deny"})" },
        { "toolu_r", PermissionDecision::Deny, "not \"now\"", R"({"decision":"deny","reason":"not \"now\""})" },
    };
    for (const auto& c : cases) {
        UniqueFd client = held_request(c.id);
        std::string key = unicode_lowercase(c.id);
        ASSERT_TRUE(m_approvals->contains(key)) << c.id << ": held under the lower-cased id";
        EXPECT_TRUE(still_open(client.get())) << c.id << ": the hook waits for the answer";

        // Only the upper-case case reaches this. Replying with the id as sent, "TOOLU_A", does not
        // match the key "toolu_a", so the request stays held and the reply below is the one that
        // answers it.
        if (key != c.id) {
            reply_permission_decision(*m_approvals, c.id, c.decision);
            EXPECT_TRUE(m_approvals->contains(key)) << "ids are compared as exact bytes against the stored keys";
        }
        reply_permission_decision(*m_approvals, key, c.decision, c.reason);
        auto read = read_to_end(client.get());
        EXPECT_TRUE(read.closed) << c.id << ": the hook reads the answer up to end-of-file";
        EXPECT_EQ(read.bytes, c.answer) << c.id;
        EXPECT_FALSE(m_approvals->contains(key));

        // After the answer the key is gone, so a repeated reply and a reply for an id never held
        // both find nothing and change nothing.
        reply_permission_decision(*m_approvals, key, c.decision);
        reply_permission_decision(*m_approvals, "never-held", c.decision);
        EXPECT_EQ(m_approvals->size(), 0u) << "a second answer or an unknown id is harmless";
    }
}

TEST_F(SocketServerTest, BytesAfterTheEventDoNotTurnTheAnswerIntoAnError)
{
    ASSERT_TRUE(start().ok());
    UniqueFd client = held_request("toolu_nl");
    // A client that ends its message with a line feed in a second write: unread
    // input at close would make the hook's final receive fail and lose the answer.
    send_bytes(client.get(), "\n");
    reply_permission_decision(*m_approvals, "toolu_nl", PermissionDecision::Allow);
    auto read = read_to_end(client.get());
    EXPECT_EQ(read.bytes, R"({"decision":"allow"})");
    EXPECT_TRUE(read.closed) << "end-of-file, not error " << std::strerror(read.error);
}

TEST_F(SocketServerTest, NewerRequestReplacesTheOlder)
{
    ASSERT_TRUE(start().ok());
    UniqueFd first = held_request("toolu_same");
    // "TOOLU_SAME" lower-cases to the same key as "toolu_same", so the second request replaces the
    // first instead of sitting beside it.
    UniqueFd second = held_request("TOOLU_SAME");
    auto old = read_to_end(first.get());
    // The server may close the older connection while the bytes it sent are still unread, which
    // the client sees as ECONNRESET rather than an orderly close.
    EXPECT_TRUE(old.closed || old.error == ECONNRESET) << "the older hook command gives up and prints nothing";
    EXPECT_EQ(old.bytes, "");
    EXPECT_TRUE(still_open(second.get()));
    EXPECT_EQ(m_approvals->size(), 1u);

    // The reply uses the shared key and reaches only the newer connection.
    reply_permission_decision(*m_approvals, "toolu_same", PermissionDecision::Deny);
    EXPECT_EQ(read_to_end(second.get()).bytes, R"({"decision":"deny"})");
}

TEST_F(SocketServerTest, DroppedRequestIsClosedWithoutAnswer)
{
    ASSERT_TRUE(start().ok());
    UniqueFd client = held_request("toolu_gone");
    drop_pending_approval(*m_approvals, "toolu_gone");
    // The second drop finds nothing and does nothing.
    drop_pending_approval(*m_approvals, "toolu_gone");
    auto read = read_to_end(client.get());
    EXPECT_TRUE(read.closed);
    EXPECT_EQ(read.bytes, "");
    EXPECT_EQ(m_approvals->size(), 0u);
}

TEST_F(SocketServerTest, RequestWhoseHookHasGoneIsAnswerableOnlyInTheTerminal)
{
    ASSERT_TRUE(start().ok());
    SessionStore store;
    // Each request is followed by its event being applied to the store, so the session is waiting
    // for approval before the test goes on.
    auto request = [&](const std::string& session, const std::string& id) {
        UniqueFd client = connect_to(m_path);
        send_bytes(client.get(),
            R"({"session_id":")" + session + R"(","status":"waiting_for_approval","tool":"Bash","tool_use_id":")" + id
                + R"("})");
        apply_status_event(store, wait_for_events(m_events.size() + 1).back(), system_clock().utc_now());
        return client;
    };
    // Empty when the session is missing or not waiting for approval; otherwise it says whether the
    // island may still answer.
    auto resolvable = [&](const std::string& session) {
        for (const SessionState& s : *store.all_sessions()) {
            if (s.id == session && s.phase.approval())
                return std::optional<bool>(s.phase.approval()->resolvable);
        }
        return std::optional<bool>();
    };
    // A request loaded from the session file: no hook command waits on it.
    PermissionContext loaded { "toolu_loaded", "Bash", std::nullopt, true };
    // The session is put into the store directly, with no connection held for it in m_approvals,
    // as a session read from the file would be.
    with_store_fields(store, [&](StoreFields& fields) {
        SessionState session;
        session.id = "loaded";
        session.phase = SessionPhase::waiting_for_approval(loaded);
        fields.sessions.emplace(session.id, session);
        // all_sessions reads the snapshots, so they are rebuilt to show the session added directly
        // to the fields.
        rebuild_snapshots(fields);
    });
    UniqueFd waiting = request("waiting", "toolu_w");
    send_bytes(waiting.get(), "\n"); // stray bytes are no hang-up
    UniqueFd killed = request("killed", "toolu_k");
    // The save flag set by the applied events is then cleared, so the later take_for_save shows
    // only what releasing the abandoned request changed.
    ASSERT_EQ(resolvable("killed"), true);
    (void)store.take_for_save();

    // Closing the client's end is what the server sees as the hook having gone.
    killed.reset(); // the coding agent ended its hook command
    // The release is called repeatedly because the server may not yet see the closed peer on the
    // first call.
    EXPECT_TRUE(wait_until([&] {
        release_abandoned_approvals(*m_approvals, store);
        return resolvable("killed") == false;
    })) << "the request whose hook has gone can no longer be answered from the island";
    EXPECT_EQ(resolvable("loaded"), false) << "nor can one loaded at start";
    EXPECT_EQ(resolvable("waiting"), true) << "the request whose hook still waits can";
    EXPECT_FALSE(m_approvals->contains("toolu_k")) << "the dead connection is let go";
    EXPECT_TRUE(m_approvals->contains("toolu_w"));
    // The release marks the store for saving once. A second release finds nothing new, and the
    // flag stays clear.
    EXPECT_TRUE(store.take_for_save()) << "the change is saved";
    release_abandoned_approvals(*m_approvals, store);
    EXPECT_FALSE(store.take_for_save()) << "once";

    reply_permission_decision(*m_approvals, "toolu_w", PermissionDecision::Allow);
    // The still-held request is answered as usual after its neighbour was released.
    EXPECT_EQ(read_to_end(waiting.get()).bytes, R"({"decision":"allow"})");
}

TEST_F(SocketServerTest, OnlyAPermissionRequestWithAnIdIsHeld)
{
    ASSERT_TRUE(start().ok());
    struct Case {
        const char* why;
        const char* message;
        bool held;
    };
    // The last case sets approval_resolvable to false and is still held. Holding depends on the
    // exact status word and on a tool_use_id, not on whether the island may answer.
    const Case cases[] = {
        { "no tool_use_id: nothing to answer it by", R"({"session_id":"s","status":"waiting_for_approval"})", false },
        { "the status word is compared exactly",
            R"({"session_id":"s","status":"Waiting_For_Approval","tool_use_id":"t1"})", false },
        { "a request the island cannot answer is still held",
            R"({"session_id":"s","status":"waiting_for_approval","tool_use_id":"t2","approval_resolvable":false})",
            true },
    };
    std::size_t queued = 0;
    for (const auto& c : cases) {
        UniqueFd client = connect_to(m_path);
        send_bytes(client.get(), c.message);
        ++queued;
        // Whether held or not, each message is queued, so the running total grows by one per case.
        EXPECT_EQ(wait_for_events(queued).size(), queued) << c.why << ": queued either way";
        if (c.held) {
            EXPECT_TRUE(still_open(client.get())) << c.why;
        } else {
            EXPECT_TRUE(read_to_end(client.get()).closed) << c.why;
        }
    }
    // Only the last case, the one with a tool_use_id, is held.
    EXPECT_EQ(m_approvals->size(), 1u);
}

TEST_F(SocketServerTest, InvalidMessagesAreDroppedUnanswered)
{
    ASSERT_TRUE(start().ok());
    // Each message fails differently: no session_id, a null status, text after the object, a
    // repeated key, text that is not JSON, and nothing at all.
    const char* messages[] = {
        R"({"status":"idle"})",
        R"({"session_id":"s","status":null})",
        R"({"session_id":"s","status":"idle"} trailing)",
        R"({"session_id":"s","status":"waiting_for_approval","tool_use_id":"t","tool_use_id":"u"})",
        "not json",
        "",
    };
    for (const char* message : messages) {
        UniqueFd client = connect_to(m_path);
        // The shutdown below gives the server end-of-file. That is what ends the reads of "not
        // json" and of the empty message, since neither ever closes an object.
        send_bytes(client.get(), message);
        ::shutdown(client.get(), SHUT_WR);
        auto read = read_to_end(client.get());
        EXPECT_TRUE(read.closed) << message;
        EXPECT_EQ(read.bytes, "") << message;
    }
    // Each connection was closed after its message was judged, so nothing can
    // still be on its way to the queue.
    EXPECT_TRUE(m_queue->empty());
    // Even the one with status waiting_for_approval and a tool_use_id is not held, because its
    // repeated key makes the whole message invalid.
    EXPECT_EQ(m_approvals->size(), 0u);
}

TEST_F(SocketServerTest, EventInSeveralPiecesIsTakenWhenComplete)
{
    ASSERT_TRUE(start().ok());
    UniqueFd client = connect_to(m_path);
    // Cut inside a key, after a nested object that ends in a brace, and inside a
    // two-byte UTF-8 character.
    send_bytes(client.get(), R"({"session_id":"s","extra":{"k":1})");
    send_bytes(client.get(), R"(,"status":"idle","sta)");
    send_bytes(client.get(), "tus_x\":1,\"excerpt\":\"h\xC3");
    // After three pieces the object is still open, and the excerpt string is cut inside a two-byte
    // character.
    EXPECT_TRUE(still_open(client.get())) << "an unfinished object is waited for, not refused";
    send_bytes(client.get(), "\xA9llo\"}");
    // The hook command never closes its sending side: the complete object alone
    // must end the read.
    auto read = read_to_end(client.get());
    EXPECT_TRUE(read.closed);
    const auto& events = wait_for_events(1);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].status, "idle");
    // The two halves of the character are joined again in the excerpt.
    EXPECT_EQ(events[0].excerpt, "h\xC3\xA9llo");
}

TEST_F(SocketServerTest, MessageSizeIsBounded)
{
    ASSERT_TRUE(start().ok()); // the receive time-out is far beyond the wait bound
    // A complete event is exactly `size` bytes. The head is 45 bytes and the tail 2, so 70000
    // gives 69953 letters. The incomplete form ends in "aa" instead of the closing quote and
    // brace, keeping the same length with no close.
    auto event_of_size = [](std::size_t size, bool complete) {
        std::string head = R"({"session_id":"s","status":"idle","excerpt":")";
        std::string tail = "\"}";
        std::string text = head + std::string(size - head.size() - tail.size(), 'a');
        return complete ? text + tail : text + "aa";
    };
    struct Case {
        std::size_t size;
        bool complete;
        bool accepted;
    };
    // The first case is exactly at the cap and is accepted. 70000 bytes is refused whether or not
    // the object is complete.
    const Case cases[] = {
        { max_island_event_bytes, true, true }, { 70000, true, false },
        { 70000, false, false }, // the connection stays open: the cap alone ends the read
    };
    std::size_t queued = 0;
    for (const auto& c : cases) {
        UniqueFd client = connect_to(m_path);
        send_bytes(client.get(), event_of_size(c.size, c.complete));
        auto read = read_to_end(client.get());
        // A refused message is closed while its bytes may still be unread, which shows up as
        // ECONNRESET.
        EXPECT_TRUE(read.closed || read.error == ECONNRESET) << c.size << " bytes: closed by the server";
        EXPECT_EQ(read.bytes, "");
        if (c.accepted) {
            ++queued;
            EXPECT_EQ(wait_for_events(queued).size(), queued) << c.size << " bytes fit";
        }
    }
    // The queue is empty because wait_for_events drained the accepted events into m_events. That
    // count must equal the accepted cases alone.
    EXPECT_TRUE(m_queue->empty()) << "oversized messages are refused";
    EXPECT_EQ(m_events.size(), queued);
}

TEST_F(SocketServerTest, PeerThatNeverFinishesIsDroppedAfterTheReceiveTimeout)
{
    // The receive timeout is 50 ms. One peer sends nothing and the other half an object; neither
    // ever completes.
    ASSERT_TRUE(start(50ms).ok());
    UniqueFd silent = connect_to(m_path);
    UniqueFd partial = connect_to(m_path);
    send_bytes(partial.get(), R"({"session_id":"s","status":)");
    for (int fd : { silent.get(), partial.get() }) {
        auto read = read_to_end(fd);
        EXPECT_TRUE(read.closed || read.error == ECONNRESET) << "a stalled peer must not keep its thread for ever";
        EXPECT_EQ(read.bytes, "");
    }
    EXPECT_TRUE(m_queue->empty());
}

TEST_F(SocketServerTest, TricklingPeerGetsTheTimeOutInTotal)
{
    // The message is 45 + 100 + 2 = 147 bytes. One byte every 20 ms would take about 2.9 s. A 300
    // ms total timeout closes the connection after about 15 bytes.
    ASSERT_TRUE(start(300ms).ok());
    UniqueFd client = connect_to(m_path);
    // One byte every 20 ms keeps each receive well within the time-out; a peer
    // sending the 65,537 bytes of an oversized message that way would hold its
    // thread for over twenty minutes if each byte restarted it.
    const std::string message = R"({"session_id":"s","status":"idle","excerpt":")" + std::string(100, 'x') + "\"}";
    std::size_t sent = 0;
    auto give_up = std::chrono::steady_clock::now() + wait_bound;
    // The loop stops when the server has closed or written, when every byte has gone, or after
    // wait_bound.
    while (still_open(client.get()) && sent < message.size() && std::chrono::steady_clock::now() < give_up) {
        send_bytes(client.get(), message.substr(sent++, 1));
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_LT(sent, message.size()) << "the connection outlived its time-out by trickling";
    auto read = read_to_end(client.get());
    EXPECT_TRUE(read.closed || read.error == ECONNRESET);
    EXPECT_EQ(read.bytes, "");
    EXPECT_TRUE(m_queue->empty()) << "an event cut short by the time-out is not queued";
}

TEST_F(SocketServerTest, IdleConnectionsTakeNoThreadsAndHoldUpNothing)
{
    // 3,000 connections that never send, beside which a permission request and an event
    // must still be taken at once. The client ends need descriptors too.
    constexpr std::size_t idle_count = 3000;
    rlimit files {};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &files), 0);
    // The soft descriptor limit is raised as far as the hard limit allows, up to 16384.
    files.rlim_cur = std::min<rlim_t>(files.rlim_max, 16384);
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &files), 0);
    // Both the client ends and the server's accepted ends live in this process. The 512 spare
    // cover the server's own descriptors and those being read.
    if (files.rlim_cur < idle_count + 512)
        GTEST_SKIP() << "the descriptor limit (" << files.rlim_cur << ") is below what the idle clients need";

    ASSERT_TRUE(start().ok()); // the receive time-out is far beyond the wait bound
    // Counted after the server has started, so its own threads are already included and any later
    // growth would come from connections.
    const std::size_t threads = thread_count();
    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < idle_count; ++i) {
        idle.push_back(connect_to(m_path));
        ASSERT_TRUE(idle.back()) << "connection " << i;
    }
    UniqueFd request = held_request("toolu_busy");
    UniqueFd event = connect_to(m_path);
    send_bytes(event.get(), R"({"session_id":"s","status":"processing"})");
    EXPECT_TRUE(read_to_end(event.get()).closed);
    const auto& events = wait_for_events(2);
    ASSERT_EQ(events.size(), 2u) << "the request and the event both arrive while the idle connections stay";
    EXPECT_EQ(events[1].status, "processing");
    reply_permission_decision(*m_approvals, "toolu_busy", PermissionDecision::Allow);
    EXPECT_EQ(read_to_end(request.get()).bytes, R"({"decision":"allow"})");
    // Three thousand open connections add no thread.
    EXPECT_EQ(thread_count(), threads) << "connections take no thread of their own";

    // Past the cap the oldest idle connections have made way; the newest still wait.
    std::size_t closed = 0;
    for (const UniqueFd& fd : idle)
        closed += still_open(fd.get()) ? 0 : 1;
    // With the cap at its default of 256, at most 256 idle connections are still being read, so at
    // least 3000 - 256 = 2744 have been closed.
    EXPECT_GE(closed, idle_count - 256);
    EXPECT_TRUE(still_open(idle.back().get())) << "the newest idle connection is still being waited on";
}

TEST_F(SocketServerTest, AtTheCapTheOldestConnectionBeingReadMakesWayButHeldOnesDoNot)
{
    constexpr std::size_t cap = 4;
    // Only four connections may be read at once.
    ASSERT_TRUE(start(60s, cap).ok());
    std::vector<UniqueFd> held;
    // Each held request is read, queued and then held, and held connections do not count against
    // the cap.
    for (int i = 0; i < 20; ++i)
        held.push_back(held_request("toolu_held_" + std::to_string(i)));
    EXPECT_EQ(m_approvals->size(), 20u) << "held requests are not limited";

    std::vector<UniqueFd> idle;
    for (std::size_t i = 0; i < cap; ++i)
        idle.push_back(connect_to(m_path));
    // A complete event on a fifth connection: taken, and the oldest idle one made way.
    UniqueFd fifth = connect_to(m_path);
    send_bytes(fifth.get(), R"({"session_id":"s","status":"idle"})");
    // 20 events from the held requests plus one from the fifth connection.
    EXPECT_EQ(wait_for_events(21).size(), 21u);
    // The fifth connection was a fifth being read, so the oldest of the four idle ones was closed.
    auto oldest = read_to_end(idle.front().get());
    EXPECT_TRUE(oldest.closed || oldest.error == ECONNRESET) << "the oldest connection being read is closed";
    for (std::size_t i = 1; i < cap; ++i)
        EXPECT_TRUE(still_open(idle[i].get())) << i;
    for (const UniqueFd& fd : held)
        EXPECT_TRUE(still_open(fd.get())) << "held requests never make way";
    reply_permission_decision(*m_approvals, "toolu_held_0", PermissionDecision::Deny);
    EXPECT_EQ(read_to_end(held.front().get()).bytes, R"({"decision":"deny"})");
}

TEST(JsonObjectScan, ReportsOnlyTheCloseOfTheFirstObject)
{
    struct Case {
        std::vector<std::string> pieces;
        std::vector<bool> closed; // after each piece
        const char* why;
    };
    const Case cases[] = {
        { { R"({"a":1})" }, { true }, "one piece" },
        { { R"( {"a":{"b":[1,2]},)", R"("c":"}]")", "}", " \n" }, { false, false, true, false },
            "nested closes and closes inside a string do not count; nothing after the close does" },
        { { R"({"a":"\"}",)", R"("b":"\\"})" }, { false, true }, "escaped quotes and backslashes" },
        { { "{\"a\":\"\\", "\"}\"}" }, { false, true }, "an escape cut between pieces" },
        { { std::string(65536, '}') }, { false }, "a stream of closes never closes an object" },
        { { "}", "{}" }, { false, false }, "a close before any open ends the scan" },
        { { "\"{}\"", "{}" }, { false, false }, "a top-level string is no object" },
        { { "x{}" }, { false }, "nor is anything else before the object" },
        { { "[1]" }, { true }, "an array closes too: the parse refuses it" },
    };
    for (const auto& c : cases) {
        // A fresh scan per case; within a case each call gets the whole buffer received so far.
        JsonObjectScan scan;
        std::string bytes;
        for (std::size_t i = 0; i < c.pieces.size(); ++i) {
            // The pieces accumulate, and the check runs after each one, just as more bytes arrive
            // on a socket.
            bytes += c.pieces[i];
            EXPECT_EQ(scan.closed_by(bytes), c.closed[i]) << c.why << ", piece " << i;
        }
    }
}

TEST_F(SocketServerTest, HeldConnectionOutlivesTheReceiveTimeout)
{
    ASSERT_TRUE(start(50ms).ok());
    UniqueFd first = held_request("toolu_slow");
    // A later timed-out connection proves the time-out has passed for the held one too.
    UniqueFd stalled = connect_to(m_path);
    EXPECT_TRUE(read_to_end(stalled.get()).closed);
    // The held request stays open although the receive timeout has passed.
    EXPECT_TRUE(still_open(first.get()));
    reply_permission_decision(*m_approvals, "toolu_slow", PermissionDecision::Allow);
    EXPECT_EQ(read_to_end(first.get()).bytes, R"({"decision":"allow"})");
}

TEST_F(SocketServerTest, LiveSocketOfARunningAgentIsNotRemoved)
{
    ASSERT_TRUE(start().ok());
    auto other_queue = std::make_shared<StatusEventQueue>();
    ::testing::internal::CaptureStderr();
    // The second server uses a new queue at the same path. Its failure must leave the first
    // agent's socket file in place.
    auto second
        = start_socket_server(StatusEventSender(other_queue), std::make_shared<PendingApprovals>(), { m_path, 60s });
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_FALSE(second.ok());
    EXPECT_NE(log.find("Island: bind failed: Address already in use\n"), std::string::npos) << log;

    UniqueFd client = connect_to(m_path);
    ASSERT_TRUE(client) << "the first agent's socket is still in place";
    send_bytes(client.get(), R"({"session_id":"s","status":"idle"})");
    EXPECT_TRUE(read_to_end(client.get()).closed);
    EXPECT_EQ(wait_for_events(1).size(), 1u) << "events still reach the running agent";
    // Nothing reaches the second server's queue.
    EXPECT_TRUE(other_queue->empty());
}

TEST_F(SocketServerTest, StaleSocketIsReplaced)
{
    {
        // A socket bound and then closed leaves a socket file at the path that nobody listens on.
        UniqueFd old(::socket(AF_UNIX, SOCK_STREAM, 0));
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        std::strncpy(address.sun_path, m_path.c_str(), sizeof(address.sun_path) - 1);
        ASSERT_EQ(::bind(old.get(), reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
    } // closed without removing the file, as after a crash
    ::testing::internal::CaptureStderr();
    auto started = start();
    std::string log = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(started.ok()) << started.error();
    // The stale file was replaced without error, and the log reports the new listener.
    EXPECT_NE(log.find("Island: listening at " + m_path.string() + "\n"), std::string::npos) << log;

    UniqueFd client = connect_to(m_path);
    send_bytes(client.get(), R"({"session_id":"s","status":"idle"})");
    EXPECT_TRUE(read_to_end(client.get()).closed);
    EXPECT_EQ(wait_for_events(1).size(), 1u);
}

TEST_F(SocketServerTest, OtherFilesAtThePathAreLeftAlone)
{
    {
        // A regular file at the socket path.
        std::ofstream(m_path) << "user data";
    }
    ::testing::internal::CaptureStderr();
    // Start fails rather than deleting the file.
    EXPECT_FALSE(start().ok());
    ::testing::internal::GetCapturedStderr();
    std::ifstream in(m_path);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(content, "user data") << "only a dead socket is removed before bind";

    ::testing::internal::CaptureStderr();
    // A socket name of 120 bytes in its own right fails with a bind error, unlike the long folder
    // path served in a later test.
    auto too_long
        = start_socket_server(StatusEventSender(m_queue), m_approvals, { m_dir.path() / std::string(120, 'x'), 60s });
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(too_long.ok());
    EXPECT_NE(log.find("Island: bind failed: "), std::string::npos) << log;
}

TEST_F(SocketServerTest, TheSocketsFolderMustBeTheUsersOwn)
{
    const auto target = m_dir.path() / "target";
    std::filesystem::create_directory(target);
    std::filesystem::create_directory_symlink(target, m_dir.path() / "link");
    std::ofstream(m_dir.path() / "file") << "x";
    struct Case {
        std::filesystem::path folder;
        std::string error;
    };
    // A symbolic link to a folder and a plain file are both refused before anything is bound.
    std::vector<Case> cases = {
        { m_dir.path() / "link", " is no folder of its own (a symbolic link or a file)" },
        { m_dir.path() / "file", " is no folder of its own (a symbolic link or a file)" },
    };
    // Empty means another user is available. Only then can a folder be given away to uid 65534.
    const std::string no_other_user = havrel::testing::other_user_unavailable();
    if (no_other_user.empty()) {
        const auto foreign = m_dir.path() / "foreign";
        std::filesystem::create_directory(foreign);
        ASSERT_EQ(::chmod(foreign.c_str(), 0777), 0);
        // chown to another user needs privilege, which other_user_unavailable reports on.
        ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
        cases.push_back({ foreign, " belongs to another user" });
    }
    for (const Case& c : cases) {
        ::testing::internal::CaptureStderr();
        auto started = start_socket_server(StatusEventSender(m_queue), m_approvals, { c.folder / "island.sock", 60s });
        std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_FALSE(started.ok());
        // The whole error output is exactly one line naming the folder and the reason.
        EXPECT_EQ(log, "Island: bind failed: " + c.folder.string() + c.error + "\n");
        EXPECT_FALSE(std::filesystem::exists(c.folder / "island.sock")) << "nothing is bound in it";
    }

    // A missing folder is made, private.
    const auto made = m_dir.path() / "made";
    ::testing::internal::CaptureStderr();
    // The missing folder is created by the server, with mode 0700.
    ASSERT_TRUE(start_socket_server(StatusEventSender(m_queue), m_approvals, { made / "island.sock", 60s }).ok());
    ::testing::internal::GetCapturedStderr();
    struct stat info { };
    ASSERT_EQ(::lstat(made.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // The skip comes last so that the other folder checks still run and count.
    if (!no_other_user.empty())
        GTEST_SKIP() << "the case of another user's folder acts as another user, which it cannot here: "
                     << no_other_user;
}

// The agent's end: what the socket has accepted (read, being read, or still in the kernel's queue)
// is read and queued before finish returns; from then on a hook command is refused, as when no
// agent runs; a peer that never completes its event holds the end up only for a short grace.
TEST_F(SocketServerTest, EndingIntakeQueuesEveryAcceptedEventThenRefusesConnections)
{
    // The end handle is given to the server so the test can stop intake while connections are in
    // every stage.
    auto end = std::make_shared<HookIntakeEnd>();
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_socket_server(StatusEventSender(m_queue), m_approvals, { m_path, 60s, 256, end }).ok());
    ::testing::internal::GetCapturedStderr();

    UniqueFd unfinished = connect_to(m_path);
    ASSERT_TRUE(unfinished);
    // Half an object that never completes: finish must not wait on it beyond a short grace.
    send_bytes(unfinished.get(), R"({"session_id":"never-done",)");
    // 300 connections exceed the default cap of 256 being read, so some are still waiting in the
    // kernel's queue when finish is called.
    constexpr int hooks = 300;
    for (int i = 0; i < hooks; ++i) {
        UniqueFd client = connect_to(m_path);
        ASSERT_TRUE(client) << i;
        send_bytes(client.get(), R"({"session_id":"s)" + std::to_string(i) + R"(","status":"idle"})");
    }
    UniqueFd held = connect_to(m_path);
    send_bytes(held.get(), approval_event("toolu_last"));

    const auto started = std::chrono::steady_clock::now();
    // finish is bounded by wait_bound; the assertion below shows it returned well within it.
    end->finish(wait_bound);
    EXPECT_LT(std::chrono::steady_clock::now() - started, wait_bound) << "the unfinished peer holds nothing up";
    std::vector<IslandEvent> events = m_queue->drain();
    // 300 hooks plus the held request, which comes last.
    ASSERT_EQ(events.size(), hooks + 1u) << "every accepted event is queued by the time finish returns";
    EXPECT_EQ(events.back().tool_use_id, "toolu_last");
    EXPECT_TRUE(m_approvals->contains("toolu_last")) << "a request is held as ever, until the process ends";
    EXPECT_TRUE(read_to_end(unfinished.get()).closed) << "the unfinished peer is let go";
    // After finish nothing listens, so a connect fails as if no agent ran.
    EXPECT_FALSE(connect_to(m_path)) << "a later hook command finds no agent";
    end->finish(wait_bound); // a second end returns at once
}

// Without XDG_RUNTIME_DIR the socket lies in the home folder, whose path may be longer than a
// socket address holds.
TEST_F(SocketServerTest, ASocketPathLongerThanAnAddressHoldsIsServed)
{
    // The folder name alone is 100 bytes, so the full path is longer than sun_path holds.
    const auto path = m_dir.path() / std::string(100, 'h') / ".havrel" / "run" / "island.sock";
    // Only the folders up to `.havrel` are made here; the server creates `run`.
    std::filesystem::create_directories(path.parent_path().parent_path());
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(start_socket_server(StatusEventSender(m_queue), m_approvals, { path, 60s }).ok());
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Island: listening at " + path.string() + "\n");
    // connect_to would cut this path with strncpy, so the library's connect for long paths is
    // used.
    UniqueFd client = connect_own_unix_socket(path, 1s);
    ASSERT_TRUE(client);
    send_bytes(client.get(), R"({"session_id":"long","status":"idle"})");
    ASSERT_EQ(wait_for_events(1).size(), 1u);
    EXPECT_EQ(m_events[0].session_id, "long");
}

TEST_F(SocketServerTest, ConnectionFromAnotherUserIsClosedUnread)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    ASSERT_TRUE(start().ok());
    // Let the other user reach the socket, so that only the peer check stops it.
    ASSERT_EQ(::chmod(m_dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(m_path.c_str(), 0666), 0);

    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        constexpr uid_t nobody = 65534;
        // The order matters: groups and the group id are dropped first, because once the user id
        // is no longer root they can no longer be changed.
        if (::setgroups(0, nullptr) != 0 || ::setresgid(nobody, nobody, nobody) != 0
            || ::setresuid(nobody, nobody, nobody) != 0)
            ::_exit(3);
        UniqueFd client = connect_to(m_path);
        if (!client)
            ::_exit(2);
        std::string event = approval_event("toolu_foreign");
        ::send(client.get(), event.data(), event.size(), MSG_NOSIGNAL);
        pollfd entry { client.get(), POLLIN, 0 };
        // The child waits up to 10 s for the server to do anything; nothing at all makes it exit
        // 1.
        if (::poll(&entry, 1, 10000) != 1)
            ::_exit(1);
        char byte;
        // A close or reset counts as refused, and any byte read counts as failure. The exit codes
        // are read back below.
        ssize_t n = ::recv(client.get(), &byte, 1, 0);
        ::_exit(n == 0 || (n < 0 && errno == ECONNRESET) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << "1: not closed at once; 2: could not connect; 3: could not switch user";
    EXPECT_TRUE(m_queue->empty()) << "nothing from another user is queued";
    EXPECT_EQ(m_approvals->size(), 0u);

    // The server keeps accepting after refusing the foreign peer.
    UniqueFd own = connect_to(m_path);
    send_bytes(own.get(), R"({"session_id":"s","status":"idle"})");
    EXPECT_TRUE(read_to_end(own.get()).closed);
    EXPECT_EQ(wait_for_events(1).size(), 1u) << "the accept loop goes on after refusing a peer";
}

} // namespace
} // namespace havrel
