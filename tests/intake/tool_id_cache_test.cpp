// Tests for the tool-use-id cache: fingerprints, file cycles, limits and refusals.
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/unique_fd.h"
#include "intake/tool_id_cache.h"
#include "session/island_event.h"
#include "support/isolation.h"
#include "support/temp_home.h"

namespace havrel {
namespace {

using testing::TempDir;

// A fixed clock reading with a half-second fraction. The file test expects it written back as
// 1800000000.5, so stored times keep their fraction.
constexpr double t0 = 1'800'000'000.5;

// Parses test text as JSON. A parse failure is recorded as a non-fatal test failure carrying the
// parser's message. A default Json is then returned so the calling test still runs its own checks.
Json json(std::string_view text)
{
    auto parsed = parse_json(text);
    EXPECT_TRUE(parsed.ok()) << parsed.error();
    return parsed.ok() ? parsed.release_value() : Json();
}

// Returns the file's bytes unchanged. If the file cannot be opened, nothing is copied and the
// result is empty, which fixture_payload reports as a failure.
std::string slurp(const std::filesystem::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Replaces the file's whole content with exactly these bytes, so a test can plant a valid or
// broken cache before the next cycle reads it.
void put(const std::filesystem::path& path, std::string_view text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Sums entries over every fingerprint, because the prune limit counts entries, not fingerprints.
std::size_t entry_count(const ToolIdCache& cache)
{
    std::size_t total = 0;
    for (const auto& [fingerprint, entries] : cache)
        total += entries.size();
    return total;
}

// Reads a captured hook payload from under the folder named by HAVREL_FIXTURES_DIR. An empty read
// fails and names the relative path.
Json fixture_payload(std::string_view relative)
{
    auto text = slurp(std::filesystem::path(HAVREL_FIXTURES_DIR) / relative);
    EXPECT_FALSE(text.empty()) << relative;
    return json(text);
}

TEST(ToolFingerprint, MatchesIndependentlyComputedValues)
{
    // Expected hashes come from a separate SipHash-1-3 implementation over the
    // canonical texts written out by hand.
    struct Case {
        HookSource source;
        const char* key;
        const char* tool;
        const char* input;
        const char* expected;
    };
    // Results have the form key:tool:hash, so an empty key makes the result start with a colon.
    // The second and third Codex cases differ only in the description yet share a value, because
    // Codex hashes the command alone. The two T cases have no command member, and there both
    // sources give the same value.
    const Case cases[] = {
        { HookSource::Claude, "k", "Bash",
            R"({"description":"Write hello to out.txt","command":"echo hello > out.txt"})", "k:Bash:793ad7ace863b96e" },
        { HookSource::Codex, "s", "Bash",
            R"({"command":"echo hello > /home/user/outside/escalated.txt","description":"Write a file"})",
            "s:Bash:19dec26886bf5e88" },
        { HookSource::Codex, "s", "Bash", R"({"command":"echo hello > /home/user/outside/escalated.txt"})",
            "s:Bash:19dec26886bf5e88" },
        { HookSource::Claude, "", "T", R"({"t":120000,"n":-7,"b":[1,2.5,{"z":null,"a":true}],"a":"é\n"})",
            ":T:d8b81071bcc5fb7d" },
        { HookSource::Codex, "", "T", R"({"t":120000,"n":-7,"b":[1,2.5,{"z":null,"a":true}],"a":"é\n"})",
            ":T:d8b81071bcc5fb7d" },
        { HookSource::Codex, "x", "Y", "null", "x:Y:b22f496bc882d1d1" },
    };
    for (const auto& c : cases)
        EXPECT_EQ(tool_fingerprint(c.source, c.key, c.tool, json(c.input)), c.expected) << c.input;
}

TEST(ToolFingerprint, ClaudeHashesTheWholeInputAndCodexOnlyTheCommand)
{
    auto pre = json(R"({"command":"ls"})");
    auto request = json(R"({"command":"ls","description":"List files"})");
    EXPECT_EQ(tool_fingerprint(HookSource::Codex, "s", "Bash", pre),
        tool_fingerprint(HookSource::Codex, "s", "Bash", request))
        << "Codex adds a description to the permission request's input";
    EXPECT_NE(tool_fingerprint(HookSource::Claude, "s", "Bash", pre),
        tool_fingerprint(HookSource::Claude, "s", "Bash", request))
        << "Claude sends identical inputs, so its fingerprint stays exact";
    // A command written as an array gives a different value from the same word as a string, so the
    // command's JSON form enters the hash, not only its text.
    EXPECT_NE(tool_fingerprint(HookSource::Codex, "s", "Bash", pre),
        tool_fingerprint(HookSource::Codex, "s", "Bash", json(R"({"command":["ls"]})")));
    EXPECT_NE(
        tool_fingerprint(HookSource::Claude, "a", "Bash", pre), tool_fingerprint(HookSource::Claude, "b", "Bash", pre))
        << "another session's call is another call";
}

TEST(CanonicalJson, WritesTheFormsThatToolInputsCarry)
{
    // Object keys come out sorted by their bytes, so B and _ precede a, and the two-byte é goes
    // last. White space is removed and integers keep the full 64-bit ranges. A whole double keeps
    // its .0, and exponents get a sign and two digits. Strings keep / and non-ASCII text as
    // written, while control bytes stay escaped.
    const std::pair<const char*, const char*> cases[] = {
        { R"({"b":1,"a":{"d":[],"c":{}}})", R"({"a":{"c":{},"d":[]},"b":1})" },
        { R"({"é":1,"a":2,"B":3,"_":4})", R"({"B":3,"_":4,"a":2,"é":1})" }, // byte order
        { R"([120000, -7, 0, 18446744073709551615, -9223372036854775808])",
            "[120000,-7,0,18446744073709551615,-9223372036854775808]" },
        { "[2.5, 1.0, 0.1, -0.0, 1e-7]", "[2.5,1.0,0.1,-0.0,1e-07]" },
        { "1e20", "1e+20" },
        { R"("a\"b\\c/\u0001\t é😀")", R"("a\"b\\c/\u0001\t é😀")" },
        { R"( [ true , false , null ] )", "[true,false,null]" },
    };
    for (const auto& [input, expected] : cases)
        EXPECT_EQ(canonical_json(json(input)), expected) << input;
}

// Each test gets its own temporary folder. remember and take run the dated cycles for
// HookSource::Claude with tool Bash, key s and input {"command":"ls"} unless a test passes others,
// so calls with the defaults meet under one fingerprint. m_lock_wait starts at the library's wait
// and can be shortened before a cycle.
class ToolIdCacheFile : public ::testing::Test {
protected:
    std::filesystem::path file() const { return m_dir.path() / "cache.json"; }

    void remember(std::string_view id, double now = t0, std::string_view key = "s",
        std::string_view input = R"({"command":"ls"})")
    {
        remember_tool_id_at(file(), now, HookSource::Claude, key, "Bash", json(input), id, m_lock_wait);
    }
    std::optional<std::string> take(
        double now = t0, std::string_view key = "s", std::string_view input = R"({"command":"ls"})")
    {
        return take_cached_tool_id_at(file(), now, HookSource::Claude, key, "Bash", json(input), m_lock_wait);
    }
    ToolIdCache content() const { return parse_tool_id_cache(slurp(file())); }

    TempDir m_dir;
    std::chrono::milliseconds m_lock_wait = tool_id_lock_wait;
};

TEST_F(ToolIdCacheFile, FileIsCompactPrivateJson)
{
    remember("toolu_1");
    auto fp = tool_fingerprint(HookSource::Claude, "s", "Bash", json(R"({"command":"ls"})"));
    // One object maps the fingerprint to a list of [id, time] pairs, with no white space anywhere.
    EXPECT_EQ(slurp(file()), R"({")" + fp + R"(":[["toolu_1",1800000000.5]]})");
    struct stat info;
    ASSERT_EQ(stat(file().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u) << "other users must not read or plant ids";
}

TEST_F(ToolIdCacheFile, IdsAreTakenOldestFirstAndOnlyOnce)
{
    // Within one fingerprint, ids are handed out in order of their times: first at t0, second one
    // second later.
    remember("first", t0);
    remember("second", t0 + 1);
    // A different session key makes a different fingerprint, so the s requests never see this
    // entry; only a take with its own key finds it.
    remember("elsewhere", t0 + 2, "other-session");
    EXPECT_EQ(take(t0 + 3, "s", R"({ "command" : "ls" })"), "first") << "the same input spelled differently";
    EXPECT_EQ(take(t0 + 4), "second");
    EXPECT_EQ(take(t0 + 5), std::nullopt) << "each id answers one permission request";
    EXPECT_EQ(take(t0 + 6, "other-session"), "elsewhere");
    EXPECT_EQ(slurp(file()), "{}") << "emptied fingerprints are dropped";
}

TEST_F(ToolIdCacheFile, EntriesExpireAtAnHour)
{
    remember("young", t0);
    // An entry 3599.9 s old is still handed out, so an entry lives while its age is below 3600 s.
    EXPECT_EQ(take(t0 + 3599.9), "young");
    remember("old", t0);
    EXPECT_EQ(take(t0 + 3600), std::nullopt) << "an entry 3,600 s old is gone";
    // Dated 100 s after the take, this entry has a negative age, which is below the limit.
    remember("future", t0 + 100);
    EXPECT_EQ(take(t0), "future") << "entries dated ahead of the clock stay";
}

TEST_F(ToolIdCacheFile, PruningKeeps512BeforeEachChange)
{
    // 520 live entries, one per fingerprint, entry i added at t0 + i.
    auto fill = [&] {
        ToolIdCache cache;
        for (int i = 0; i < 520; ++i)
            cache["fp" + std::to_string(i)].push_back({ "id" + std::to_string(i), t0 + i });
        put(file(), tool_id_cache_text(cache));
    };
    // All 520 entries are at most 600 s old here, far under the hour, so only the 512-entry limit
    // removes anything.
    const double now = t0 + 600;

    fill();
    // The prune drops the eight oldest, fp0 to fp7 dated t0 to t0 + 7, leaving 512; the new entry
    // makes 513.
    remember("new", now);
    auto cache = content();
    EXPECT_EQ(entry_count(cache), 513u) << "pruned to 512, then one added";
    for (int i = 0; i < 8; ++i)
        EXPECT_FALSE(cache.contains("fp" + std::to_string(i))) << "the eight oldest go: " << i;
    EXPECT_TRUE(cache.contains("fp8"));
    remember("newer", now);
    EXPECT_EQ(entry_count(content()), 513u) << "a file of 513 is pruned again before the next change";

    fill();
    // A take that finds nothing still cuts the 520 entries down to 512 and writes them back.
    EXPECT_EQ(take(now), std::nullopt);
    EXPECT_EQ(entry_count(content()), 512u);

    fill();
    auto request = json(R"({"command":"ls"})");
    auto fp = tool_fingerprint(HookSource::Claude, "s", "Bash", request);
    auto cache_with_hit = parse_tool_id_cache(slurp(file()));
    // fp519 is swapped for the requested fingerprint at the same time, t0 + 519, the newest. The
    // prune to 512 therefore keeps it, and taking it leaves 511.
    cache_with_hit.erase("fp519");
    cache_with_hit[fp].push_back({ "hit", t0 + 519 });
    put(file(), tool_id_cache_text(cache_with_hit));
    EXPECT_EQ(take(now), "hit");
    EXPECT_EQ(entry_count(content()), 511u);
}

TEST(ToolIdCachePrune, RemovesTheOldestAcrossFingerprints)
{
    ToolIdCache cache;
    // Odd i is dated t0 + i, at most t0 + 599. Even i is dated t0 + 1000 + i, at least t0 + 1000.
    // So every odd entry is older than every even one.
    for (int i = 0; i < 600; ++i)
        cache[i % 2 ? "odd" : "even"].push_back({ std::to_string(i), t0 + (i % 2 ? i : 1000 + i) });
    // At t0 + 2000 this entry is 5600 s old and goes by age, leaving 600 live entries. Cutting
    // them to 512 removes 88, all of them odd, so odd keeps 300 - 88 = 212.
    cache["stale"].push_back({ "s", t0 - 3600 });
    prune_tool_id_cache(cache, t0 + 2000);
    EXPECT_FALSE(cache.contains("stale"));
    EXPECT_EQ(cache["even"].size(), 300u) << "the even entries are all newer than every odd one";
    EXPECT_EQ(cache["odd"].size(), 212u);
    EXPECT_EQ(cache["odd"].front().id, "177") << "odd entries 1..175 are the 88 oldest";
}

TEST_F(ToolIdCacheFile, UnusableContentCountsAsEmptyAndIsRewritten)
{
    // Each text fails in one way: empty, not JSON, not an object, a pair without a time, a null
    // time, a numeric id, an entry that is an object, and a repeated key.
    const char* contents[] = {
        "",
        "{not json",
        "[]",
        R"({"fp":[["id"]]})",
        R"({"fp":[["id",null]]})",
        R"({"fp":[[1,2]]})",
        R"({"fp":{"id":1}})",
        R"({"fp":[["id",1]],"fp":[["id",2]]})",
    };
    for (const char* text : contents) {
        put(file(), text);
        // The cycle reads each broken text as an empty cache and writes a file holding only its
        // own entry.
        remember("fresh");
        auto cache = content();
        EXPECT_EQ(entry_count(cache), 1u) << "'" << text << "' must give way to a valid file";
        put(file(), text);
        EXPECT_EQ(take(), std::nullopt) << text;
        EXPECT_EQ(slurp(file()), "{}") << "a take rewrites the file even when it finds nothing";
    }
}

TEST_F(ToolIdCacheFile, SymbolicLinkIsRefused)
{
    auto target = m_dir.path() / "target.json";
    put(target, "precious");
    // cache.json itself is the link, so any cycle that followed it would write into target.json.
    std::filesystem::create_symlink(target, file());
    remember("planted");
    // Neither cycle follows the link: the take finds no id, and the link is left standing.
    EXPECT_EQ(take(), std::nullopt);
    EXPECT_EQ(slurp(target), "precious") << "a link planted in /tmp must not redirect our writes";
    EXPECT_TRUE(std::filesystem::is_symlink(file()));
}

TEST_F(ToolIdCacheFile, OtherFileTypesAreRefused)
{
    // A FIFO sits at the cache path. An ordinary open for reading would wait for a writer, so the
    // cycles must turn it away.
    ASSERT_EQ(mkfifo(file().c_str(), 0600), 0);
    remember("x"); // must neither block nor write
    EXPECT_EQ(take(), std::nullopt);
}

TEST_F(ToolIdCacheFile, AnotherUsersFileIsRefused)
{
    HAVREL_SKIP_WITHOUT_OTHER_USER();
    remember("mine");
    std::string before = slurp(file());
    // The content stays as written; only the owner no longer matches the user running the cycles.
    ASSERT_EQ(chown(file().c_str(), 65534, 65534), 0);
    remember("theirs");
    EXPECT_EQ(take(), std::nullopt) << "ids in another user's file could be forged";
    EXPECT_EQ(slurp(file()), before) << "nor do we write into it";
}

TEST_F(ToolIdCacheFile, LockHeldPastTheWaitLeavesTheFileAlone)
{
    remember("kept");
    std::string before = slurp(file());
    // A second open of the file. flock locks belong to the open file description, so this lock
    // blocks the cycles' own lock attempts even within one process.
    UniqueFd holder(open(file().c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    // A short wait lets both cycles below give up quickly instead of waiting the library's full
    // time.
    m_lock_wait = std::chrono::milliseconds(50);
    remember("blocked");
    EXPECT_EQ(take(), std::nullopt) << "without the lock a cycle works on an empty cache";
    EXPECT_EQ(slurp(file()), before) << "and writes nothing";
    // Once the lock is released, kept is still in the file and blocked was never added.
    holder.reset();
    EXPECT_EQ(take(), "kept");
}

TEST_F(ToolIdCacheFile, CycleWaitsForALockHeldForAWhile)
{
    // A holder slowed down by a loaded machine: the cycle behind it waits instead of
    // dropping its id.
    UniqueFd holder(open(file().c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_EQ(flock(holder.get(), LOCK_EX), 0);
    // This cycle starts while the lock is held and is still waiting 600 ms later. The test passes
    // only while tool_id_lock_wait is longer than that pause.
    std::thread waiting([&] { remember("patient"); });
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    holder.reset();
    waiting.join();
    EXPECT_EQ(take(), "patient");
}

TEST_F(ToolIdCacheFile, ConcurrentCyclesLoseNothing)
{
    // Like a burst of hook commands for parallel tool calls against a well-filled file:
    // each does a few cycles, and every cycle must see the one before. The burst starts
    // behind a cycle that a loaded machine keeps in the lock for a while.
    ToolIdCache filled;
    // 480 entries under distinct fingerprints, dated t0 - 600 to t0 - 121, all within the hour.
    // With the 32 new ids the file reaches exactly 512, the prune limit. Any id missing at the end
    // was therefore lost to an overwritten update, not to pruning.
    for (int i = 0; i < 480; ++i)
        push_tool_id(filled, "s:Read:" + std::to_string(i), "old" + std::to_string(i), t0 - 600 + i);
    put(file(), tool_id_cache_text(filled));
    UniqueFd slow_cycle(open(file().c_str(), O_RDONLY | O_CLOEXEC));
    // The lock is taken before the workers start, so all 32 cycles wait on it and rush in together
    // once it is released after 400 ms.
    ASSERT_EQ(flock(slow_cycle.get(), LOCK_EX), 0);
    constexpr int workers = 8, per_worker = 4;
    std::vector<std::thread> threads;
    for (int w = 0; w < workers; ++w) {
        threads.emplace_back([&, w] {
            // Every worker uses the default key and input, so all 32 ids share one fingerprint.
            for (int i = 0; i < per_worker; ++i)
                remember("id" + std::to_string(w * per_worker + i), t0 + i);
        });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    slow_cycle.reset();
    for (auto& thread : threads)
        thread.join();
    std::set<std::string> kept;
    for (const auto& [fingerprint, entries] : content()) {
        for (const auto& entry : entries)
            kept.insert(entry.id);
    }
    // The set counts distinct ids, so 512 means no old or new id is missing.
    EXPECT_EQ(kept.size(), 480u + workers * per_worker);
    for (int n = 0; n < workers * per_worker; ++n)
        EXPECT_TRUE(kept.contains("id" + std::to_string(n))) << "id" << n << " was lost";
}

TEST(ToolIdCacheFixtures, PermissionRequestsFindThePreToolUseId)
{
    struct Case {
        HookSource source;
        const char* pre;
        const char* request;
        const char* id;
    };
    const Case cases[] = {
        { HookSource::Codex, "codex/hooks-by-scenario/tui-escalate/03-PreToolUse.json",
            "codex/hooks-by-scenario/tui-escalate/04-PermissionRequest.json", "call_8e40d387627b475ba1c5dda1" },
        { HookSource::Claude, "claude/hooks-by-scenario/perm-allow/04-PreToolUse.json",
            "claude/hooks-by-scenario/perm-allow/05-PermissionRequest.json", "toolu_01154b07095c2646698af69a" },
    };
    for (const auto& c : cases) {
        TempDir dir;
        auto file = dir.path() / "cache.json";
        auto pre = fixture_payload(c.pre);
        auto request = fixture_payload(c.request);
        // The pre-tool-use payload carries the id and the request carries none, so the id can
        // reach the request only through the cache.
        ASSERT_EQ(pre["tool_use_id"], c.id);
        ASSERT_FALSE(request.contains("tool_use_id")) << "the real request carries no id";
        // The fingerprint is built from the payload's session_id, tool_name and tool_input. The
        // request's fields must yield the same fingerprint for the take, two seconds later, to
        // find the id.
        remember_tool_id_at(file, t0, c.source, pre["session_id"].get<std::string>(),
            pre["tool_name"].get<std::string>(), pre["tool_input"], pre["tool_use_id"].get<std::string>());
        auto id = take_cached_tool_id_at(file, t0 + 2, c.source, request["session_id"].get<std::string>(),
            request["tool_name"].get<std::string>(), request["tool_input"]);
        EXPECT_EQ(id, c.id) << c.request;
    }
}

// Never a fixed name in the shared /tmp, which the first user to run a hook would own: each
// source's file lies in the user's private runtime folder, beside the hook socket.
TEST(ToolIdCachePaths, SourcesHaveTheirOwnFilesBesideTheHookSocket)
{
    // The cache files share the folder of default_island_socket_path(). Passing a folder, as in
    // the last check, puts the Claude file directly under it.
    const std::filesystem::path folder = default_island_socket_path().parent_path();
    EXPECT_EQ(tool_id_cache_path(HookSource::Claude), folder / "toolid-cache.json");
    EXPECT_EQ(tool_id_cache_path(HookSource::Codex), folder / "codex-toolid-cache.json");
    EXPECT_EQ(tool_id_cache_path(HookSource::Claude, "/run/user/7/havrel"), "/run/user/7/havrel/toolid-cache.json");
}

} // namespace
} // namespace havrel
