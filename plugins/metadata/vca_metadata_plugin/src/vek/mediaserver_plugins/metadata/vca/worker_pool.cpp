#include <vek/mediaserver_plugins/metadata/vca/worker_pool.h>

#include <utility>

namespace vek::mediaserver_plugins::metadata::vca {

WorkerPool::WorkerPool(int maxThreads):
    m_maxThreads(maxThreads < 1 ? 1 : maxThreads)
{
}

WorkerPool::~WorkerPool()
{
    std::deque<utils::MoveOnlyFunc<void()>> dropped;
    std::vector<std::thread> threads;
    {
        std::lock_guard lock(m_mutex);
        m_stopping = true;
        dropped.swap(m_queue);
        threads.swap(m_threads);
    }
    m_wake.notify_all();
    // Outside the lock, since a job's captures may do anything when destroyed; and before the
    // wait, so that what they hold is let go of at once.
    dropped.clear();
    for (std::thread& thread: threads)
        thread.join();
}

void WorkerPool::post(utils::MoveOnlyFunc<void()> job)
{
    std::unique_lock lock(m_mutex);
    m_queue.push_back(std::move(job));
    const bool needsThread =
        m_idle < static_cast<int>(m_queue.size()) && static_cast<int>(m_threads.size()) < m_maxThreads;
    if (needsThread)
    {
        try
        {
            m_threads.emplace_back([this] { run(); });
        }
        catch (...)
        {
            // With a thread already, the job waits for it; with none it would never run.
            if (m_threads.empty())
            {
                m_queue.pop_back();
                throw;
            }
        }
    }
    lock.unlock();
    m_wake.notify_one();
}

int WorkerPool::threadCount() const
{
    std::lock_guard lock(m_mutex);
    return static_cast<int>(m_threads.size());
}

void WorkerPool::run()
{
    std::unique_lock lock(m_mutex);
    for (;;)
    {
        ++m_idle;
        m_wake.wait(lock, [this] { return m_stopping || !m_queue.empty(); });
        --m_idle;
        if (m_stopping)
            return;
        utils::MoveOnlyFunc<void()> job = std::move(m_queue.front());
        m_queue.pop_front();
        lock.unlock();
        try
        {
            job();
        }
        catch (...)
        {
            // The job's own affair: it reports what it must before it throws.
        }
        job = nullptr; //< Its captures go before the lock is taken again.
        lock.lock();
    }
}

} // namespace vek::mediaserver_plugins::metadata::vca
