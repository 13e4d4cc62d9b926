#include "io_threads_impl.h"

#include <algorithm>

namespace vca_sim {

IoThreads::IoThreads(int count):
    m_impl(std::make_unique<Impl>())
{
    for (int i = 0; i < std::max(count, 1); ++i)
    {
        auto thread = std::make_unique<Impl::Thread>();
        thread->thread = std::thread([io = &thread->io] { io->run(); });
        m_impl->threads.push_back(std::move(thread));
    }
}

IoThreads::~IoThreads()
{
    for (auto& thread: m_impl->threads)
    {
        thread->work.reset();
        thread->io.stop();
    }
    for (auto& thread: m_impl->threads)
        thread->thread.join();
    // Handlers still queued (and the connections they hold) go with each context.
}

int IoThreads::size() const
{
    return static_cast<int>(m_impl->threads.size());
}

} // namespace vca_sim
