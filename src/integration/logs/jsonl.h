// Bounded reads of the coding agents' JSON Lines logs and typed access to their parsed lines.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>

#include <simdjson.h>

#include "common/time.h"
#include "common/unique_fd.h"

namespace havrel {

// Bytes read from a file, followed in memory by SIMDJSON_PADDING zero bytes, so
// that any line inside can be handed to the parser in place without a copy.
class PaddedText {
public:
    PaddedText() = default;
    explicit PaddedText(std::string_view bytes);

    std::string_view view() const { return { m_data.get(), m_size }; }
    std::size_t size() const { return m_size; }

    // Room for `capacity` bytes plus the padding; size() is 0 until set_size().
    static PaddedText with_capacity(std::size_t capacity);
    char* data() { return m_data.get(); }
    std::size_t capacity() const { return m_capacity; }
    void set_size(std::size_t size) { m_size = size; }
    // Grows the room to at least `capacity` bytes, keeping the content.
    void reserve(std::size_t capacity);

private:
    std::unique_ptr<char[]> m_data;
    std::size_t m_size = 0;
    std::size_t m_capacity = 0;
};

// What the readers of the calling thread have done to files since the counters
// were last reset: files opened, read calls and bytes read. Metadata calls (stat)
// are not counted. Used to show that a pass touches nothing but metadata.
struct ReadStats {
    uint64_t opens = 0;
    uint64_t reads = 0;
    uint64_t bytes = 0;
    uint64_t lines_parsed = 0; // lines given to a JsonLineParser or read from their structural index
    uint64_t bytes_parsed = 0;

    void parsed(std::string_view line)
    {
        ++lines_parsed;
        bytes_parsed += line.size();
    }

    ReadStats& operator+=(const ReadStats& other)
    {
        opens += other.opens;
        reads += other.reads;
        bytes += other.bytes;
        lines_parsed += other.lines_parsed;
        bytes_parsed += other.bytes_parsed;
        return *this;
    }
};
ReadStats& thread_read_stats();

// Opens a log for reading, counted in thread_read_stats(); an empty descriptor when
// it cannot be opened.
UniqueFd open_log_file(const std::filesystem::path& path);

// The whole file, read until the end of file (also past the size it had when
// opened). None when it cannot be opened or read.
std::optional<PaddedText> read_whole_file(const std::filesystem::path& path);

// At most `limit` bytes from the start. None when the file cannot be opened or read.
std::optional<PaddedText> read_file_head(const std::filesystem::path& path, std::size_t limit);

// At least the first `min_bytes` (or the whole file when shorter) and, when that
// holds no line feed, on up to and including the first line feed, at most `max_bytes`.
std::optional<PaddedText> read_file_head_through_line_end(
    const std::filesystem::path& path, std::size_t min_bytes, std::size_t max_bytes);

// The last `window` bytes of the file as its size was when opened (the whole file
// when shorter). None when it cannot be opened, measured or read.
std::optional<PaddedText> read_file_tail(const std::filesystem::path& path, std::size_t window);

// The longest line the readers of growing logs keep. A longer one (a huge tool
// result, or a line that grows without end) is passed over up to its line feed, so
// a read holds at most this much of one line whatever the log holds.
inline constexpr std::size_t max_log_line_bytes = std::size_t(16) << 20;

// The complete lines of one read from an offset on, and where the next read goes on.
struct LogLines {
    // Each line with its line feed, in file order; lines longer than the cap left out.
    PaddedText text;
    // Just past the last line feed read. While the read ends inside a line already
    // longer than the cap: the end of the bytes read, so that the next read passes
    // over the rest of that line without reading the first part again.
    uint64_t end_offset = 0;
    // The end of the file as the read found it.
    uint64_t file_end = 0;
};

// The complete lines from `offset` to the end of the file as the read finds it. A
// read that starts inside a line (the byte before the offset is no line feed)
// passes over the rest of that line first. The unfinished line at the end is not
// returned; end_offset is its start. None when the file cannot be opened or read;
// no lines and end_offset = offset when it ends at or before the offset.
std::optional<LogLines> read_lines_from(
    const std::filesystem::path& path, uint64_t offset, std::size_t max_line = max_log_line_bytes);

// Calls f(line) for every piece of text between line feeds that is not empty; the
// piece after the last line feed counts like any other.
template<typename F> void for_each_line(std::string_view text, F&& f)
{
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos)
            end = text.size();
        if (end > start)
            f(text.substr(start, end - start));
        start = end + 1;
    }
}

// The same pieces from the last to the first; f returns false to stop.
template<typename F> void for_each_line_reversed(std::string_view text, F&& f)
{
    std::size_t end = text.size();
    while (end > 0) {
        std::size_t feed = text.rfind('\n', end - 1);
        std::size_t start = feed == std::string_view::npos ? 0 : feed + 1;
        if (end > start && !f(text.substr(start, end - start)))
            return;
        if (feed == std::string_view::npos)
            return;
        end = feed;
    }
}

enum class LineStorage : uint8_t {
    Padded, // the line lies inside a PaddedText (or another padded buffer)
    Unpadded, // anywhere else: the parser copies it first
};

// One simdjson DOM parser. A line must hold exactly one JSON value with nothing
// but white space around it; a half-written line, invalid UTF-8, an integer
// beyond 64 bits or nesting deeper than max_json_depth fails. The returned values
// live until the next parse.
class JsonLineParser {
public:
    // Room for lines of up to `capacity` bytes: the parser takes no new memory for
    // them, where it otherwise grows with each longer line.
    explicit JsonLineParser(std::size_t capacity = 4096);
    // Room for the first stage of lines of up to `capacity` bytes, and for the parsed
    // form of lines of up to `parsed_capacity` (0: none until a line is parsed whole).
    JsonLineParser(std::size_t capacity, std::size_t parsed_capacity);

    void reserve(std::size_t bytes);
    std::optional<simdjson::dom::element> parse(std::string_view line, LineStorage storage = LineStorage::Padded);
    std::optional<simdjson::dom::object> parse_object(std::string_view line, LineStorage storage = LineStorage::Padded);
    // The simdjson parser itself, for a reader that runs only its first stage on a line.
    simdjson::dom::parser& dom() { return m_parser; }

private:
    simdjson::dom::parser m_parser;
    // The parsed values, in room of their own: left to the parser, a document would
    // be taken anew for every line longer than any before, so it grows by doubling.
    simdjson::dom::document m_document;
};

// Typed values; every wrong type gives none. The integer, number and time rules are
// those of the member forms below.
std::optional<simdjson::dom::object> json_object(std::optional<simdjson::dom::element> element);
std::optional<std::string_view> json_string(std::optional<simdjson::dom::element> element);
std::optional<int64_t> json_int(std::optional<simdjson::dom::element> element);
std::optional<double> json_number(std::optional<simdjson::dom::element> element);
std::optional<UtcTime> json_time(std::optional<simdjson::dom::element> element);

// The members named by `keys`, each the first with its name as json_member finds
// it, from one pass over the object instead of one per key.
template<std::size_t N>
std::array<std::optional<simdjson::dom::element>, N> json_members(
    simdjson::dom::object object, const std::array<std::string_view, N>& keys)
{
    // Bit k: a key of k bytes is wanted; the other names (most of an object's) are
    // passed over on their length alone. Names of 64 bytes or more are all compared.
    uint64_t lengths = 0;
    for (std::string_view key : keys)
        lengths |= key.size() < 64 ? uint64_t { 1 } << key.size() : 0;
    std::array<std::optional<simdjson::dom::element>, N> found;
    std::size_t missing = N;
    for (simdjson::dom::key_value_pair field : object) {
        if (field.key.size() < 64 && (lengths >> field.key.size() & 1) == 0)
            continue;
        for (std::size_t i = 0; i < N; ++i) {
            if (!found[i] && field.key == keys[i]) {
                found[i] = field.value;
                --missing;
                break;
            }
        }
        if (missing == 0)
            break;
    }
    return found;
}

// Typed member access; every wrong type or missing key gives none.
std::optional<simdjson::dom::element> json_member(simdjson::dom::object object, std::string_view key);
std::optional<simdjson::dom::object> json_object_member(simdjson::dom::object object, std::string_view key);
std::optional<std::string_view> json_string_member(simdjson::dom::object object, std::string_view key);
// A JSON integer within the signed 64-bit range (no fraction, no exponent).
std::optional<int64_t> json_int_member(simdjson::dom::object object, std::string_view key);
// The integer rule above, with every other case (missing, not an integer) as 0.
int64_t json_int_or_zero(simdjson::dom::object object, std::string_view key);
// Any JSON number as a float.
std::optional<double> json_number_member(simdjson::dom::object object, std::string_view key);
// A string member that parses as RFC 3339, converted to UTC.
std::optional<UtcTime> json_time_member(simdjson::dom::object object, std::string_view key);

} // namespace havrel
