#pragma once

#include "core/base/Geometry.hpp"
#include "core/model/HelperInputEvent.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace veltrik {

// Event types, in the numbers of the controller's platform, that the injector posts.
enum class PostedEventType : std::uint32_t {
    leftMouseDown = 1,
    leftMouseUp = 2,
    rightMouseDown = 3,
    rightMouseUp = 4,
    mouseMoved = 5,
    leftMouseDragged = 6,
    rightMouseDragged = 7,
    otherMouseDown = 25,
    otherMouseUp = 26,
    otherMouseDragged = 27,
};

// Modifier and key-class flags carried by posted events.
namespace EventFlags {
inline constexpr std::uint64_t shift = 0x20000;
inline constexpr std::uint64_t control = 0x40000;
inline constexpr std::uint64_t option = 0x80000;
inline constexpr std::uint64_t command = 0x100000;
inline constexpr std::uint64_t numericPad = 0x200000;
inline constexpr std::uint64_t secondaryFunction = 0x800000;
} // namespace EventFlags

// One system input event as the injector posts it, before a backend turns it into the display
// server's own events.
struct PostedEvent {
    // Button number 0 left, 1 right, 2 middle; moves carry no click state.
    struct Mouse {
        PostedEventType type = PostedEventType::mouseMoved;
        Point point;
        std::uint8_t button = 0;
        std::uint64_t flags = 0;
        std::optional<std::int64_t> clickState;
        bool operator==(const Mouse&) const = default;
    };
    // A continuous scroll in pixels: vertical is the first wheel, horizontal the second.
    struct Scroll {
        std::int32_t vertical = 0;
        std::int32_t horizontal = 0;
        Point point;
        std::uint64_t flags = 0;
        HelperScrollPhase phase = HelperScrollPhase::began;
        bool operator==(const Scroll&) const = default;
    };
    // A key going down or up; a flags-changed event when a modifier key changes.
    struct Key {
        std::uint16_t code = 0;
        bool isDown = false;
        std::uint64_t flags = 0;
        bool flagsChanged = false;
        bool operator==(const Key&) const = default;
    };
    // Typed text: a key event for key code 0 with flags 0 carrying the UTF-16 units.
    struct Text {
        std::u16string units;
        bool isDown = false;
        bool operator==(const Text&) const = default;
    };

    std::variant<Mouse, Scroll, Key, Text> value;
    bool operator==(const PostedEvent&) const = default;
};

// Where the injector's events go. Called on the injector's queue only.
class InputEventSink {
public:
    virtual ~InputEventSink() = default;
    // An event that cannot be posted is skipped; nothing is reported.
    virtual void post(const PostedEvent& event) = 0;
};

} // namespace veltrik
