#include "helper/control/BigUI.hpp"

#include "core/dispatch/SerialQueue.hpp"
#include "helper/base/Console.hpp"

#include <charconv>

namespace veltrik {

namespace {

// Stands in until display-mode switching exists on this platform: it answers every request with
// level 0 and says so, and never reports a switch.
class UnavailableBigUI final : public BigUI {
public:
    UnavailableBigUI() : queue_("quorvantel.bigui") {}

    void request(std::uint8_t level, std::string source, Completion completion) override {
        std::int64_t token;
        {
            std::lock_guard hold(lock);
            token = ++token_;
        }
        char digits[24];
        auto levelEnd = std::to_chars(digits, digits + sizeof digits, unsigned(level)).ptr;
        std::string line = "request level " + std::string(digits, levelEnd) + " from " + source + " token ";
        auto tokenEnd = std::to_chars(digits, digits + sizeof digits, token).ptr;
        line.append(digits, tokenEnd);
        log(line);
        debugLog(note);
        queue_.post([completion = std::move(completion)] {
            if (completion) completion(0, std::string(note), false);
        });
    }

    bool restore() override { return false; }

    void scheduleRestore(double) override {
        std::lock_guard hold(lock);
        ++pendingRestore;
    }

    void registerDisplayReconfiguration() override {}

    static constexpr std::string_view note = "Big UI is not available yet";

private:
    SerialQueue queue_;
    std::int64_t token_ = 0; // under lock
};

} // namespace

std::shared_ptr<BigUI> BigUI::shared() {
    static const std::shared_ptr<BigUI> instance = std::make_shared<UnavailableBigUI>();
    return instance;
}

void BigUI::setOnExternalChange(std::function<void()> callback) {
    std::lock_guard hold(callbackLock_);
    onExternalChange_ = std::move(callback);
}

std::function<void()> BigUI::onExternalChange() const {
    std::lock_guard hold(callbackLock_);
    return onExternalChange_;
}

void BigUI::log(std::string_view message) { categoryLog("BigUI", message); }

} // namespace veltrik
