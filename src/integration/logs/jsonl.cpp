// Bounded reads of the coding agents' JSON Lines logs and typed access to their parsed lines.
#include "integration/logs/jsonl.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <span>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fd_io.h"
#include "common/json.h"
#include "common/unique_fd.h"

namespace havrel {

namespace fs = std::filesystem;

PaddedText::PaddedText(std::string_view bytes)
{
    *this = with_capacity(bytes.size());
    std::memcpy(m_data.get(), bytes.data(), bytes.size());
    m_size = bytes.size();
}

PaddedText PaddedText::with_capacity(std::size_t capacity)
{
    PaddedText text;
    text.m_data = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING); // zeroed
    text.m_capacity = capacity;
    return text;
}

void PaddedText::reserve(std::size_t capacity)
{
    if (capacity <= m_capacity)
        return;
    auto grown = std::make_unique<char[]>(capacity + simdjson::SIMDJSON_PADDING);
    if (m_size > 0)
        std::memcpy(grown.get(), m_data.get(), m_size);
    m_data = std::move(grown);
    m_capacity = capacity;
}

ReadStats& thread_read_stats()
{
    thread_local ReadStats stats;
    return stats;
}

UniqueFd open_log_file(const fs::path& path)
{
    UniqueFd fd = open_fd(path.c_str(), O_RDONLY);
    if (fd)
        ++thread_read_stats().opens;
    return fd;
}

namespace {

// Reads into text from `offset` until `limit` bytes are held in total or the file
// ends. False on a read error.
bool read_into(int fd, PaddedText& text, uint64_t offset, std::size_t limit)
{
    while (text.size() < limit) {
        if (text.capacity() == text.size())
            text.reserve(std::min(limit, std::max<std::size_t>(text.capacity() * 2, 65536)));
        std::size_t want = std::min(limit, text.capacity()) - text.size();
        ssize_t n = pread_some(fd, text.data() + text.size(), want, offset + text.size());
        if (n < 0)
            return false;
        ++thread_read_stats().reads;
        thread_read_stats().bytes += static_cast<uint64_t>(n);
        if (n == 0)
            return true;
        text.set_size(text.size() + static_cast<std::size_t>(n));
    }
    return true;
}

std::optional<uint64_t> file_size(int fd)
{
    struct stat info { };
    if (::fstat(fd, &info) != 0)
        return std::nullopt;
    return static_cast<uint64_t>(info.st_size);
}

constexpr std::size_t unlimited = std::numeric_limits<std::size_t>::max() - simdjson::SIMDJSON_PADDING;
// Room beyond the expected size for bytes appended meanwhile and for the end-of-file read.
constexpr std::size_t read_slack = 4096;
// The least room a read of a growing log is given.
constexpr std::size_t min_line_read = 65536;

// Gathers the complete lines of the chunks read one after another from a file, and
// leaves out every line longer than the cap. Of a line that has no line feed yet it
// holds at most the cap and one chunk: beyond that its bytes are dropped as they
// come, up to its line feed.
class LineCollector {
public:
    // Reading starts one byte before the offset, inside a line to pass over: when
    // that byte is a line feed, the offset starts a line and nothing more is passed over.
    LineCollector(uint64_t offset, std::size_t max_line, std::size_t capacity)
        : m_text(PaddedText::with_capacity(std::max(capacity, min_line_read)))
        , m_max_line(max_line)
        , m_offset(offset)
        , m_end(offset)
        , m_next(offset > 0 ? offset - 1 : 0)
        , m_origin(m_next)
        , m_skipping(offset > 0)
    {
    }

    uint64_t next_read_offset() const { return m_next; }

    // Room for the next read, after the bytes held.
    std::span<char> room()
    {
        std::size_t size = m_text.size();
        if (m_text.capacity() - size < min_line_read) {
            // Doubling, but never past what the held lines, one line at the cap and a
            // read need.
            std::size_t bound = size + m_max_line + min_line_read;
            m_text.reserve(std::max(size + min_line_read, std::min(m_text.capacity() * 2, bound)));
        }
        return { m_text.data() + size, m_text.capacity() - size };
    }

    // Takes the n bytes just read into room() from next_read_offset().
    void commit(std::size_t n)
    {
        char* data = m_text.data();
        std::size_t size = m_text.size() + n;
        std::size_t from = m_text.size();
        m_next += n;
        for (;;) {
            const void* found = std::memchr(data + from, '\n', size - from);
            if (!found) {
                if (m_skipping || size - m_kept > m_max_line) {
                    // Inside a line over the cap: nothing of it is kept.
                    m_skipping = true;
                    size = m_kept;
                    m_origin = m_next - m_kept;
                }
                break;
            }
            std::size_t after = static_cast<std::size_t>(static_cast<const char*>(found) - data) + 1;
            m_end = m_origin + after;
            if (m_skipping || after - m_kept - 1 > m_max_line) {
                // The dropped line ends here; the bytes after it move up in its place.
                std::memmove(data + m_kept, data + after, size - after);
                size -= after - m_kept;
                m_origin += after - m_kept;
                m_skipping = false;
                from = m_kept;
                continue;
            }
            m_kept = after;
            from = after;
        }
        m_text.set_size(size);
    }

    LogLines finish() &&
    {
        m_text.set_size(m_kept);
        // Inside a line over the cap, the next read goes on from the end of this one.
        uint64_t end = std::max(m_skipping ? m_next : m_end, m_offset);
        return { std::move(m_text), end, m_next };
    }

private:
    PaddedText m_text; // the complete lines up to m_kept, then the start of the unfinished one
    std::size_t m_max_line;
    uint64_t m_offset; // where the read was asked to start
    uint64_t m_end; // just past the last line feed taken
    uint64_t m_next; // file offset of the next read
    uint64_t m_origin; // file offset of m_text's byte 0, valid for the bytes from m_kept on
    std::size_t m_kept = 0;
    bool m_skipping; // inside a line that is dropped up to its line feed
};

} // namespace

std::optional<PaddedText> read_whole_file(const fs::path& path)
{
    UniqueFd fd = open_log_file(path);
    if (!fd)
        return std::nullopt;
    auto size = file_size(fd.get());
    if (!size)
        return std::nullopt;
    PaddedText text = PaddedText::with_capacity(static_cast<std::size_t>(*size) + read_slack);
    if (!read_into(fd.get(), text, 0, unlimited))
        return std::nullopt;
    return text;
}

std::optional<PaddedText> read_file_head(const fs::path& path, std::size_t limit)
{
    UniqueFd fd = open_log_file(path);
    if (!fd)
        return std::nullopt;
    auto size = file_size(fd.get());
    // Room for what the size promises and a little more, so that the read that finds
    // the end of the file needs no reallocation.
    PaddedText text = PaddedText::with_capacity(std::min<uint64_t>(limit, size.value_or(limit) + read_slack));
    if (!read_into(fd.get(), text, 0, limit))
        return std::nullopt;
    return text;
}

std::optional<PaddedText> read_file_head_through_line_end(
    const fs::path& path, std::size_t min_bytes, std::size_t max_bytes)
{
    UniqueFd fd = open_log_file(path);
    if (!fd)
        return std::nullopt;
    PaddedText text = PaddedText::with_capacity(min_bytes);
    if (!read_into(fd.get(), text, 0, min_bytes))
        return std::nullopt;
    std::size_t searched = 0;
    while (text.size() < max_bytes && text.view().find('\n', searched) == std::string_view::npos) {
        std::size_t before = text.size();
        searched = before;
        if (!read_into(fd.get(), text, 0, std::min(max_bytes, before * 2)))
            return std::nullopt;
        if (text.size() == before)
            break; // end of file
    }
    return text;
}

std::optional<PaddedText> read_file_tail(const fs::path& path, std::size_t window)
{
    UniqueFd fd = open_log_file(path);
    if (!fd)
        return std::nullopt;
    auto size = file_size(fd.get());
    if (!size)
        return std::nullopt;
    uint64_t start = *size > window ? *size - window : 0;
    PaddedText text = PaddedText::with_capacity(static_cast<std::size_t>(*size - start));
    if (!read_into(fd.get(), text, start, static_cast<std::size_t>(*size - start)))
        return std::nullopt;
    return text;
}

std::optional<LogLines> read_lines_from(const fs::path& path, uint64_t offset, std::size_t max_line)
{
    UniqueFd fd = open_log_file(path);
    if (!fd)
        return std::nullopt;
    auto size = file_size(fd.get());
    if (!size)
        return std::nullopt;
    std::size_t expected = *size > offset ? static_cast<std::size_t>(*size - offset) : 0;
    LineCollector lines(offset, max_line, std::min(expected, max_line) + read_slack);
    for (;;) {
        std::span<char> room = lines.room();
        ssize_t n = pread_some(fd.get(), room.data(), room.size(), lines.next_read_offset());
        if (n < 0)
            return std::nullopt;
        ++thread_read_stats().reads;
        thread_read_stats().bytes += static_cast<uint64_t>(n);
        if (n == 0)
            break;
        lines.commit(static_cast<std::size_t>(n));
    }
    return std::move(lines).finish();
}

JsonLineParser::JsonLineParser(std::size_t capacity)
{
    reserve(capacity);
}

JsonLineParser::JsonLineParser(std::size_t capacity, std::size_t parsed_capacity)
{
    // A failed allocation is left to the first parse, as in reserve().
    if (m_parser.allocate(capacity, max_json_depth) == simdjson::SUCCESS && parsed_capacity > 0) {
        [[maybe_unused]] bool made = m_document.allocate(parsed_capacity) == simdjson::SUCCESS;
    }
}

void JsonLineParser::reserve(std::size_t bytes)
{
    // Later parses that need more room keep the depth set here. A failed allocation
    // is left to the first parse, which then allocates with simdjson's own, larger
    // limit.
    if (m_parser.capacity() < bytes && m_parser.allocate(bytes, max_json_depth) != simdjson::SUCCESS)
        return;
    if (m_document.capacity() < bytes && m_document.allocate(bytes) != simdjson::SUCCESS)
        return;
}

std::optional<simdjson::dom::element> JsonLineParser::parse(std::string_view line, LineStorage storage)
{
    thread_read_stats().parsed(line);
    if (m_document.capacity() < line.size()) {
        // By doubling; should that fail, the parse takes what it needs.
        constexpr std::size_t least = 4096;
        [[maybe_unused]] bool grown
            = m_document.allocate(std::max({ line.size(), 2 * m_document.capacity(), least })) == simdjson::SUCCESS;
    }
    simdjson::dom::element element;
    if (m_parser.parse_into_document(m_document, line.data(), line.size(), storage == LineStorage::Unpadded)
            .get(element))
        return std::nullopt;
    return element;
}

std::optional<simdjson::dom::object> JsonLineParser::parse_object(std::string_view line, LineStorage storage)
{
    auto element = parse(line, storage);
    simdjson::dom::object object;
    if (!element || element->get(object))
        return std::nullopt;
    return object;
}

std::optional<simdjson::dom::element> json_member(simdjson::dom::object object, std::string_view key)
{
    simdjson::dom::element element;
    if (object.at_key(key).get(element))
        return std::nullopt;
    return element;
}

std::optional<simdjson::dom::object> json_object(std::optional<simdjson::dom::element> element)
{
    simdjson::dom::object object;
    if (!element || element->get(object))
        return std::nullopt;
    return object;
}

std::optional<std::string_view> json_string(std::optional<simdjson::dom::element> element)
{
    std::string_view text;
    if (!element || element->get(text))
        return std::nullopt;
    return text;
}

std::optional<int64_t> json_int(std::optional<simdjson::dom::element> element)
{
    int64_t value;
    if (!element || element->type() != simdjson::dom::element_type::INT64 || element->get(value))
        return std::nullopt;
    return value;
}

std::optional<double> json_number(std::optional<simdjson::dom::element> element)
{
    double value;
    if (!element || !element->is_number() || element->get(value))
        return std::nullopt;
    return value;
}

std::optional<UtcTime> json_time(std::optional<simdjson::dom::element> element)
{
    auto text = json_string(element);
    if (!text)
        return std::nullopt;
    return parse_rfc3339(*text);
}

std::optional<simdjson::dom::object> json_object_member(simdjson::dom::object object, std::string_view key)
{
    return json_object(json_member(object, key));
}

std::optional<std::string_view> json_string_member(simdjson::dom::object object, std::string_view key)
{
    return json_string(json_member(object, key));
}

std::optional<int64_t> json_int_member(simdjson::dom::object object, std::string_view key)
{
    return json_int(json_member(object, key));
}

int64_t json_int_or_zero(simdjson::dom::object object, std::string_view key)
{
    return json_int_member(object, key).value_or(0);
}

std::optional<double> json_number_member(simdjson::dom::object object, std::string_view key)
{
    return json_number(json_member(object, key));
}

std::optional<UtcTime> json_time_member(simdjson::dom::object object, std::string_view key)
{
    return json_time(json_member(object, key));
}

} // namespace havrel
