#pragma once

// Reference counting for objects handed to the host, written once for every interface.

#include <atomic>
#include <cstdint>

#include <vekpl/plugin_interface.h>

namespace vekpt {

template<class Interface>
class CommonRefCounter: public Interface
{
public:
    CommonRefCounter(const CommonRefCounter&) = delete;
    CommonRefCounter& operator=(const CommonRefCounter&) = delete;

    int addRef() override { return ++counterRecord()->count; }

    int releaseRef() override
    {
        CounterRecord* record = counterRecord();
        const std::int32_t count = --record->count;
        if (count == 0 && record->owner)
            delete record->owner;
        return count;
    }

protected:
    CommonRefCounter() = default;

private:
    struct CounterRecord
    {
        std::atomic<std::int32_t> count;
        vekpl::PluginInterface* owner;
        CounterRecord* sharedCounter; //< When set, counting is done there instead.
    };

    CounterRecord* counterRecord()
    {
        CounterRecord* record = &m_counter;
        while (record->sharedCounter)
            record = record->sharedCounter;
        return record;
    }

    CounterRecord m_counter{1, this, nullptr};
};

} // namespace vekpt
