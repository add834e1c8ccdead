// An unbounded multi-producer queue whose one consumer polls without blocking.
#pragma once

#include <deque>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace havrel {

// Every member takes the one mutex, so any number of threads may send while one thread polls;
// items leave in the order they were sent.
template<typename T> class MpscQueue {
public:
    void send(T value)
    {
        std::lock_guard lock(m_mutex);
        m_items.push_back(std::move(value));
    }

    std::optional<T> try_recv()
    {
        std::lock_guard lock(m_mutex);
        if (m_items.empty())
            return std::nullopt;
        T value = std::move(m_items.front());
        m_items.pop_front();
        return value;
    }

    // Everything queued so far, in arrival order.
    std::vector<T> drain()
    {
        // Swapping under the lock takes everything at once and leaves the queue empty; the moves
        // into the vector happen after the lock is released, so senders are not held up.
        std::deque<T> taken;
        {
            std::lock_guard lock(m_mutex);
            taken.swap(m_items);
        }
        return std::vector<T>(std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end()));
    }

    bool empty() const
    {
        std::lock_guard lock(m_mutex);
        return m_items.empty();
    }

private:
    // Mutable so that the const empty() can lock it.
    mutable std::mutex m_mutex;
    std::deque<T> m_items;
};

} // namespace havrel
