// Micro-benchmark: the ways of taking a Claude usage line's fields, over the lines of a file (one JSON line each).
//
//   claude_line_bench LINES [ROUNDS [WAY]]
//
// Every way runs over all lines ROUNDS times; the best and the median round are
// printed as ns per line and GB/s. The structural-index way is checked against the
// parser on every line first: a line it takes must give the same fields.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <simdjson.h>

#include "common/json.h"
#include "integration/logs/jsonl.h"
#include "integration/usage_lines/usage_line_fields.h"
#include "integration/usage_lines/usage_reading.h"

namespace {

using namespace havrel;

// Renders every field into one string, so two field sets can be compared by string equality. The
// cost uses %a, which prints the exact double in hex, so values that differ only after rounding
// still compare unequal. An absent text field shows as "-" and a present one is quoted.
std::string describe(const ClaudeUsageFields& f)
{
    auto text = [](const std::optional<std::string_view>& t) { return t ? "'" + std::string(*t) + "'" : "-"; };
    char cost[64] = "-";
    if (f.cost_usd)
        std::snprintf(cost, sizeof cost, "%a", *f.cost_usd);
    std::string out = std::to_string(f.api_error) + " " + text(f.timestamp) + " " + std::to_string(f.usage) + " "
        + std::to_string(f.input_tokens) + "/" + std::to_string(f.output_tokens) + "/"
        + std::to_string(f.cache_creation_tokens) + "/" + std::to_string(f.cache_read_tokens) + " " + text(f.model)
        + " " + text(f.message_id) + " " + cost + " " + text(f.request_id) + " tools=";
    for (const auto& use : f.tool_uses)
        out += std::string(use.name) + "(" + text(use.command) + ")";
    return out;
}

// Each way maps one line to a number. main adds that number into keep, so the timed work has an
// observable result.
struct Way {
    const char* name;
    std::function<uint64_t(std::string_view)> line; // answers something to keep the work
};

} // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s LINES [ROUNDS]\n", argv[0]);
        return 2;
    }
    // ROUNDS defaults to 9.
    int rounds = argc > 2 ? std::atoi(argv[2]) : 9;
    auto file = read_whole_file(argv[1]);
    if (!file) {
        std::fprintf(stderr, "cannot read %s\n", argv[1]);
        return 1;
    }
    std::vector<std::string_view> lines;
    // The lines are views into the file buffer, so file must outlive every use of lines.
    for_each_line(file->view(), [&](std::string_view line) { lines.push_back(line); });
    std::size_t bytes = 0;
    for (std::string_view line : lines)
        bytes += line.size();

    JsonLineParser parser(64 * 1024);
    // The simdjson parser gets a capacity of 64 KiB and max_json_depth. Both the index walk and
    // the stage-1-only way use it.
    simdjson::dom::parser stage_parser;
    if (stage_parser.allocate(64 * 1024, max_json_depth) != simdjson::SUCCESS)
        return 1;
    ClaudeUsageFields fields;

    // Equality on every line.
    std::size_t index_taken = 0, parsed = 0, wrong = 0;
    ClaudeUsageFields dom_fields;
    // The index may decline a line. Only the lines it takes are checked, and a taken line that the
    // DOM parser rejects counts as differing.
    for (std::string_view line : lines) {
        auto object = parser.parse_object(line);
        if (object) {
            ++parsed;
            claude_usage_fields(*object, dom_fields);
        }
        std::string expected = object ? describe(dom_fields) : "";
        if (index_claude_usage_fields(line, stage_parser, fields)) {
            ++index_taken;
            if (!object || describe(fields) != expected) {
                // Only the first three differences are printed, each line cut to 200 bytes, but
                // all of them are counted.
                if (wrong++ < 3)
                    std::fprintf(stderr, "differs: %s\n  %s\n  %s\n", std::string(line.substr(0, 200)).c_str(),
                        describe(fields).c_str(), expected.c_str());
            }
        }
    }
    std::printf("%zu lines, %zu bytes (mean %.0f); parsed %zu, index takes %zu; differing %zu\n", lines.size(), bytes,
        double(bytes) / double(lines.size()), parsed, index_taken, wrong);
    // No timing is done when the two readings disagree anywhere.
    if (wrong)
        return 1;

    const Way ways[] = {
        { "dom parse", [&](std::string_view line) { return uint64_t(parser.parse_object(line).has_value()); } },
        { "dom parse + fields",
            [&](std::string_view line) {
                auto object = parser.parse_object(line);
                if (!object)
                    return uint64_t(0);
                claude_usage_fields(*object, fields);
                return uint64_t(fields.input_tokens);
            } },
        { "stage 1 only",
            [&](std::string_view line) {
                // Runs only simdjson's structural indexing over the line, into stage_parser's own
                // buffers.
                return uint64_t(stage_parser.implementation->stage1(reinterpret_cast<const uint8_t*>(line.data()),
                                    line.size(), simdjson::stage1_mode::regular)
                    == simdjson::SUCCESS);
            } },
        { "utf-8 check only",
            [&](std::string_view line) { return uint64_t(simdjson::validate_utf8(line.data(), line.size())); } },
        { "stage 1 + walk",
            [&](std::string_view line) {
                return uint64_t(index_claude_usage_fields(line, stage_parser, fields)) + uint64_t(fields.input_tokens);
            } },
    };
    // As the reader meets them: a block of lines just read, in the cache; the
    // block is touched before each way's turn and that is not counted.
    std::vector<std::pair<std::size_t, std::size_t>> blocks; // [first, last) lines
    // Each line counts its size plus one byte for its newline, so a 99-byte line adds 100. A block
    // closes once the total reaches usage_read_block, and the last block takes whatever lines
    // remain.
    for (std::size_t first = 0, size = 0, k = 0; k < lines.size(); ++k) {
        size += lines[k].size() + 1;
        if (size >= usage_read_block || k + 1 == lines.size()) {
            blocks.emplace_back(first, k + 1);
            first = k + 1;
            size = 0;
        }
    }
    const char* only = argc > 3 ? argv[3] : nullptr; // a way's name, to profile it alone
    std::vector<std::vector<double>> times(std::size(ways));
    uint64_t keep = 0;
    for (int round = 0; round < rounds; ++round) {
        std::vector<double> sums(std::size(ways));
        for (auto [first, last] : blocks) {
            for (std::size_t w = 0; w < std::size(ways); ++w) {
                // With a way named on the command line, the other ways are skipped. Their sums
                // stay 0 and they are not printed.
                if (only && std::strcmp(only, ways[w].name) != 0)
                    continue;
                const char* from = lines[first].data();
                const char* to = lines[last - 1].data() + lines[last - 1].size();
                // Reading one byte per 64 brings the block into the cache before the clock starts.
                // The bytes go into keep so the reads are not removed.
                for (const char* p = from; p < to; p += 64)
                    keep += static_cast<unsigned char>(*p);
                auto start = std::chrono::steady_clock::now();
                for (std::size_t k = first; k < last; ++k)
                    keep += ways[w].line(lines[k]);
                // A round's time for a way is the sum of its block times, leaving out the
                // cache-warming reads.
                sums[w] += std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count();
            }
        }
        for (std::size_t w = 0; w < std::size(ways); ++w)
            times[w].push_back(sums[w]);
    }
    std::printf("%-22s %10s %10s %8s\n", "way", "best ns/ln", "med ns/ln", "GB/s");
    for (std::size_t w = 0; w < std::size(ways); ++w) {
        if (only && std::strcmp(only, ways[w].name) != 0)
            continue;
        std::sort(times[w].begin(), times[w].end());
        // The median is the element at size/2, so with 9 rounds it is the fifth-best round.
        double best = times[w].front(), median = times[w][times[w].size() / 2];
        // Bytes per nanosecond equals GB per second. For example, 1e9 bytes in 5e8 ns is 2 GB/s.
        std::printf("%-22s %10.1f %10.1f %8.2f\n", ways[w].name, best / double(lines.size()),
            median / double(lines.size()), double(bytes) / best);
    }
    // Printing keep makes every way's result used.
    std::printf("(%llu)\n", static_cast<unsigned long long>(keep));
    return 0;
}
