#pragma once

#include "core/dispatch/Executor.hpp"
#include "core/model/HelperDisplayMapping.hpp"
#include "core/model/HelperWindowRecords.hpp"

#include <functional>
#include <memory>

namespace veltrik {

// Carries out the controller's window and text-selection commands. Used on the main thread only.
class WindowController {
public:
    virtual ~WindowController() = default;

    // The platform's controller, living on `main`.
    static std::shared_ptr<WindowController> make(std::shared_ptr<Executor> main);

    // Set by the session at every streaming start.
    HelperDisplayMapping mapping;
    // After a window was moved, resized, tiled or restored.
    std::function<void()> onChanged;
    // After a tile, restore, move or resize that the window manager left undone: the window
    // stayed where it was (i3 keeps tiled windows in place).
    std::function<void()> onUndone;
    // When the text selection is reported.
    std::function<void(const HelperSelectionInfo&)> onSelection;

    // Answers only through onChanged, onUndone and onSelection.
    virtual void handle(const HelperWindowCommand& command) = 0;
};

} // namespace veltrik
