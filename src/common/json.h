// Strict JSON reading over nlohmann's SAX interface, and the three written forms.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/result.h"
#include "common/time.h"

namespace havrel {

// The deepest nesting of arrays and objects that any reader of outside JSON accepts
// (settings and hooks documents, hook payloads, sessions.json, HTTP bodies, logs).
// Deeper text is refused like any other invalid text, so no later walk over a
// document (a copy, a comparison, a check) can go deeper than this.
inline constexpr std::size_t max_json_depth = 512;

// Objects keep their keys byte-sorted (std::map), the order of compact answers.
using Json = nlohmann::json;
// Objects keep their keys in insertion order, the order of the stored files.
using OrderedJson = nlohmann::ordered_json;

// Parses one JSON value. White space around it is allowed; anything else after it
// (a byte order mark before it too), invalid UTF-8, lone surrogates and nesting
// deeper than max_json_depth are errors.
// A key given twice in one object is kept once, holding a discarded value (whatever
// the repeated values were, containers included): JsonObject refuses it when that
// key is read, while a repeated key that nobody reads is ignored. Never dump a
// parsed document that may hold such a marker.
Result<Json> parse_json(std::string_view text);

// Builds a document from nlohmann SAX events with parse_json's rules: a key repeated
// within one object gets a discarded value and every event of the repeated value (a
// whole container included) is skipped, so the marker stays whatever follows;
// nesting deeper than max_json_depth is refused. A reader that keeps only part of a
// document hands it the events of that part.
class JsonDomBuilder {
public:
    explicit JsonDomBuilder(Json& root);

    bool null() { return put(Json(nullptr)); }
    bool boolean(bool value) { return put(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return put(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return put(Json(value)); }
    bool number_float(Json::number_float_t value, const std::string&) { return put(Json(value)); }
    bool string(std::string& value) { return put(Json(std::move(value))); }
    // JSON text has no binary values.
    bool binary(Json::binary_t&) { return false; }

    bool start_object(std::size_t) { return open(Json::value_t::object); }
    bool end_object() { return close(); }
    bool start_array(std::size_t) { return open(Json::value_t::array); }
    bool end_array() { return close(); }
    bool key(std::string& key);

    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex);
    const std::string& error() const { return m_error; }

private:
    bool put(Json&& value);
    bool open(Json::value_t type);
    bool close();
    // True when the value being read belongs to a repeated key.
    bool skip_value();
    Json* place(Json&& value);

    Json& m_root;
    std::vector<Json*> m_stack;
    Json* m_member = nullptr;
    bool m_skip_next = false;
    std::size_t m_skip_depth = 0;
    std::string m_error;
};

// Type checks with serde-like messages ("invalid type: string \"x\", expected a boolean").
// Supported T (instantiated in json.cpp): std::string, bool, int64_t, uint64_t,
// uint8_t, double, float, UtcTime, JsonObject and JsonArray.
// - Integers accept JSON integers in range only ("1.0" and "1e3" are refused).
// - double accepts any JSON number; float too, but refuses a finite number beyond
//   the 32-bit range rather than turning it into an infinity.
// - UtcTime accepts a string in RFC 3339 form (parse_rfc3339).
// - JsonObject and JsonArray view the value in place: it must outlive them.
// A discarded value (a repeated key) is refused as "duplicate field".
template<typename T> Result<T> json_as(const Json& value);

// Errors in the same words for checks that json_as does not make, e.g. a variant
// word: json_invalid_value(v, "one of `none`, `error`") gives
// "invalid value: string \"x\", expected one of `none`, `error`".
Error json_invalid_type(const Json& value, std::string_view expected);
Error json_invalid_value(const Json& value, std::string_view expected);

// Typed access to one JSON object's members. A view: the Json must outlive it.
// Errors about a member are prefixed "field `key`: ", except "missing field `key`"
// and "duplicate field `key`".
class JsonObject {
public:
    // Error when the value is not an object.
    static Result<JsonObject> from(const Json& value);

    // The member under key: nullptr when absent; an error when the key was given twice.
    Result<const Json*> find(std::string_view key) const;

    // Absent: "missing field `key`". null counts as a wrong type.
    template<typename T> Result<T> required(std::string_view key) const;

    // Absent or null: none.
    template<typename T> Result<std::optional<T>> optional(std::string_view key) const;

    // Absent: fallback. null counts as a wrong type.
    template<typename T> Result<T> value_or(std::string_view key, T fallback) const;

    const Json& json() const { return *m_object; }

private:
    explicit JsonObject(const Json& object)
        : m_object(&object)
    {
    }
    const Json* m_object;
};

// The elements of one JSON array, in order. A view: the Json must outlive it.
class JsonArray {
public:
    // Error when the value is not an array.
    static Result<JsonArray> from(const Json& value);

    std::size_t size() const { return m_array->size(); }
    bool empty() const { return m_array->empty(); }
    const Json& operator[](std::size_t i) const { return (*m_array)[i]; }
    Json::const_iterator begin() const { return m_array->cbegin(); }
    Json::const_iterator end() const { return m_array->cend(); }

    const Json& json() const { return *m_array; }

private:
    explicit JsonArray(const Json& array)
        : m_array(&array)
    {
    }
    const Json* m_array;
};

// The writers lay documents out as nlohmann's dump does, but write every float
// number in its shortest round-trip form (nlohmann's own float output sometimes
// has 17 digits where fewer read back the same); strings with invalid UTF-8 get
// U+FFFD instead of an exception. They keep their own stack of open containers,
// so a deep document costs heap, never the thread's stack.

// Compact, no white space. A Json object's keys come out in ascending byte order.
std::string to_compact(const Json& value);
std::string to_compact(const OrderedJson& value);

// Two-space indentation, ": " after keys, "[]" and "{}" for empty containers, no
// trailing line feed.
std::string to_pretty(const Json& value);
std::string to_pretty(const OrderedJson& value);

// A number that to_compact and to_pretty write as the shortest decimal that reads
// back as the same 32-bit float, with ".0" for whole numbers ("0.1", "1440.0");
// null when the value is not finite.
OrderedJson json_f32(float value);

// The types json_as and JsonObject read; json.cpp instantiates them.
#define HAVREL_JSON_READ_TYPES(X)                                                                                      \
    X(std::string)                                                                                                     \
    X(bool)                                                                                                            \
    X(int64_t)                                                                                                         \
    X(uint64_t)                                                                                                        \
    X(uint8_t)                                                                                                         \
    X(double)                                                                                                          \
    X(float)                                                                                                           \
    X(UtcTime)

#define HAVREL_JSON_EXTERN_SCALAR(T)                                                                                   \
    extern template Result<T> json_as<T>(const Json&);                                                                 \
    extern template Result<T> JsonObject::required<T>(std::string_view) const;                                         \
    extern template Result<std::optional<T>> JsonObject::optional<T>(std::string_view) const;                          \
    extern template Result<T> JsonObject::value_or<T>(std::string_view, T) const;
HAVREL_JSON_READ_TYPES(HAVREL_JSON_EXTERN_SCALAR)
#undef HAVREL_JSON_EXTERN_SCALAR

#define HAVREL_JSON_EXTERN_VIEW(T)                                                                                     \
    extern template Result<T> json_as<T>(const Json&);                                                                 \
    extern template Result<T> JsonObject::required<T>(std::string_view) const;                                         \
    extern template Result<std::optional<T>> JsonObject::optional<T>(std::string_view) const;
HAVREL_JSON_EXTERN_VIEW(JsonObject)
HAVREL_JSON_EXTERN_VIEW(JsonArray)
#undef HAVREL_JSON_EXTERN_VIEW

} // namespace havrel
