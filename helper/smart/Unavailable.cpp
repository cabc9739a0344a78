// The smart planner and selector until text selection exists on this platform: they find
// nothing, say so in their answer and once on the console, and never report success.
#include "helper/smart/SmartPlanner.hpp"
#include "helper/smart/SmartSelector.hpp"

#include "helper/base/Console.hpp"

#include <atomic>
#include <mutex>

namespace veltrik {

namespace {

constexpr std::string_view notAvailable = "Smart selection is not available yet.";

SmartSelectResult nothingFound(std::string_view detail) {
    SmartSelectResult result;
    result.method = SmartSelectResult::Method::none;
    result.detail = std::string(detail);
    return result;
}

// The atomic exchange lets exactly one caller see false, even when several threads arrive
// together.
void sayOnce() {
    static std::atomic<bool> said{false};
    if (!said.exchange(true)) debugLog("smart selection is not available yet");
}

class UnavailableSmartPlanner final : public SmartPlanner {
public:
    SmartPlan plan(const SmartVoiceCommand&, const HelperDisplayMapping&, const PixelBufferRef&) override {
        sayOnce();
        SmartPlan plan;
        {
            // Guards only the counter, so the log callback below runs with the lock released and
            // may call plan again.
            std::lock_guard hold(lock_);
            plan.id = nextID_++;
        }
        plan.method = SmartSelectResult::Method::none;
        plan.detail = std::string(notAvailable);
        if (log) log("smart plan " + std::to_string(plan.id) + ": not available yet");
        return plan;
    }

    // Ignores the id and range and never touches the injector; the completion may be empty.
    void commit(std::uint32_t, std::int64_t, std::int64_t, std::shared_ptr<InputInjector>,
                std::function<void(const SmartSelectResult&)> completion) override {
        // No plan is ever kept, so every preview has expired.
        if (completion) completion(nothingFound("That preview expired; try again."));
    }

    std::pair<std::string, std::string> context(const std::string&, const PixelBufferRef&) override {
        sayOnce();
        return {};
    }

private:
    std::mutex lock_;
    std::uint32_t nextID_ = 1;
};

class UnavailableSmartSelector final : public SmartSelector {
public:
    void select(const SmartVoiceCommand&, const PixelBufferRef&,
                std::function<void(const SmartSelectResult&)> completion) override {
        sayOnce();
        if (completion) completion(nothingFound(notAvailable));
    }

    // An empty optional rather than a failure result, so the caller gets no detail text here.
    std::optional<SmartSelectResult> selectByOCR(const SmartVoiceCommand&, const PixelBufferRef&) override {
        sayOnce();
        return std::nullopt;
    }
};

} // namespace

// Each call makes a new planner whose ids start at 1 again, so ids are unique only within one
// planner.
std::shared_ptr<SmartPlanner> SmartPlanner::make() { return std::make_shared<UnavailableSmartPlanner>(); }

// One instance for the whole process, made on the first call; initialising a local static is
// thread-safe.
std::shared_ptr<SmartSelector> SmartSelector::shared() {
    static const std::shared_ptr<SmartSelector> instance = std::make_shared<UnavailableSmartSelector>();
    return instance;
}

} // namespace veltrik
