// A channel that carries at most one value from a worker thread to the main thread,
// which polls it without blocking and can tell "not yet" from "the sender is gone".
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

namespace havrel {

template<typename T> struct OneShotState {
    std::mutex mutex;
    std::optional<T> value;
    bool sender_alive = true;
    bool receiver_alive = true;
};

// The sending end. Dropping it without sending closes the channel.
template<typename T> class OneShotSender {
public:
    explicit OneShotSender(std::shared_ptr<OneShotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneShotSender(OneShotSender&&) noexcept = default;
    OneShotSender& operator=(OneShotSender&& other) noexcept
    {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    OneShotSender(const OneShotSender&) = delete;
    OneShotSender& operator=(const OneShotSender&) = delete;
    ~OneShotSender() { close(); }

    // Hands the value over and closes the sender. False (the value dropped) when the
    // receiving end is gone or a value was sent already.
    bool send(T value)
    {
        if (!m_state)
            return false;
        bool taken = false;
        {
            std::lock_guard lock(m_state->mutex);
            if (m_state->receiver_alive && !m_state->value) {
                m_state->value = std::move(value);
                taken = true;
            }
        }
        close();
        return taken;
    }

private:
    void close()
    {
        if (!m_state)
            return;
        // The lock is released before the last reference can free the state.
        auto state = std::move(m_state);
        std::lock_guard lock(state->mutex);
        state->sender_alive = false;
    }

    std::shared_ptr<OneShotState<T>> m_state;
};

enum class OneShotPoll {
    Value, // the value was taken
    Empty, // nothing yet; the sender still exists
    Closed, // the sender is gone without a value
};

// The receiving end. Dropping it makes a later send fail, and the value is dropped.
template<typename T> class OneShotReceiver {
public:
    explicit OneShotReceiver(std::shared_ptr<OneShotState<T>> state)
        : m_state(std::move(state))
    {
    }
    OneShotReceiver(OneShotReceiver&&) noexcept = default;
    OneShotReceiver& operator=(OneShotReceiver&& other) noexcept
    {
        close();
        m_state = std::move(other.m_state);
        return *this;
    }
    OneShotReceiver(const OneShotReceiver&) = delete;
    OneShotReceiver& operator=(const OneShotReceiver&) = delete;
    ~OneShotReceiver() { close(); }

    // Never blocks. With Value, `out` holds the value.
    OneShotPoll try_receive(std::optional<T>& out)
    {
        if (!m_state)
            return OneShotPoll::Closed;
        std::lock_guard lock(m_state->mutex);
        if (m_state->value) {
            out = std::move(m_state->value);
            m_state->value.reset();
            return OneShotPoll::Value;
        }
        return m_state->sender_alive ? OneShotPoll::Empty : OneShotPoll::Closed;
    }

private:
    void close()
    {
        if (!m_state)
            return;
        auto state = std::move(m_state);
        std::lock_guard lock(state->mutex);
        state->receiver_alive = false;
        state->value.reset();
    }

    std::shared_ptr<OneShotState<T>> m_state;
};

template<typename T> std::pair<OneShotSender<T>, OneShotReceiver<T>> make_oneshot()
{
    auto state = std::make_shared<OneShotState<T>>();
    return { OneShotSender<T>(state), OneShotReceiver<T>(state) };
}

} // namespace havrel
