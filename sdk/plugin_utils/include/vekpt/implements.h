#pragma once

// queryInterface written once: an object names the interface it implements directly (the
// most derived one, of which it is a single-inheritance descendant) and the bases of that
// interface it also answers for, in the order they are compared:
//
//     class Manager: public vekpt::Implements<vekpt::Directly<vek::sdk::metadata::CameraManager>,
//                        vekpt::Indirectly<vekpl::PluginInterface>>
//
// Implements derives from CommonRefCounter<Direct> and adds neither data nor virtual
// operations, so the object's layout and slot order are those of CommonRefCounter<Direct>.

#include <type_traits>

#include <vekpl/plugin_interface.h>
#include <vekpt/common_ref_counter.h>

namespace vekpt {

template<class Interface>
struct Directly
{
};

template<class... Interfaces>
struct Indirectly
{
};

template<class Direct, class Indirect = Indirectly<>>
class Implements;

template<class Interface, class... Bases>
class Implements<Directly<Interface>, Indirectly<Bases...>>: public CommonRefCounter<Interface>
{
    static_assert((std::is_base_of_v<Bases, Interface> && ...),
        "every indirectly implemented interface is a base of the direct one");

public:
    // Any thread. This object as the interface asked for, with one more reference; null (count
    // unchanged) for any other identifier.
    void* queryInterface(const vekpl::VEK_GUID& interfaceId) override
    {
        Interface* const self = this;
        void* answer = nullptr;
        if (!(answers<Interface>(interfaceId, self, &answer)
                || (answers<Bases>(interfaceId, self, &answer) || ...)))
            return nullptr;
        this->addRef();
        return answer;
    }

protected:
    Implements() = default;

private:
    template<class Asked>
    static bool answers(const vekpl::VEK_GUID& interfaceId, Interface* self, void** answer)
    {
        if (!(interfaceId == vekpl::InterfaceId<Asked>::value))
            return false;
        *answer = static_cast<Asked*>(self);
        return true;
    }
};

} // namespace vekpt
