#pragma once

// An intrusive list of entries ordered by their due time, soonest first. An entry has the
// members `Entry* previous`, `Entry* next`, `due` and `bool linked`; the list owns none of them.
// Entries that share one delay arrive in due order, so an insert walks back from the tail and
// ends at once. Not thread-safe: used on one thread.

namespace vek::utils {

template<class Entry>
class DueOrderedList
{
public:
    Entry* head() const { return m_head; }
    bool empty() const { return m_head == nullptr; }

    void remove(Entry* entry)
    {
        if (!entry->linked)
            return;
        (entry->previous ? entry->previous->next : m_head) = entry->next;
        (entry->next ? entry->next->previous : m_tail) = entry->previous;
        entry->previous = entry->next = nullptr;
        entry->linked = false;
    }

    // Links `entry`, which must not be linked, at its place by `entry->due`.
    void insert(Entry* entry)
    {
        Entry* after = m_tail;
        while (after && entry->due < after->due)
            after = after->previous;
        entry->previous = after;
        entry->next = after ? after->next : m_head;
        (entry->next ? entry->next->previous : m_tail) = entry;
        (after ? after->next : m_head) = entry;
        entry->linked = true;
    }

    // Unlinks every entry without looking at what it belongs to.
    void detachAll()
    {
        for (Entry* entry = m_head; entry;)
        {
            Entry* const next = entry->next;
            entry->previous = entry->next = nullptr;
            entry->linked = false;
            entry = next;
        }
        m_head = m_tail = nullptr;
    }

private:
    Entry* m_head = nullptr;
    Entry* m_tail = nullptr;
};

} // namespace vek::utils
