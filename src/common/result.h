// Result values for fallible operations: a value or a message, never an exception.
#pragma once

#include <optional>
#include <string>
#include <utility>

namespace havrel {

struct Error {
    std::string message;
};

inline Error make_error(std::string message)
{
    return Error { std::move(message) };
}

template<typename T> class [[nodiscard]] Result {
public:
    Result(T value)
        : m_value(std::move(value))
    {
    }
    Result(Error error)
        : m_error(std::move(error.message))
    {
    }

    bool ok() const { return m_value.has_value(); }
    explicit operator bool() const { return ok(); }

    // Precondition for the accessors: ok().
    T& value() & { return *m_value; }
    const T& value() const& { return *m_value; }
    T release_value() { return std::move(*m_value); }

    // Empty when ok().
    const std::string& error() const { return m_error; }

private:
    std::optional<T> m_value;
    std::string m_error;
};

template<> class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(Error error)
        : m_failed(true)
        , m_error(std::move(error.message))
    {
    }

    bool ok() const { return !m_failed; }
    explicit operator bool() const { return ok(); }
    void release_value() { }
    const std::string& error() const { return m_error; }

private:
    bool m_failed = false;
    std::string m_error;
};

// Prefixes a failed result's message, e.g. with_context(r, "write: ").
template<typename T> Result<T> with_context(Result<T> result, std::string_view prefix)
{
    if (result.ok())
        return result;
    return Error { std::string(prefix) + result.error() };
}

} // namespace havrel

// Evaluates a Result expression; on failure returns its error from the calling
// function, otherwise yields the value. Uses a GNU statement expression.
#define TRY(expr)                                                                                                      \
    ({                                                                                                                 \
        auto _try_result = (expr);                                                                                     \
        if (!_try_result.ok())                                                                                         \
            return ::havrel::Error { _try_result.error() };                                                            \
        _try_result.release_value();                                                                                   \
    })
