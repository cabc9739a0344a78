#pragma once

#include "helper/smart/SmartPlanner.hpp"
#include "helper/smart/SmartServices.hpp"
#include "platform/ocr/GreyPicture.hpp"

#include <mutex>
#include <optional>

namespace veltrik {

// The planner over the desktop's accessibility trees and the streamed frame.
class DesktopSmartPlanner final : public SmartPlanner {
public:
    // The most recent plan and what selecting it again needs.
    struct Stored {
        SmartPlan plan;
        Element element; // accessibility plans: the element holding the text
        Element window;
        std::optional<SmartSelector::App> app;
        std::vector<TextRange> ranges; // one per plan word, UTF-16 units of text
        std::u16string text;
        std::vector<OCRWord> ocrWords; // screen-image plans: one per plan word
        // Screen-image plans: how the words' video pixels map to the display.
        HelperDisplayMapping mapping;
        // The process the plan's text belongs to (the one in front, or the owner of the window
        // under a screen-image plan's words); clicks and keys go only to it. 0 when none is known.
        std::int32_t frontPid = 0;
        // The phrase the user said (both phrases), for phrase plans.
        std::string spoken;
        // Screen-image plans, where the window list knows what is in front: the window under the
        // target words, which the clicks land in.
        std::optional<std::uint32_t> frontWindow;
        // Screen-image plans where nothing tells which program shows the words: the picture of
        // the target words, which the screen must still show there for a commit to click on them.
        PixelRegion wordsRegion;
        GreyPicture wordsPicture;
        HelperDisplayMapping wordsMapping; // of the picture they were cut from
    };

    // The most words a plan may carry: the controller refuses longer ones.
    static constexpr std::size_t maxPlanWords = 4000;

    explicit DesktopSmartPlanner(std::shared_ptr<const SmartServices> services);
    ~DesktopSmartPlanner() override;

    SmartPlan plan(const SmartVoiceCommand& command, const HelperDisplayMapping& mapping,
                   const PixelBufferRef& frame) override;
    void commit(std::uint32_t id, std::int64_t start, std::int64_t end, std::shared_ptr<InputInjector> injector,
                std::function<void(const SmartSelectResult&)> completion) override;
    std::pair<std::string, std::string> context(const std::string& appHint, const PixelBufferRef& frame) override;

    std::optional<Stored> accessibilityPlan(const SmartVoiceCommand& command, std::uint32_t id,
                                            const HelperDisplayMapping& mapping);
    std::optional<Stored> ocrPlan(const SmartVoiceCommand& command, std::uint32_t id, const PixelBuffer& frame,
                                  const HelperDisplayMapping& mapping);

private:
    void say(const std::string& line) const;

    std::shared_ptr<const SmartServices> services_;
    std::mutex lock_; // guards stored_ and nextID_
    std::optional<Stored> stored_;
    std::uint32_t nextID_ = 1;
    // Held for the whole of a commit, so two commits' clicks and keys never interleave.
    std::shared_ptr<std::mutex> commitLock_ = std::make_shared<std::mutex>();
};

} // namespace veltrik
