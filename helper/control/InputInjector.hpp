#pragma once

#include "core/model/HelperDisplayMapping.hpp"
#include "core/model/HelperInputEvent.hpp"

#include <memory>

namespace veltrik {

// Posts the controller's pointer, button, scroll, key and text events as system input, in the
// order of the calls, on its own serial queue "veltrik.input".
class InputInjector {
public:
    virtual ~InputInjector() = default;

    // The platform's injector.
    static std::shared_ptr<InputInjector> make();

    // Every pointer position is converted with the mapping given last.
    virtual void setMapping(const HelperDisplayMapping& mapping) = 0;
    // Returns at once; the event is posted on the injector's queue.
    virtual void handle(const HelperInputEvent& event) = 0;
    // Asynchronously releases every mouse button and modifier key still held and ends a running
    // scroll; afterwards nothing is held.
    virtual void releaseAll() = 0;
};

} // namespace veltrik
