// Streaming JSON reading: the text taken in pieces as it arrives, its values handed on as events, no
// value held that the receiver does not take.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/result.h"

namespace havrel {

// Takes the values of a JsonStreamReader, in nlohmann's SAX names. A call that returns false
// ends the read as invalid text.
class JsonStreamHandler {
public:
    virtual ~JsonStreamHandler() = default;

    virtual bool null() = 0;
    virtual bool boolean(bool value) = 0;
    virtual bool number_integer(int64_t value) = 0;
    virtual bool number_unsigned(uint64_t value) = 0;
    // text: the number as written, or for a long one a shorter text of the same value.
    virtual bool number_float(double value, const std::string& text) = 0;
    virtual bool string(std::string& value) = 0;
    virtual bool key(std::string& name) = 0;
    virtual bool start_object() = 0;
    virtual bool end_object() = 0;
    virtual bool start_array() = 0;
    virtual bool end_array() = 0;

    // The longest key or string value, in bytes once its escapes are read, that the handler
    // takes at this point of the text. A longer one is checked and dropped as it comes and
    // handed over empty; 0 keeps none.
    virtual std::size_t text_limit(bool key) const = 0;
};

// Reads one JSON text under the rules of parse_json: the grammar, valid UTF-8 and escapes, no
// lone surrogate, no number beyond a double's range, nesting at most max_json_depth, nothing
// but white space after the value (so no byte order mark and no NUL byte either). The value
// goes to the handler as it is read; a string or number that the handler does not take is
// checked and dropped byte by byte, so the text costs what the handler keeps, never its
// longest token. Numbers come as nlohmann reads them: an integer that fits 64 bits (signed
// when negative), else a double.
class JsonStreamReader {
public:
    // `max_text` bounds the bytes that will come, and with them the room a kept text takes.
    JsonStreamReader(JsonStreamHandler& handler, std::size_t max_text);
    ~JsonStreamReader();
    JsonStreamReader(const JsonStreamReader&) = delete;
    JsonStreamReader& operator=(const JsonStreamReader&) = delete;

    // The next bytes of the text, in pieces of any size; false once it cannot be valid any more.
    bool feed(std::string_view bytes);
    // The end of the text: true when it held exactly one valid value.
    bool finish();

private:
    class Scanner;
    std::unique_ptr<Scanner> m_scanner;
};

// One whole text.
Result<void> read_json_text(std::string_view text, JsonStreamHandler& handler);

// The bytes read from fd as they arrive, of which at most max_bytes: more is an error, and the
// rest is left unread.
Result<void> read_json_from(int fd, JsonStreamHandler& handler, std::size_t max_bytes);

} // namespace havrel
