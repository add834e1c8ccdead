// Strict JSON reading (duplicate-key markers, serde-like type errors) and writing.
#include "common/json.h"

#include <charconv>
#include <cmath>
#include <exception>
#include <limits>
#include <utility>
#include <vector>

namespace havrel {

namespace {

// nlohmann's messages open with "[json.exception.parse_error.101] ".
std::string strip_exception_id(std::string message)
{
    // Only a message in nlohmann's bracketed form is changed; other text, or one without the
    // closing "] ", comes back as it was.
    if (message.starts_with("[json.exception.")) {
        auto end = message.find("] ");
        if (end != std::string::npos)
            message.erase(0, end + 2);
    }
    return message;
}

// The most input bytes shown between the quotes before the text is cut.
constexpr std::size_t max_quoted_bytes = 100;

// A string as serde shows it in errors: quoted, escaped, and cut short so a
// large value does not make a large message.
std::string quoted(const std::string& text)
{
    std::size_t length = text.size();
    bool cut = false;
    if (length > max_quoted_bytes) {
        length = max_quoted_bytes;
        // Steps back over UTF-8 continuation bytes so the cut falls at the start of a character:
        // if byte 100 is the second byte of a two-byte character, length becomes 99 and that
        // character is dropped whole.
        while (length > 0 && (static_cast<unsigned char>(text[length]) & 0xC0) == 0x80)
            --length;
        cut = true;
    }
    std::string out = "\"";
    for (std::size_t i = 0; i < length; ++i) {
        char c = text[i];
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (static_cast<unsigned char>(c) < 0x20) {
                static constexpr char hex[] = "0123456789abcdef";
                out += "\\u{";
                if (c >= 0x10)
                    out += hex[c >> 4];
                out += hex[c & 0xF];
                out += '}';
            } else {
                out += c;
            }
        }
    }
    // A cut string gets its ellipsis after the closing quote.
    out += cut ? "\"..." : "\"";
    return out;
}

// Shortest text that reads back as the same double, with ".0" when it would
// otherwise look like an integer.
std::string float_text(double value)
{
    char buffer[64];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
    // A whole number such as 3.0 prints as "3" and becomes "3.0"; 1e+20 keeps its exponent and NaN
    // or infinity get nothing added.
    std::string text(buffer, ec == std::errc() ? end : buffer);
    if (std::isfinite(value) && text.find_first_of(".e") == std::string::npos)
        text += ".0";
    return text;
}

// What a value is, in serde's words.
std::string describe(const Json& value)
{
    switch (value.type()) {
    case Json::value_t::null:
        return "null";
    case Json::value_t::boolean:
        return value.get<bool>() ? "boolean `true`" : "boolean `false`";
    case Json::value_t::number_integer:
        return "integer `" + std::to_string(value.get<int64_t>()) + "`";
    case Json::value_t::number_unsigned:
        return "integer `" + std::to_string(value.get<uint64_t>()) + "`";
    case Json::value_t::number_float:
        return "floating point `" + float_text(value.get<double>()) + "`";
    case Json::value_t::string:
        return "string " + quoted(value.get_ref<const std::string&>());
    case Json::value_t::array:
        return "sequence";
    case Json::value_t::object:
        return "map";
    case Json::value_t::binary:
        return "byte array";
    // Discarded marks a repeated key (set in JsonDomBuilder::key), so it falls through to
    // "duplicate field".
    case Json::value_t::discarded:
        break;
    }
    return "duplicate field";
}

Error duplicate_field()
{
    return make_error("duplicate field");
}

template<typename Int> Result<Int> integer_as(const Json& value, const char* expected)
{
    // From parsed text a non-negative integer arrives as unsigned and a negative one as signed, so
    // 300 read as u8 is refused by the maximum check, and -1 read as u64 by the sign check.
    if (value.is_number_unsigned()) {
        auto n = value.get<uint64_t>();
        if (n > static_cast<uint64_t>(std::numeric_limits<Int>::max()))
            return json_invalid_value(value, expected);
        return static_cast<Int>(n);
    }
    if (value.is_number_integer()) {
        auto n = value.get<int64_t>();
        if (n < 0 && !std::numeric_limits<Int>::is_signed)
            return json_invalid_value(value, expected);
        return static_cast<Int>(n);
    }
    // Floats, strings and the rest are type errors; 1.0 is not taken as an integer.
    return json_invalid_type(value, expected);
}

} // namespace

JsonDomBuilder::JsonDomBuilder(Json& root)
    : m_root(root)
{
}

bool JsonDomBuilder::key(std::string& key)
{
    // Keys inside a skipped subtree are not recorded.
    if (m_skip_depth > 0)
        return true;
    auto& members = m_stack.back()->get_ref<Json::object_t&>();
    // try_emplace keeps the first value when a key repeats; it is then replaced by a discarded
    // marker and the second value is skipped, so for {"a":1,"a":2} every later read of a reports a
    // duplicate. A third "a" finds the marker and is skipped too.
    auto [it, inserted] = members.try_emplace(std::move(key));
    if (!inserted) {
        it->second = Json(Json::value_t::discarded);
        m_skip_next = true;
        return true;
    }
    // The value for this key comes next, so m_member names its slot only until place() fills it.
    m_member = &it->second;
    return true;
}

bool JsonDomBuilder::parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex)
{
    // Returning false stops the parse, and parse_json reports this message.
    m_error = ex.what();
    return false;
}

bool JsonDomBuilder::put(Json&& value)
{
    if (skip_value())
        return true;
    place(std::move(value));
    return true;
}

bool JsonDomBuilder::open(Json::value_t type)
{
    // Built and skipped levels both count, so a deep value under a repeated key is limited as
    // well.
    if (m_stack.size() + m_skip_depth >= max_json_depth) {
        m_error = "nesting deeper than " + std::to_string(max_json_depth) + " levels";
        return false;
    }
    if (m_skip_depth > 0) {
        ++m_skip_depth;
        return true;
    }
    // A container given to a repeated key starts a skipped subtree one level deep, which close()
    // counts back down.
    if (m_skip_next) {
        m_skip_next = false;
        m_skip_depth = 1;
        return true;
    }
    // The container is placed in its parent first, then pushed, so the values that follow land
    // inside it.
    m_stack.push_back(place(Json(type)));
    return true;
}

bool JsonDomBuilder::close()
{
    if (m_skip_depth > 0) {
        --m_skip_depth;
        return true;
    }
    // Skipped containers were never pushed, so this pop matches the open() that pushed.
    m_stack.pop_back();
    return true;
}

bool JsonDomBuilder::skip_value()
{
    if (m_skip_depth > 0)
        return true;
    // A scalar after a repeated key is dropped and clears the flag, so only that one value is
    // skipped.
    if (m_skip_next) {
        m_skip_next = false;
        return true;
    }
    return false;
}

// Array elements never move while a pointer to them is on the stack: an
// array only grows while it is the innermost open container.
Json* JsonDomBuilder::place(Json&& value)
{
    if (m_stack.empty()) {
        // The first value becomes the root; a scalar at top level also lands here.
        m_root = std::move(value);
        return &m_root;
    }
    Json* parent = m_stack.back();
    if (parent->is_array()) {
        auto& elements = parent->get_ref<Json::array_t&>();
        elements.push_back(std::move(value));
        return &elements.back();
    }
    *m_member = std::move(value);
    return m_member;
}

Result<Json> parse_json(std::string_view text)
{
    // nlohmann skips a leading byte order mark; JSON white space does not include it.
    if (text.starts_with("\xEF\xBB\xBF"))
        return make_error("byte order mark before the JSON value");
    // nlohmann's lexer takes a NUL byte for the end of input, which would let
    // "{}\0anything" through. Valid JSON text never holds a raw NUL.
    if (auto nul = text.find('\0'); nul != std::string_view::npos)
        return make_error("NUL byte at offset " + std::to_string(nul));
    Json root;
    JsonDomBuilder builder(root);
    try {
        // strict = true makes any text after the value an error, and comments are refused; the
        // builder's message is used when it set one.
        if (!Json::sax_parse(text.begin(), text.end(), &builder, Json::input_format_t::json, true, false))
            return make_error(
                builder.error().empty() ? std::string("invalid JSON") : strip_exception_id(builder.error()));
    } catch (const std::exception& ex) {
        // An exception thrown during the parse becomes an error instead of leaving this function.
        return make_error(strip_exception_id(ex.what()));
    }
    return root;
}

Error json_invalid_type(const Json& value, std::string_view expected)
{
    // A discarded value means its key appeared twice, which is reported instead of a type
    // mismatch.
    if (value.is_discarded())
        return duplicate_field();
    return make_error("invalid type: " + describe(value) + ", expected " + std::string(expected));
}

Error json_invalid_value(const Json& value, std::string_view expected)
{
    if (value.is_discarded())
        return duplicate_field();
    return make_error("invalid value: " + describe(value) + ", expected " + std::string(expected));
}

template<typename T> Result<T> json_as(const Json& value)
{
    // The branch is chosen at compile time; a type with no branch fails the static_assert.
    if constexpr (std::is_same_v<T, std::string>) {
        if (!value.is_string())
            return json_invalid_type(value, "a string");
        return value.get_ref<const std::string&>();
    } else if constexpr (std::is_same_v<T, bool>) {
        if (!value.is_boolean())
            return json_invalid_type(value, "a boolean");
        return value.get<bool>();
    } else if constexpr (std::is_same_v<T, int64_t>) {
        return integer_as<int64_t>(value, "i64");
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        return integer_as<uint64_t>(value, "u64");
    } else if constexpr (std::is_same_v<T, uint8_t>) {
        return integer_as<uint8_t>(value, "u8");
    } else if constexpr (std::is_same_v<T, double>) {
        // Integers are accepted and converted; only non-numbers fail.
        if (!value.is_number())
            return json_invalid_type(value, "f64");
        return value.get<double>();
    } else if constexpr (std::is_same_v<T, float>) {
        if (!value.is_number())
            return json_invalid_type(value, "f32");
        double d = value.get<double>();
        // Below this bound a double rounds to at most the largest float; converting
        // one at or beyond it is undefined behaviour (or infinity).
        constexpr double float_overflow = 0x1.ffffffp127;
        // The negated test refuses NaN too, since every comparison with NaN is false.
        if (!(std::fabs(d) < float_overflow))
            return json_invalid_value(value, "f32");
        return static_cast<float>(d);
    } else if constexpr (std::is_same_v<T, UtcTime>) {
        if (!value.is_string())
            return json_invalid_type(value, "an RFC 3339 date-time");
        // A string that parse_rfc3339 cannot read is a value error, a non-string a type error.
        auto t = parse_rfc3339(value.get_ref<const std::string&>());
        if (!t)
            return json_invalid_value(value, "an RFC 3339 date-time");
        return *t;
    } else if constexpr (std::is_same_v<T, JsonObject>) {
        return JsonObject::from(value);
    } else {
        static_assert(std::is_same_v<T, JsonArray>, "json_as: unsupported type");
        return JsonArray::from(value);
    }
}

Result<JsonObject> JsonObject::from(const Json& value)
{
    if (!value.is_object())
        return json_invalid_type(value, "a map");
    // The view keeps a pointer to value (find reads it through m_object), so value must outlive
    // it.
    return JsonObject(value);
}

Result<JsonArray> JsonArray::from(const Json& value)
{
    if (!value.is_array())
        return json_invalid_type(value, "a sequence");
    return JsonArray(value);
}

Result<const Json*> JsonObject::find(std::string_view key) const
{
    auto it = m_object->find(key);
    // A missing key is success with a null pointer, so callers can tell an absent key from a
    // repeated one.
    if (it == m_object->end())
        return static_cast<const Json*>(nullptr);
    if (it->is_discarded())
        return make_error("duplicate field `" + std::string(key) + "`");
    return &*it;
}

static std::string field_prefix(std::string_view key)
{
    return "field `" + std::string(key) + "`: ";
}

template<typename T> Result<T> JsonObject::required(std::string_view key) const
{
    const Json* member = TRY(find(key));
    if (!member)
        return make_error("missing field `" + std::string(key) + "`");
    // A conversion error is given field_prefix(key) as context, so it names the field.
    return with_context(json_as<T>(*member), field_prefix(key));
}

template<typename T> Result<std::optional<T>> JsonObject::optional(std::string_view key) const
{
    const Json* member = TRY(find(key));
    // Null counts as absent here; in value_or a null member goes through json_as and is a type
    // error.
    if (!member || member->is_null())
        return std::optional<T>();
    T value = TRY(with_context(json_as<T>(*member), field_prefix(key)));
    return std::optional<T>(std::move(value));
}

template<typename T> Result<T> JsonObject::value_or(std::string_view key, T fallback) const
{
    const Json* member = TRY(find(key));
    if (!member)
        return fallback;
    return with_context(json_as<T>(*member), field_prefix(key));
}

#define HAVREL_JSON_INSTANTIATE_SCALAR(T)                                                                              \
    template Result<T> json_as<T>(const Json&);                                                                        \
    template Result<T> JsonObject::required<T>(std::string_view) const;                                                \
    template Result<std::optional<T>> JsonObject::optional<T>(std::string_view) const;                                 \
    template Result<T> JsonObject::value_or<T>(std::string_view, T) const;
// Instantiates the templates for each type HAVREL_JSON_READ_TYPES lists, so their definitions can
// stay in this file.
HAVREL_JSON_READ_TYPES(HAVREL_JSON_INSTANTIATE_SCALAR)

#define HAVREL_JSON_INSTANTIATE_VIEW(T)                                                                                \
    template Result<T> json_as<T>(const Json&);                                                                        \
    template Result<T> JsonObject::required<T>(std::string_view) const;                                                \
    template Result<std::optional<T>> JsonObject::optional<T>(std::string_view) const;
HAVREL_JSON_INSTANTIATE_VIEW(JsonObject)
HAVREL_JSON_INSTANTIATE_VIEW(JsonArray)

namespace {

// nlohmann's own float output (Grisu2) is not always the shortest text: about one
// double in a thousand gets 17 digits ("1.0004440000000001"). So the writers
// are our own, with std::to_chars (shortest round trip) for the digits and
// nlohmann's layout: plain from 1e-5 to below 1e15, else "1.5e+20" / "1e-07";
// ".0" on whole numbers; strings and other scalars as nlohmann writes them.
void append_double(std::string& out, double value)
{
    // NaN and infinities have no JSON form and are written as null.
    if (!std::isfinite(value)) {
        out += "null";
        return;
    }
    // Zero keeps its sign.
    if (value == 0) {
        out += std::signbit(value) ? "-0.0" : "0.0";
        return;
    }
    char buffer[64];
    // Scientific form gives one digit before the point, so the digits and the exponent can be
    // taken apart.
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    if (ec != std::errc()) {
        out += "null";
        return;
    }
    std::string_view text(buffer, static_cast<std::size_t>(end - buffer));
    if (text.front() == '-') {
        out += '-';
        text.remove_prefix(1);
    }
    auto e = text.find('e');
    std::string digits;
    for (char c : text.substr(0, e)) {
        if (c != '.')
            digits += c;
    }
    int exponent = 0;
    // A '+' after 'e' is stepped over, since from_chars does not accept one.
    std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);

    constexpr int min_exp = -4;
    constexpr int max_exp = std::numeric_limits<double>::digits10;
    const int k = static_cast<int>(digits.size());
    const int n = exponent + 1; // the decimal point sits after n digits
    // For 1.5e2, digits "15" and n = 3 give "150.0"; 1.25e0 (n = 1) takes the next branch, "1.25";
    // 1.5e-3 (n = -2) gives "0.0015"; 1.5e20 (n = 21, above 15) gives "1.5e+20".
    if (k <= n && n <= max_exp) {
        out += digits;
        out.append(static_cast<std::size_t>(n - k), '0');
        out += ".0";
    } else if (0 < n && n <= max_exp) {
        out.append(digits, 0, static_cast<std::size_t>(n));
        out += '.';
        out.append(digits, static_cast<std::size_t>(n));
    } else if (min_exp < n && n <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-n), '0');
        out += digits;
    } else {
        out += digits[0];
        if (k > 1) {
            out += '.';
            out.append(digits, 1);
        }
        int shown = n - 1;
        out += shown < 0 ? "e-" : "e+";
        shown = shown < 0 ? -shown : shown;
        // The exponent always has at least two digits.
        if (shown < 10)
            out += '0';
        out += std::to_string(shown);
    }
}

template<typename J> void append_string(std::string& out, const std::string& text)
{
    // Strings go through nlohmann so their escaping matches its output; invalid UTF-8 is replaced
    // instead of throwing.
    out += J(text).dump(-1, ' ', false, J::error_handler_t::replace);
}

void append_newline(std::string& out, int indent, int depth)
{
    out += '\n';
    // indent * depth spaces: indent 2 at depth 3 gives six.
    out.append(static_cast<std::size_t>(indent * depth), ' ');
}

// A scalar, or an empty container.
template<typename J> void append_leaf(std::string& out, const J& value)
{
    // Empty containers are written here, since append_json only opens non-empty ones.
    if (value.is_object())
        out += "{}";
    else if (value.is_array())
        out += "[]";
    else if (value.is_number_float())
        append_double(out, value.template get<double>());
    else
        out += value.dump(-1, ' ', false, J::error_handler_t::replace);
}

// indent < 0: compact. Depth first over an explicit stack of open containers.
template<typename J> void append_json(std::string& out, const J& root, int indent)
{
    // One open container: the iterator to its next child, its end, whether it is an object (keys,
    // braces) and whether a comma is still due.
    struct Open {
        typename J::const_iterator next;
        typename J::const_iterator end;
        bool object;
        bool first = true;
    };
    std::vector<Open> open;
    const J* value = &root;
    while (value) {
        if (value->is_structured() && !value->empty()) {
            out += value->is_object() ? '{' : '[';
            open.push_back({ value->cbegin(), value->cend(), value->is_object() });
        } else {
            append_leaf(out, *value);
        }
        // The next value to write, after closing the containers that are done.
        value = nullptr;
        // After each value, finished containers close innermost first until a next child is found
        // or none stays open.
        while (!value && !open.empty()) {
            Open& top = open.back();
            const int depth = static_cast<int>(open.size());
            if (top.next == top.end) {
                const char close = top.object ? '}' : ']';
                open.pop_back();
                // The closing bracket goes on its own line at the parent's indentation.
                if (indent >= 0)
                    append_newline(out, indent, depth - 1);
                out += close;
                continue;
            }
            // Commas go between children, never before the first.
            if (!top.first)
                out += ',';
            top.first = false;
            if (indent >= 0)
                append_newline(out, indent, depth);
            if (top.object) {
                append_string<J>(out, top.next.key());
                out += indent >= 0 ? ": " : ":";
            }
            value = &*top.next;
            // The iterator moves on before the child is written, so on returning to this container
            // the loop finds the next child.
            ++top.next;
        }
    }
}

template<typename J> std::string dump(const J& value, int indent)
{
    std::string out;
    append_json(out, value, indent);
    return out;
}

} // namespace

std::string to_compact(const Json& value)
{
    return dump(value, -1);
}
std::string to_compact(const OrderedJson& value)
{
    return dump(value, -1);
}
std::string to_pretty(const Json& value)
{
    // Two spaces per level, each child on its own line.
    return dump(value, 2);
}
std::string to_pretty(const OrderedJson& value)
{
    return dump(value, 2);
}

OrderedJson json_f32(float value)
{
    // A non-finite float becomes JSON null.
    if (!std::isfinite(value))
        return nullptr;
    // The float's shortest digits, read as a double, give the double whose own
    // shortest text has those digits, so the writers show the float's digits.
    // Scientific form: the plain form writes every digit of a large whole number.
    char buffer[32];
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
    double wide = value;
    // 0.1f widens to 0.100000001490116..., but its shortest digits 1e-01 read back as the double
    // 0.1, which the writers show as 0.1. If conversion fails the plain widened value is kept.
    if (ec == std::errc())
        std::from_chars(buffer, end, wide);
    return wide;
}

} // namespace havrel
