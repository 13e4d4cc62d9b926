#include <vek/mediaserver_plugins/metadata/vca/hold_queue.h>

#include <algorithm>

namespace vek::mediaserver_plugins::metadata::vca {

HoldQueue::HoldQueue(vek::network::aio::AioThread* thread)
{
    m_timer.bindToAioThread(thread);
}

HoldQueue::~HoldQueue()
{
    // On another thread the timer is stopped there first, with any expiry it holds.
    m_timer.pleaseStopSync(true);
}

void HoldQueue::restart(HoldEntry* entry, HoldEntry::Clock::time_point due)
{
    remove(entry);
    entry->due = due;
    // Restarts come in due order: the insert ends at once.
    m_entries.insert(entry);
    // A pending expiry that comes no later serves this entry too: it re-arms when it fires.
    if (!m_armedFor || due < *m_armedFor)
        armFor(due);
}

void HoldQueue::remove(HoldEntry* entry)
{
    m_entries.remove(entry);
}

void HoldQueue::armFor(HoldEntry::Clock::time_point due)
{
    m_armedFor = due;
    // The timer never fires before its delay, so an event is never stopped early.
    const auto delay = std::max(due - HoldEntry::Clock::now(), HoldEntry::Clock::duration::zero());
    m_timer.start(std::chrono::duration_cast<std::chrono::nanoseconds>(delay), [this] { onTimer(); });
}

void HoldQueue::onTimer()
{
    m_armedFor.reset();
    const auto now = HoldEntry::Clock::now();
    // An owner's stopped packets may lead the host to start or restart events on this thread,
    // which changes the queue: the head is read afresh each time round.
    while (!m_entries.empty() && m_entries.head()->due <= now)
    {
        HoldEntry* const head = m_entries.head();
        head->owner->stopDueEvents();
        if (m_entries.head() == head)
            break; //< Not due by its owner's stopwatch after all: looked at again when re-armed.
    }
    if (!m_entries.empty() && (!m_armedFor || m_entries.head()->due < *m_armedFor))
        armFor(m_entries.head()->due);
}

std::shared_ptr<HoldQueue> HoldQueues::forThread(vek::network::aio::AioThread* thread)
{
    std::lock_guard lock(m_mutex);
    for (const auto& [queueThread, queue]: m_queues)
    {
        if (queueThread == thread)
            return queue;
    }
    m_queues.emplace_back(thread, std::make_shared<HoldQueue>(thread));
    return m_queues.back().second;
}

} // namespace vek::mediaserver_plugins::metadata::vca
