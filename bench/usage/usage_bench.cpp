// Runs the usage snapshot computation over the logs of $HOME at a given time and prints the snapshot as JSON.
//
//   usage_bench --now RFC3339 [--mode cold|warm|grow|bytes] [--runs N] [--threads N]
//
// cold: one run on an empty cache. warm: a run that fills the cache, then N timed
// runs over unchanged files. grow: a filling run, then N timed runs, each after one
// new request was appended to 1% of the logs (every 100th in walk order); the logs
// are cut back to their sizes and times afterwards. After each run the cache frees
// what its reading threads kept, as the usage worker does once the snapshot is out
// (a cold run's process ends first, as the agent's worker would publish first).
// Timings go to stderr as
// "<mode>_ms median=… min=… max=…", then "peak_rss_kb=…", then the first pass's
// counters: files opened, reads, bytes read, lines and bytes given to the JSON
// parser, and allocations through operator new (simdjson's and the standard
// containers'; the read buffers come from aligned_alloc and are not counted).
// The last snapshot goes to stdout.
// bytes: the scan's walk and reads without parsing: every log found by the same walk
// is opened and read whole as the scan reads a log it does not know, in the scan's
// block size by the same number of threads, and only its line feeds are counted
// ("bytes_ms=…", then the counts): what reading costs on this machine, below which
// no scan of every byte can go.
#include <algorithm>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <nlohmann/json.hpp>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "integration/logs/data_roots.h"
#include "integration/logs/jsonl.h"
#include "integration/usage_lines/usage_reading.h"
#include "integration/usage_scan/usage_pool.h"
#include "integration/usage_scan/usage_scan.h"

namespace {

std::atomic<uint64_t> allocations { 0 };

void* counted_alloc(std::size_t size, std::size_t align = 0)
{
    allocations.fetch_add(1, std::memory_order_relaxed);
    void* p = align > alignof(std::max_align_t) ? std::aligned_alloc(align, (size + align - 1) / align * align)
                                                : std::malloc(size);
    if (!p)
        throw std::bad_alloc();
    return p;
}

} // namespace

void* operator new(std::size_t size)
{
    return counted_alloc(size);
}
void* operator new[](std::size_t size)
{
    return counted_alloc(size);
}
void* operator new(std::size_t size, std::align_val_t align)
{
    return counted_alloc(size, static_cast<std::size_t>(align));
}
void* operator new[](std::size_t size, std::align_val_t align)
{
    return counted_alloc(size, static_cast<std::size_t>(align));
}
void operator delete(void* p) noexcept
{
    std::free(p);
}
void operator delete[](void* p) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept
{
    std::free(p);
}

namespace {

using namespace havrel;
using Json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Writes JSON to a stream as it goes, laid out as nlohmann's dump(1): the snapshot
// is printed without building a document first.
class JsonWriter {
public:
    explicit JsonWriter(std::FILE* out)
        : m_out(out)
    {
    }

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name)
    {
        element();
        quoted(name);
        fputs_unlocked(": ", m_out);
        m_after_key = true;
    }
    void value(std::string_view text)
    {
        element();
        quoted(text);
    }
    void value(const char* text) { value(std::string_view(text)); }
    void value(bool b)
    {
        element();
        fputs_unlocked(b ? "true" : "false", m_out);
    }
    void value(int64_t n) { number(n); }
    void value(uint64_t n) { number(n); }
    void value(double d)
    {
        element();
        if (!std::isfinite(d)) {
            fputs_unlocked("null", m_out);
            return;
        }
        char text[32];
        auto end = std::to_chars(text, text + sizeof text, d).ptr;
        std::string_view written(text, static_cast<std::size_t>(end - text));
        fwrite_unlocked(text, 1, written.size(), m_out);
        if (written.find_first_of(".e") == std::string_view::npos)
            fputs_unlocked(".0", m_out);
    }
    void null()
    {
        element();
        fputs_unlocked("null", m_out);
    }
    template<typename T> void value(const std::optional<T>& v)
    {
        if (v)
            value(*v);
        else
            null();
    }
    template<typename T> void field(std::string_view name, const T& v)
    {
        key(name);
        value(v);
    }

private:
    template<typename N> void number(N n)
    {
        element();
        char text[24];
        auto end = std::to_chars(text, text + sizeof text, n).ptr;
        fwrite_unlocked(text, 1, static_cast<std::size_t>(end - text), m_out);
    }
    // Before a value or a key: the comma and line break of its place.
    void element()
    {
        if (m_after_key) {
            m_after_key = false;
            return;
        }
        if (m_depth == 0)
            return;
        if (!m_empty)
            putc_unlocked(',', m_out);
        putc_unlocked('\n', m_out);
        indent();
        m_empty = false;
    }
    void open(char bracket)
    {
        element();
        putc_unlocked(bracket, m_out);
        ++m_depth;
        m_empty = true;
    }
    void close(char bracket)
    {
        --m_depth;
        if (!m_empty) {
            putc_unlocked('\n', m_out);
            indent();
        }
        putc_unlocked(bracket, m_out);
        m_empty = false;
    }
    void indent()
    {
        for (int i = 0; i < m_depth; ++i)
            putc_unlocked(' ', m_out);
    }
    void quoted(std::string_view text)
    {
        putc_unlocked('"', m_out);
        for (char c : text) {
            switch (c) {
            case '"':
                fputs_unlocked("\\\"", m_out);
                break;
            case '\\':
                fputs_unlocked("\\\\", m_out);
                break;
            case '\n':
                fputs_unlocked("\\n", m_out);
                break;
            case '\r':
                fputs_unlocked("\\r", m_out);
                break;
            case '\t':
                fputs_unlocked("\\t", m_out);
                break;
            case '\b':
                fputs_unlocked("\\b", m_out);
                break;
            case '\f':
                fputs_unlocked("\\f", m_out);
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    std::fprintf(m_out, "\\u%04x", static_cast<unsigned>(c));
                else
                    putc_unlocked(c, m_out);
            }
        }
        putc_unlocked('"', m_out);
    }

    std::FILE* m_out;
    int m_depth = 0;
    bool m_empty = true; // the open object or array has no element yet
    bool m_after_key = false;
};

void write_meter(JsonWriter& out, const std::optional<UsageMeter>& meter)
{
    if (!meter) {
        out.null();
        return;
    }
    out.begin_object();
    out.field("window_seconds", meter->window_seconds);
    out.field("projection", meter->projection);
    out.field("used", meter->used);
    out.field("progress", meter->progress);
    out.key("resets_at");
    if (meter->resets_at)
        out.value(format_rfc3339(*meter->resets_at));
    else
        out.null();
    out.field("idle", meter->idle);
    out.end_object();
}

// The token counts shared by totals and days.
template<typename T> void write_sums(JsonWriter& out, const T& t)
{
    out.field("cost_usd", t.cost_usd);
    out.field("records", t.records);
    out.field("input_tokens", t.input_tokens);
    out.field("output_tokens", t.output_tokens);
    out.field("cache_read_tokens", t.cache_read_tokens);
    out.field("cache_creation_tokens", t.cache_creation_tokens);
}

void write_totals(JsonWriter& out, const std::vector<UsageTotals>& list)
{
    out.begin_array();
    for (const auto& t : list) {
        out.begin_object();
        out.field("name", t.name);
        write_sums(out, t);
        out.end_object();
    }
    out.end_array();
}

void write_counts(JsonWriter& out, const std::vector<UsageCount>& counts)
{
    out.begin_array();
    for (const auto& c : counts) {
        out.begin_object();
        out.field("name", c.name);
        out.field("detail", c.detail);
        out.field("count", c.count);
        out.end_object();
    }
    out.end_array();
}

void write_snapshot(std::FILE* file, const std::optional<UsageSnapshot>& snapshot)
{
    JsonWriter out(file);
    if (!snapshot) {
        out.null();
        return;
    }
    out.begin_object();
    out.key("claude_block");
    write_meter(out, snapshot->claude_block);
    out.key("codex_limit");
    write_meter(out, snapshot->codex_limit);
    out.key("summary");
    const auto& s = snapshot->summary;
    if (!s) {
        out.null();
        out.end_object();
        return;
    }
    out.begin_object();
    out.field("label", s->label);
    out.key("days");
    out.begin_array();
    for (const auto& d : s->days) {
        out.begin_object();
        out.field("date", d.date);
        out.key("models");
        write_totals(out, d.models);
        write_sums(out, d);
        out.end_object();
    }
    out.end_array();
    out.key("providers");
    write_totals(out, s->providers);
    out.key("projects");
    write_totals(out, s->projects);
    out.key("models");
    write_totals(out, s->models);
    out.key("tools");
    write_counts(out, s->tools);
    out.key("tool_locations");
    write_counts(out, s->tool_locations);
    out.key("shell_locations");
    write_counts(out, s->shell_locations);
    out.key("mcp_locations");
    write_counts(out, s->mcp_locations);
    out.field("cost_usd", s->cost_usd);
    out.field("records", s->records);
    out.field("sessions", s->sessions);
    out.field("input_tokens", s->input_tokens);
    out.field("output_tokens", s->output_tokens);
    out.field("cache_read_tokens", s->cache_read_tokens);
    out.field("cache_creation_tokens", s->cache_creation_tokens);
    out.field("cache_hit_percent", s->cache_hit_percent);
    out.end_object();
    out.end_object();
}

struct GrownFile {
    fs::path path;
    uint64_t size;
    timespec mtime;
    bool codex;
};

// Every 100th log of the walk (Claude roots, then Codex roots), at least one.
std::vector<GrownFile> files_to_grow(const TranscriptRoots& roots)
{
    std::vector<GrownFile> all;
    auto walk_roots = [&](const std::vector<fs::path>& list, bool codex) {
        for (const auto& root : list) {
            JsonlWalk walk(root);
            while (auto file = walk.next_file()) {
                struct stat info { };
                if (::stat(file->path.c_str(), &info) == 0)
                    all.push_back(GrownFile { file->path, static_cast<uint64_t>(info.st_size), info.st_mtim, codex });
            }
        }
    };
    walk_roots(roots.claude, false);
    walk_roots(roots.codex, true);
    std::vector<GrownFile> chosen;
    for (std::size_t i = 50; i < all.size(); i += 100)
        chosen.push_back(all[i]);
    if (chosen.empty() && !all.empty())
        chosen.push_back(all.front());
    return chosen;
}

// One request of two content-block lines (Claude) or one token_count event (Codex).
std::string appended_lines(const GrownFile& file, UtcTime t, int serial)
{
    std::string stamp = format_rfc3339(t);
    if (file.codex) {
        Json usage = { { "input_tokens", 1200 + serial }, { "cached_input_tokens", 800 }, { "output_tokens", 90 } };
        Json line = { { "timestamp", stamp }, { "type", "event_msg" },
            { "payload",
                { { "type", "token_count" },
                    { "info", { { "total_token_usage", usage }, { "last_token_usage", usage } } },
                    { "rate_limits", nullptr } } } };
        return line.dump() + "\n";
    }
    std::string out;
    std::string id = "msg_bench_" + std::to_string(serial);
    for (const char* tool : { "Bash", "Read" }) {
        Json line
            = { { "type", "assistant" }, { "timestamp", stamp }, { "requestId", "req_bench_" + std::to_string(serial) },
                  { "message",
                      { { "id", id }, { "model", "claude-opus-4-5-20251101" }, { "role", "assistant" },
                          { "content",
                              Json::array({ { { "type", "tool_use" }, { "name", tool },
                                  { "input", { { "command", "git status" } } } } }) },
                          { "usage",
                              { { "input_tokens", 10 }, { "output_tokens", 50 }, { "cache_creation_input_tokens", 100 },
                                  { "cache_read_input_tokens", 5000 } } } } } };
        out += line.dump() + "\n";
    }
    return out;
}

void append_to(const fs::path& path, const std::string& text)
{
    std::ofstream out(path, std::ios::binary | std::ios::app);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
}

void restore(const std::vector<GrownFile>& files)
{
    for (const auto& file : files) {
        if (::truncate(file.path.c_str(), static_cast<off_t>(file.size)) != 0)
            std::fprintf(stderr, "usage_bench: cannot cut %s back\n", file.path.c_str());
        timespec times[2] = { file.mtime, file.mtime };
        ::utimensat(AT_FDCWD, file.path.c_str(), times, 0);
    }
}

double millis_since(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

void print_times(std::string_view mode, std::vector<double> times)
{
    std::sort(times.begin(), times.end());
    std::fprintf(stderr, "%.*s_ms median=%.3f min=%.3f max=%.3f runs=%zu\n", static_cast<int>(mode.size()), mode.data(),
        times[times.size() / 2], times.front(), times.back(), times.size());
}

// Reads every log the scan would meet, whole, counting line feeds, the way the scan
// reads: the same walk feeding the same pool of threads, each log opened in the
// folder the walk listed it in and its metadata read (as for a log the cache does
// not know), then read in one buffer per thread of the scan's size, one read per
// buffer-full up to the length found. Nothing is parsed and nothing is kept.
void read_every_byte(const TranscriptRoots& roots, unsigned threads)
{
    unsigned workers = std::max(threads != 0 ? threads : std::thread::hardware_concurrency(), 1u);
    std::vector<MappedBytes> buffers(workers);
    std::vector<std::size_t> present(workers, 0);
    std::atomic<uint64_t> files { 0 }, bytes { 0 }, lines { 0 }, reads { 0 };
    uint64_t allocations_before = allocations.load();
    struct Log {
        std::shared_ptr<const WalkFolder> folder;
        const char* name = nullptr;
    };
    auto start = std::chrono::steady_clock::now();
    {
        ScanPool<Log> pool(workers, [&](Log log, unsigned worker) {
            auto opened = open_walked_log(log.folder->fd.get(), log.name);
            if (!opened || !opened->fd)
                return;
            MappedBytes& buffer = buffers[worker];
            buffer.ensure(usage_read_block);
            // As the scan's reader: the pages a read fills made present before it, once.
            std::size_t first = static_cast<std::size_t>(std::min<uint64_t>(usage_read_block, opened->info.size));
            if (first > present[worker]) {
                buffer.populate(first);
                present[worker] = first;
            }
            auto* data = static_cast<char*>(buffer.data());
            uint64_t offset = 0, feeds = 0, calls = 0;
            while (offset < opened->info.size) {
                std::size_t want
                    = static_cast<std::size_t>(std::min<uint64_t>(usage_read_block, opened->info.size - offset));
                ssize_t n = pread_some(opened->fd.get(), data, want, offset);
                ++calls;
                if (n <= 0)
                    break;
                offset += static_cast<uint64_t>(n);
                for (const char* p = data; (p = static_cast<const char*>(std::memchr(p, '\n', data + n - p))); ++p)
                    ++feeds;
            }
            files.fetch_add(1, std::memory_order_relaxed);
            bytes.fetch_add(offset, std::memory_order_relaxed);
            lines.fetch_add(feeds, std::memory_order_relaxed);
            reads.fetch_add(calls, std::memory_order_relaxed);
        });
        for (const auto* list : { &roots.claude, &roots.codex }) {
            for (const fs::path& root : *list) {
                JsonlWalk walk(root);
                while (walk.next_log())
                    pool.push(Log { walk.folder(), walk.name() }, 0);
            }
        }
        pool.finish();
    }
    print_times("bytes", { millis_since(start) });
    std::fprintf(stderr, "bytes files=%llu reads=%llu bytes=%llu lines=%llu allocations=%llu threads=%u\n",
        static_cast<unsigned long long>(files.load()), static_cast<unsigned long long>(reads.load()),
        static_cast<unsigned long long>(bytes.load()), static_cast<unsigned long long>(lines.load()),
        static_cast<unsigned long long>(allocations.load() - allocations_before), workers);
}

} // namespace

int main(int argc, char** argv)
{
    std::string now_text;
    std::string mode = "cold";
    int runs = 10;
    unsigned threads = 0;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string_view arg = argv[i];
        if (arg == "--now")
            now_text = argv[i + 1];
        else if (arg == "--mode")
            mode = argv[i + 1];
        else if (arg == "--runs")
            runs = std::max(1, std::atoi(argv[i + 1]));
        else if (arg == "--threads")
            threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    }
    auto now = parse_rfc3339(now_text);
    if (!now || (mode != "cold" && mode != "warm" && mode != "grow" && mode != "bytes")) {
        std::fprintf(
            stderr, "usage: usage_bench --now RFC3339 [--mode cold|warm|grow|bytes] [--runs N] [--threads N]\n");
        return 2;
    }

    TranscriptRoots roots = TranscriptRoots::from_environment();
    if (mode == "bytes") {
        read_every_byte(roots, threads);
        std::fflush(nullptr);
        std::_Exit(0);
    }
    UsageFileCache cache;
    UsageScanOptions options { threads };
    thread_read_stats() = {};
    uint64_t allocations_before = allocations.load();
    auto start = std::chrono::steady_clock::now();
    auto snapshot = compute_usage_snapshot(cache, roots, *now, options);
    double cold = millis_since(start);
    ReadStats first = thread_read_stats();
    uint64_t first_allocations = allocations.load() - allocations_before;
    std::size_t first_records = cache.record_count();
    if (mode == "cold") {
        print_times("cold", { cold });
    } else {
        // As the usage worker does once each snapshot is out.
        cache.release_thread_room();
        std::vector<GrownFile> grown;
        if (mode == "grow")
            grown = files_to_grow(roots);
        std::vector<double> times;
        for (int run = 0; run < runs; ++run) {
            for (std::size_t k = 0; k < grown.size(); ++k)
                append_to(grown[k].path,
                    appended_lines(grown[k], *now - std::chrono::minutes(30), run * 1000 + static_cast<int>(k)));
            start = std::chrono::steady_clock::now();
            snapshot = compute_usage_snapshot(cache, roots, *now, options);
            times.push_back(millis_since(start));
            cache.release_thread_room();
        }
        restore(grown);
        print_times(mode, times);
        if (mode == "grow")
            std::fprintf(stderr, "grown_files=%zu\n", grown.size());
    }
    rusage usage {};
    ::getrusage(RUSAGE_SELF, &usage);
    std::fprintf(stderr, "peak_rss_kb=%ld records_cached=%zu\n", usage.ru_maxrss, cache.record_count());
    std::fprintf(stderr,
        "first_pass opens=%llu reads=%llu bytes_read=%llu lines_parsed=%llu bytes_parsed=%llu allocations=%llu "
        "records=%zu\n",
        static_cast<unsigned long long>(first.opens), static_cast<unsigned long long>(first.reads),
        static_cast<unsigned long long>(first.bytes), static_cast<unsigned long long>(first.lines_parsed),
        static_cast<unsigned long long>(first.bytes_parsed), static_cast<unsigned long long>(first_allocations),
        first_records);
    flockfile(stdout);
    write_snapshot(stdout, snapshot);
    putc_unlocked('\n', stdout);
    funlockfile(stdout);
    // Like the agent, which ends with _Exit after its last save: the cache is not
    // freed piece by piece on the way out.
    std::fflush(nullptr);
    std::_Exit(0);
}
