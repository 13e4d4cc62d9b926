#pragma once

// A few threads for blocking work that must not run on an I/O thread: the CGI exchanges of
// cameras that are configured again while the plugin runs. Threads start as work comes, up to
// the bound, and stay until the pool goes.

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include <vek/utils/move_only_func.h>

namespace vek::mediaserver_plugins::metadata::vca {

class WorkerPool
{
public:
    explicit WorkerPool(int maxThreads);
    // Not on a thread of the pool. Jobs still queued are destroyed without running; the
    // running ones are waited for, and every thread is joined, so that none runs the
    // library's code after the pool has gone.
    ~WorkerPool();
    WorkerPool(const WorkerPool&) = delete;
    WorkerPool& operator=(const WorkerPool&) = delete;

    // Any thread. Runs `job` once on a thread of the pool, in the order posted. A job that
    // throws is taken as done. Throws when there is no thread and none can be made.
    void post(utils::MoveOnlyFunc<void()> job);

    int threadCount() const;

private:
    void run();

    const int m_maxThreads;
    mutable std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<utils::MoveOnlyFunc<void()>> m_queue;
    std::vector<std::thread> m_threads;
    int m_idle = 0;
    bool m_stopping = false;
};

} // namespace vek::mediaserver_plugins::metadata::vca
