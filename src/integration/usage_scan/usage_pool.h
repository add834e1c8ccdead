// The threads of one usage scan, which read the files the walk plans while the walk goes on, and what they share.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <shared_mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <pthread.h>

#include "integration/logs/jsonl.h"
#include "integration/usage/usage_records.h"

namespace havrel {

// The stack of a pool thread. The reading threads need little; with the default
// (8 MiB) the C library's cache of freed stacks holds only four, and joining the
// others unmaps theirs one after the other on the way to the result.
inline constexpr std::size_t scan_thread_stack = 1024 * 1024;

// A thread with a stack of scan_thread_stack, joined when destroyed. Throws
// std::system_error when the system refuses it.
class ScanThread {
public:
    explicit ScanThread(std::function<void()> body)
        : m_body(std::move(body))
    {
        pthread_attr_t attributes;
        pthread_attr_init(&attributes);
        pthread_attr_setstacksize(&attributes, scan_thread_stack);
        int error = pthread_create(&m_thread, &attributes, &ScanThread::entry, this);
        pthread_attr_destroy(&attributes);
        if (error != 0)
            throw std::system_error(error, std::generic_category(), "pthread_create");
    }
    ~ScanThread() { pthread_join(m_thread, nullptr); }
    ScanThread(const ScanThread&) = delete;
    ScanThread& operator=(const ScanThread&) = delete;

private:
    static void* entry(void* self) noexcept
    {
        static_cast<ScanThread*>(self)->m_body();
        return nullptr;
    }

    std::function<void()> m_body;
    pthread_t m_thread {};
};

// A queue of tasks and the threads that take them. The caller adds tasks while the
// threads work, then calls finish(): the tasks still waiting are taken heaviest first,
// by the threads and the caller alike.
template<typename Task> class ScanPool {
public:
    using Run = std::function<void(Task task, unsigned worker)>;

    // `workers` counts the calling thread, which is worker 0. The first thread starts
    // the others, so that the caller goes on almost at once: it waits only until that
    // thread runs (on some virtual machines a thread made while its maker stays busy
    // waits milliseconds for a processor). Fewer start when the system refuses more.
    ScanPool(unsigned workers, Run run)
        : m_run(std::move(run))
    {
        if (workers < 2)
            return;
        try {
            m_launcher.emplace([this, workers] {
                m_launched.store(true);
                m_launched.notify_one();
                launch(workers);
            });
            m_launched.wait(false);
        } catch (const std::system_error&) {
            // no thread: the caller does everything in finish()
        }
    }

    ~ScanPool() { finish(); }
    ScanPool(const ScanPool&) = delete;
    ScanPool& operator=(const ScanPool&) = delete;

    void push(Task task, uint64_t weight)
    {
        {
            std::lock_guard lock(m_mutex);
            m_queue.emplace_back(weight, std::move(task));
        }
        m_wake.notify_one();
    }

    // Returns once every task has run and the threads have ended; adds what they read
    // to the calling thread's read counters.
    void finish()
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_finished)
                return;
            m_finished = true;
            std::stable_sort(m_queue.begin() + static_cast<std::ptrdiff_t>(m_next), m_queue.end(),
                [](const auto& a, const auto& b) { return a.first > b.first; });
        }
        m_wake.notify_all();
        work(0);
        m_launcher.reset();
        thread_read_stats() += m_read;
    }

private:
    void launch(unsigned workers)
    {
        std::vector<std::unique_ptr<ScanThread>> threads;
        for (unsigned worker = 2; worker < workers; ++worker) {
            try {
                threads.push_back(std::make_unique<ScanThread>([this, worker] { thread_main(worker); }));
            } catch (const std::system_error&) {
                break;
            }
        }
        thread_main(1);
        threads.clear(); // joins them
    }

    void thread_main(unsigned worker)
    {
        work(worker);
        std::lock_guard lock(m_mutex);
        m_read += thread_read_stats();
    }

    // Takes tasks until the queue is empty and no more will come.
    void work(unsigned worker)
    {
        while (true) {
            Task task;
            {
                std::unique_lock lock(m_mutex);
                m_wake.wait(lock, [&] { return m_next < m_queue.size() || m_finished; });
                if (m_next == m_queue.size())
                    return;
                task = std::move(m_queue[m_next++].second);
            }
            m_run(std::move(task), worker);
        }
    }

    Run m_run;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    // Taken from m_next on; a vector, so that taking frees nothing on the threads.
    std::vector<std::pair<uint64_t, Task>> m_queue;
    std::size_t m_next = 0;
    bool m_finished = false;
    ReadStats m_read;
    std::atomic<bool> m_launched { false }; // the first thread runs
    std::optional<ScanThread> m_launcher;
};

// A list whose elements never move, in blocks that are constructed only as far as
// they are used: jobs are referenced by the reading threads while more are added.
template<typename T> class StableList {
public:
    StableList() = default;
    StableList(const StableList&) = delete;
    StableList& operator=(const StableList&) = delete;
    ~StableList() { clear(); }

    // Destroys the elements and frees their blocks.
    void clear()
    {
        for (std::size_t i = 0; i < m_size; ++i)
            at(i).~T();
        m_size = 0;
        m_blocks.clear();
    }

    T& emplace_back()
    {
        std::size_t block = m_size / block_size;
        if (block == m_blocks.size())
            m_blocks.push_back(std::make_unique_for_overwrite<Slot[]>(block_size));
        T* item = new (&m_blocks[block][m_size % block_size]) T();
        ++m_size;
        return *item;
    }
    std::size_t size() const { return m_size; }
    T& at(std::size_t i) { return *std::launder(reinterpret_cast<T*>(&m_blocks[i / block_size][i % block_size])); }

private:
    static constexpr std::size_t block_size = 256;
    struct Slot {
        alignas(T) std::byte bytes[sizeof(T)];
    };
    std::vector<std::unique_ptr<Slot[]>> m_blocks;
    std::size_t m_size = 0;
};

// The records a pass reads, each log's a run of one batch of Runs, added by the
// reading threads at once: each takes its room with one atomic step and writes there
// while others write elsewhere, so that the first touch of a page (a huge page, when
// much is read, costs milliseconds on some virtual machines) holds up no other thread.
// The room grows only when it runs out, under an exclusive lock.
class PassStore {
public:
    explicit PassStore(MappedBytes::Pages pages)
        : m_batch(std::make_unique<RecordBatch>(RecordBatch::Layout::Runs, pages))
    {
        grow(1);
    }

    // The run's first entry.
    uint32_t add(const RecordBatch& from, std::size_t count)
    {
        std::size_t room = run_room(from, 0, count);
        std::shared_lock lock(m_growing);
        std::size_t at = m_used.fetch_add(room);
        if (at + room > m_capacity) {
            lock.unlock();
            {
                std::unique_lock exclusive(m_growing);
                grow(at + room);
            }
            lock.lock();
        }
        write_run(m_batch->entries.data(), at, from, 0, count);
        return static_cast<uint32_t>(at);
    }
    const RecordBatch* batch() const { return m_batch.get(); }
    // The batch, once no thread adds any more; none when nothing was added.
    std::unique_ptr<RecordBatch> take()
    {
        if (m_used == 0)
            return nullptr;
        m_batch->entries.append_raw(m_used);
        return std::move(m_batch);
    }

private:
    void grow(std::size_t entries)
    {
        if (entries <= m_capacity)
            return;
        m_batch->entries.reserve(std::max(entries, m_capacity * 2));
        m_capacity = m_batch->entries.capacity();
    }

    std::unique_ptr<RecordBatch> m_batch;
    std::atomic<std::size_t> m_used { 0 };
    std::size_t m_capacity = 0;
    std::shared_mutex m_growing;
};

} // namespace havrel
