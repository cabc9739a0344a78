#pragma once

#include "core/smart/SmartPlan.hpp"
#include "core/smart/SmartVoice.hpp"
#include "core/video/PixelBuffer.hpp"

#include <functional>
#include <memory>
#include <optional>

namespace veltrik {

// Finds and selects the text a smart-selection command names.
class SmartSelector {
public:
    virtual ~SmartSelector() = default;

    // The platform's selector.
    static std::shared_ptr<SmartSelector> shared();

    // Through the accessibility tree; the completion runs exactly once, on whichever queue the
    // work ended.
    virtual void select(const SmartVoiceCommand& command, const PixelBufferRef& frame,
                        std::function<void(const SmartSelectResult&)> completion) = 0;
    // Text recognition on the frame only; selects nothing. Synchronous.
    virtual std::optional<SmartSelectResult> selectByOCR(const SmartVoiceCommand& command,
                                                         const PixelBufferRef& frame) = 0;
};

} // namespace veltrik
