#pragma once

// The host's owning pointer to an object of the plugin ABI: it holds one reference and gives
// it back when it goes. A reference the host received (from createVekMetadataPlugin,
// obtainCameraManager or queryInterface) is taken over with adopt(); share() takes a new one.

#include <cstddef>
#include <utility>

#include <vekpl/plugin_interface.h>

namespace vca_host {

template<class T>
class Ref
{
public:
    Ref() = default;
    Ref(std::nullptr_t) {}
    // Takes over the one reference the caller owns, as std::unique_ptr does; adopt() says so.
    explicit Ref(T* owned) noexcept:
        m_object(owned)
    {
    }

    // Takes over the one reference the caller owns; null gives an empty Ref.
    [[nodiscard]] static Ref adopt(T* owned) { return Ref(owned); }
    // Adds a reference of its own to a borrowed object.
    [[nodiscard]] static Ref share(T* borrowed)
    {
        if (borrowed)
            borrowed->addRef();
        return adopt(borrowed);
    }

    Ref(const Ref& other):
        m_object(other.m_object)
    {
        if (m_object)
            m_object->addRef();
    }
    Ref(Ref&& other) noexcept:
        m_object(std::exchange(other.m_object, nullptr))
    {
    }
    Ref& operator=(Ref other) noexcept
    {
        std::swap(m_object, other.m_object);
        return *this;
    }
    ~Ref() { reset(); }

    void reset()
    {
        if (T* object = std::exchange(m_object, nullptr))
            object->releaseRef();
    }

    T* get() const { return m_object; }
    T* operator->() const { return m_object; }
    T& operator*() const { return *m_object; }
    explicit operator bool() const { return m_object != nullptr; }
    friend bool operator==(const Ref& ref, std::nullptr_t) { return ref.m_object == nullptr; }

private:
    T* m_object = nullptr;
};

template<class T>
[[nodiscard]] Ref<T> adopt(T* owned)
{
    return Ref<T>::adopt(owned);
}

// `object` as the interface `id` (of type T), with the reference queryInterface adds; empty
// when the object does not implement it or is null.
template<class T>
[[nodiscard]] Ref<T> queryInterface(vekpl::PluginInterface* object, const vekpl::VEK_GUID& id)
{
    return Ref<T>::adopt(object ? static_cast<T*>(object->queryInterface(id)) : nullptr);
}

} // namespace vca_host
