#pragma once

// The running events of every manager on one I/O thread, in the order they are due to stop.
// Every event holds for the same time, so the order they are due in is the order they last
// started in: a restart moves an event to the tail, and one timer waits for the head. A
// message costs no timer work unless the queue was empty; the timer wakes its thread at most
// once per event that came to the head.

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include <vek/network/aio/timer.h>
#include <vek/utils/due_ordered_list.h>

namespace vek::mediaserver_plugins::metadata::vca {

class HoldOwner;

// An event's place in the queue, kept inside the event. A copy or a move is not in the queue.
struct HoldEntry
{
    using Clock = std::chrono::steady_clock;

    HoldEntry() = default;
    HoldEntry(const HoldEntry& other):
        owner(other.owner),
        due(other.due)
    {
    }
    HoldEntry& operator=(const HoldEntry& other)
    {
        owner = other.owner;
        due = other.due;
        return *this;
    }

    HoldOwner* owner = nullptr;
    Clock::time_point due{};
    HoldEntry* previous = nullptr;
    HoldEntry* next = nullptr;
    bool linked = false;
};

class HoldOwner
{
public:
    // The queue's thread, when its head is due at `now`: stops every event of the owner that
    // is due and takes it out of the queue.
    virtual void stopDueEvents() = 0;

protected:
    ~HoldOwner() = default;
};

// Made on any thread; used on its timer's thread only; destroyed on any thread once no owner
// has an entry in it.
class HoldQueue
{
public:
    explicit HoldQueue(vek::network::aio::AioThread* thread);
    ~HoldQueue();

    HoldQueue(const HoldQueue&) = delete;
    HoldQueue& operator=(const HoldQueue&) = delete;

    vek::network::aio::AioThread* aioThread() const { return m_timer.getAioThread(); }

    // Puts `entry` at its place for `due` (normally the tail), out of its old place first.
    void restart(HoldEntry* entry, HoldEntry::Clock::time_point due);
    void remove(HoldEntry* entry);
    bool isEmpty() const { return m_entries.empty(); }

private:
    void armFor(HoldEntry::Clock::time_point due);
    void onTimer();

    vek::network::aio::Timer m_timer;
    vek::utils::DueOrderedList<HoldEntry> m_entries;
    std::optional<HoldEntry::Clock::time_point> m_armedFor; //< Unset while no expiry is pending.
};

// The hold queues of the plugin's managers, one per I/O thread. Any thread.
class HoldQueues
{
public:
    // The queue of the managers bound to `thread`, made at first request. A queue lives while
    // a manager holds it, also after the plugin is gone.
    std::shared_ptr<HoldQueue> forThread(vek::network::aio::AioThread* thread);

private:
    std::mutex m_mutex;
    std::vector<std::pair<vek::network::aio::AioThread*, std::shared_ptr<HoldQueue>>> m_queues;
};

} // namespace vek::mediaserver_plugins::metadata::vca
