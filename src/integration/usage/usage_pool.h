// The threads of one usage scan: they read the files the walk plans while the walk goes on.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "integration/logs/jsonl.h"

namespace havrel {

// A queue of tasks and the threads that take them. The caller adds tasks while the
// threads work, then calls finish(): the tasks still waiting are taken heaviest first,
// by the threads and the caller alike.
template<typename Task> class ScanPool {
public:
    using Run = std::function<void(Task task, unsigned worker)>;

    // `workers` counts the calling thread, which is worker 0. The first thread starts
    // the others, so that the caller goes on at once; fewer start when the system
    // refuses more.
    ScanPool(unsigned workers, Run run)
        : m_run(std::move(run))
    {
        if (workers < 2)
            return;
        try {
            m_launcher = std::thread([this, workers] { launch(workers); });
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
        if (m_launcher.joinable())
            m_launcher.join();
        thread_read_stats() += m_read;
    }

private:
    void launch(unsigned workers)
    {
        std::vector<std::thread> threads;
        for (unsigned worker = 2; worker < workers; ++worker) {
            try {
                threads.emplace_back([this, worker] { thread_main(worker); });
            } catch (const std::system_error&) {
                break;
            }
        }
        thread_main(1);
        for (std::thread& thread : threads)
            thread.join();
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
    std::thread m_launcher;
};

} // namespace havrel
