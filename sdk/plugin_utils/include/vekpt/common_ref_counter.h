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

    int addRef() override { return ++m_counter.count; }

    int releaseRef() override
    {
        const std::int32_t count = --m_counter.count;
        if (count == 0 && m_counter.owner)
            delete m_counter.owner;
        return count;
    }

protected:
    CommonRefCounter() = default;

private:
    struct CounterRecord
    {
        std::atomic<std::int32_t> count;
        vekpl::PluginInterface* owner; //< Destroyed when the count reaches 0.
    };

    CounterRecord m_counter{1, this};
};

} // namespace vekpt
