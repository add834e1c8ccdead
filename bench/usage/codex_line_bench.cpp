// Micro-benchmark: the parser and the structural-index walk on the Codex rollout lines the usage scan reads, by kind.
//
//   codex_line_bench LINES [ROUNDS]
//
// LINES is a file of rollout lines (one JSON line each); only those the reader
// parses (next_codex_candidate finds something in them) are taken. Every line is
// checked first: a line the walk takes must give the parser's fields. Then, per
// line kind (type/payload type), the best of ROUNDS rounds as ns per line for the
// parser with the fields, the first stage alone, and the walk with the parser for
// the lines it leaves, as the reader runs them.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <simdjson.h>

#include "common/json.h"
#include "integration/logs/jsonl.h"
#include "integration/usage_lines/usage_line_fields.h"
#include "integration/usage_lines/usage_reading.h"

namespace {

using namespace havrel;

// Renders every field as one string, so the walk's fields and the parser's compare as text. An
// absent value prints as "-", and used_percent prints in %a hex-float form, so only bit-identical
// doubles match.
std::string describe(const CodexLineFields& f)
{
    // Present text is quoted, so an empty string and an absent one give different descriptions.
    auto text = [](const std::optional<std::string_view>& t) { return t ? "'" + std::string(*t) + "'" : "-"; };
    char used[64] = "-";
    if (f.used_percent)
        std::snprintf(used, sizeof used, "%a", *f.used_percent);
    auto integer = [](const std::optional<int64_t>& v) { return v ? std::to_string(*v) : std::string("-"); };
    std::string room;
    // The arguments are compared as codex_arguments returns them, with `room` passed as a string
    // it may write into.
    std::string arguments = f.arguments ? "'" + std::string(codex_arguments(f, room)) + "'" : "-";
    return text(f.type) + " " + text(f.timestamp) + " " + std::to_string(f.payload) + " " + text(f.payload_type) + " "
        + text(f.id) + " " + text(f.cwd) + " " + text(f.model) + " " + text(f.name) + " " + arguments + " "
        + std::to_string(f.last_usage) + " " + std::to_string(f.input_tokens) + "/"
        + std::to_string(f.cached_input_tokens) + "/" + std::to_string(f.output_tokens) + " " + used + " "
        + integer(f.window_minutes) + " " + integer(f.resets_at);
}

// The lines of one kind, their total bytes, and how many of them the walk took.
struct Kind {
    std::vector<std::string_view> lines;
    std::size_t bytes = 0;
    std::size_t taken = 0;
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
    // stage_parser is allocated to the parser's max_json_depth. The walk and the stage-1 way both
    // use it.
    JsonLineParser parser(64 * 1024);
    simdjson::dom::parser stage_parser;
    if (stage_parser.allocate(64 * 1024, max_json_depth) != simdjson::SUCCESS)
        return 1;
    // Reused across lines: `fields` is filled by the walk, `parsed` by the parser.
    CodexLineFields fields, parsed;

    // The candidate lines by kind, each checked.
    std::map<std::string, Kind> kinds;
    std::size_t wrong = 0;
    for_each_line(file->view(), [&](std::string_view line) {
        // Only lines in which next_codex_candidate finds something from offset 0 are taken, as the
        // reader takes them.
        if (next_codex_candidate(line, 0) == std::string_view::npos)
            return;
        auto object = parser.parse_object(line);
        if (object)
            codex_line_fields(*object, parsed);
        // The kind is type/payload type, the payload type cut to 24 bytes. A missing type shows as
        // "?", and a line the parser rejects goes under "(refused)".
        std::string kind = object
            ? std::string(parsed.type.value_or("?")) + "/" + std::string(parsed.payload_type.value_or("")).substr(0, 24)
            : "(refused)";
        std::string expected = object ? describe(parsed) : "";
        Kind& k = kinds[kind];
        k.lines.push_back(line);
        k.bytes += line.size();
        // A line the walk takes must match the parser. Taking a refused line counts as a
        // difference too.
        if (index_codex_line_fields(line, stage_parser, fields)) {
            ++k.taken;
            if (!object || describe(fields) != expected) {
                // Only the first three differences are printed, each line cut to 200 bytes, but
                // all are counted.
                if (wrong++ < 3)
                    std::fprintf(stderr, "differs: %s\n  %s\n  %s\n", std::string(line.substr(0, 200)).c_str(),
                        describe(fields).c_str(), expected.c_str());
            }
        }
    });
    // Any difference ends the run before timing, with status 1.
    if (wrong) {
        std::fprintf(stderr, "%zu lines differ\n", wrong);
        return 1;
    }

    // Each way returns a number added into `keep`, so its results are used. The parser way parses
    // and reads the fields. Stage 1 only finds the structure and returns 1 on success. walk|parser
    // tries the walk and falls back to the parser, as the reader does.
    const std::pair<const char*, std::function<uint64_t(std::string_view)>> ways[] = {
        { "parser",
            [&](std::string_view line) {
                auto object = parser.parse_object(line);
                if (!object)
                    return uint64_t(0);
                codex_line_fields(*object, parsed);
                return uint64_t(parsed.input_tokens);
            } },
        { "stage 1",
            [&](std::string_view line) {
                return uint64_t(stage_parser.implementation->stage1(reinterpret_cast<const uint8_t*>(line.data()),
                                    line.size(), simdjson::stage1_mode::regular)
                    == simdjson::SUCCESS);
            } },
        { "walk|parser",
            [&](std::string_view line) {
                if (index_codex_line_fields(line, stage_parser, fields))
                    return uint64_t(fields.input_tokens);
                auto object = parser.parse_object(line);
                if (!object)
                    return uint64_t(0);
                codex_line_fields(*object, parsed);
                return uint64_t(parsed.input_tokens);
            } },
    };
    uint64_t keep = 0;
    std::printf("%-32s %6s %9s %6s %10s %10s %12s %10s\n", "kind", "lines", "bytes", "taken", "parser ns", "stage1 ns",
        "walk|parser", "saved ms");
    double all_saved = 0;
    for (auto& [name, kind] : kinds) {
        // For each way, the best of the rounds. Each round times the kind's whole list of lines at
        // once.
        double best[std::size(ways)];
        for (std::size_t w = 0; w < std::size(ways); ++w) {
            best[w] = 1e300;
            for (int round = 0; round < rounds; ++round) {
                auto start = std::chrono::steady_clock::now();
                for (std::string_view line : kind.lines)
                    keep += ways[w].second(line);
                best[w] = std::min(best[w],
                    std::chrono::duration<double, std::nano>(std::chrono::steady_clock::now() - start).count());
            }
        }
        double n = double(kind.lines.size());
        // Saved milliseconds per pass, from parser minus walk|parser. For 1000 lines at 2,000,000
        // ns against 1,500,000 ns, the table shows 2000 and 1500 ns per line and 0.500 ms saved.
        double saved = (best[0] - best[2]) / 1e6;
        all_saved += saved;
        std::printf("%-32s %6zu %9zu %6zu %10.0f %10.0f %12.0f %10.3f\n", name.c_str(), kind.lines.size(), kind.bytes,
            kind.taken, best[0] / n, best[1] / n, best[2] / n, saved);
    }
    // `keep` is printed so the timed calls' results reach the output.
    std::printf("saved per pass (one thread): %.3f ms (%llu)\n", all_saved, static_cast<unsigned long long>(keep));
    return 0;
}
