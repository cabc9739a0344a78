/*
 * Turns controller input into events for the sink and remembers what is held in between. apply()
 * updates the point, buttons, flags or click state before it posts, so an event carries the state
 * it brings about. A scroll also arms a repeating timer, whose ticks call endScrollPhase() until
 * the gesture has gone idle. Typing and releaseHeld() lift modifiers through postModifier(), which
 * changes flags_ but leaves modifierKeys_ as it is.
 */
#include "helper/control/InputInjectorEngine.hpp"

#include "core/model/MacKeyCode.hpp"

#include <unicode/brkiter.h>
#include <unicode/unistr.h>

#include <cmath>
#include <limits>

namespace veltrik {

namespace {

// The four keys treated as modifier keys; every other code, right-hand modifiers included, is an
// ordinary key.
std::optional<std::uint64_t> modifierMask(std::uint16_t code) {
    switch (code) {
    case MacKeyCode::command: return EventFlags::command;
    case MacKeyCode::shift: return EventFlags::shift;
    case MacKeyCode::option: return EventFlags::option;
    case MacKeyCode::control: return EventFlags::control;
    default: return std::nullopt;
    }
}

// The mask cleared when a held key is let go of.
std::uint64_t releaseMask(std::uint16_t code) {
    // In this file the codes passed in come from modifierKeys_, which key() fills only with codes
    // modifierMask() knows, so the control fallback stands for the control key there.
    if (code == MacKeyCode::command || code == MacKeyCode::shift || code == MacKeyCode::option)
        return *modifierMask(code);
    return EventFlags::control;
}

std::uint64_t maskOf(HelperModifiers modifiers) {
    std::uint64_t flags = 0;
    if (modifiers.contains(HelperModifiers::shift)) flags |= EventFlags::shift;
    if (modifiers.contains(HelperModifiers::control)) flags |= EventFlags::control;
    if (modifiers.contains(HelperModifiers::option)) flags |= EventFlags::option;
    if (modifiers.contains(HelperModifiers::command)) flags |= EventFlags::command;
    return flags;
}

// An arrow key gets both class flags, 0x200000 | 0x800000 = 0xA00000; a function key gets 0x800000
// alone.
std::uint64_t classMask(std::uint16_t code) {
    switch (MacKeyCode::functionKeyClass(code)) {
    case MacKeyCode::FunctionKeyClass::arrow: return EventFlags::numericPad | EventFlags::secondaryFunction;
    case MacKeyCode::FunctionKeyClass::function: return EventFlags::secondaryFunction;
    case MacKeyCode::FunctionKeyClass::none: return 0;
    }
    return 0;
}

// The enumerator's value goes out unchanged, so HelperMouseButton must keep the numbering
// PostedEvent::Mouse expects: 0 left, 1 right, 2 middle.
std::uint8_t buttonNumber(HelperMouseButton button) { return std::uint8_t(button); }

// Splits remainder - delta into the whole pixels posted now and the fraction kept for later.
// A delta that is not finite counts as none, and a huge one is cut to what one event carries, so
// neither reaches the integer conversion nor stays behind in the remainder.
std::int32_t whole(double& remainder, double delta) {
    double v = remainder - delta;
    if (!std::isfinite(v)) v = remainder;
    constexpr double lo = std::numeric_limits<std::int32_t>::min();
    constexpr double hi = std::numeric_limits<std::int32_t>::max();
    v = v < lo ? lo : (v > hi ? hi : v);
    // Truncating toward zero treats both directions alike. From an empty remainder, a delta of
    // -2.6 posts 2 and keeps 0.6; a further -0.5 makes 1.1, posts 1 and keeps about 0.1.
    const double w = std::trunc(v);
    remainder = v - w;
    return std::int32_t(w);
}

bool isLineBreakOrTab(const std::u16string& cluster) {
    return cluster == u"\n" || cluster == u"\r" || cluster == u"\r\n" || cluster == u"\t";
}

} // namespace

InputInjectorEngine::InputInjectorEngine(std::shared_ptr<InputEventSink> sink, Clock clock, RepeatingTimer timer)
    : sink_(std::move(sink)), clock_(std::move(clock)), timer_(std::move(timer)) {}

InputInjectorEngine::~InputInjectorEngine() {
    // The timer lives outside the engine and would go on ticking without this.
    if (cancelScrollTimer_) cancelScrollTimer_();
}

void InputInjectorEngine::apply(const HelperInputEvent& event) {
    std::visit(
        [this](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, HelperInputEvent::MouseMove>) {
                point_ = mapping.displayPoint(e.x, e.y);
                PostedEvent::Mouse m{PostedEventType::mouseMoved, point_, 0, flags_, std::nullopt};
                // With several buttons held a move can be only one kind of drag: left wins over
                // right, right over middle.
                if (buttons_.count(HelperMouseButton::left)) {
                    m.type = PostedEventType::leftMouseDragged;
                } else if (buttons_.count(HelperMouseButton::right)) {
                    m.type = PostedEventType::rightMouseDragged;
                    m.button = 1;
                } else if (buttons_.count(HelperMouseButton::middle)) {
                    m.type = PostedEventType::otherMouseDragged;
                    m.button = 2;
                }
                // A drag repeats the click state of the last press, while a plain move carries
                // none.
                if (m.type != PostedEventType::mouseMoved) m.clickState = clickState_;
                sink_->post({m});
            } else if constexpr (std::is_same_v<T, HelperInputEvent::MouseButton>) {
                point_ = mapping.displayPoint(e.x, e.y);
                if (e.isDown) {
                    // Only a press advances the click count. The release reuses clickState_, so
                    // both halves of a click carry the same number.
                    clickState_ = clicks_.registerPress(e.button, point_.x, point_.y, clock_());
                    buttons_.insert(e.button);
                } else {
                    buttons_.erase(e.button);
                }
                postButton(e.button, e.isDown);
            } else if constexpr (std::is_same_v<T, HelperInputEvent::Scroll>) {
                scroll(e);
            } else if constexpr (std::is_same_v<T, HelperInputEvent::Key>) {
                key(e);
            } else {
                typeText(e.text);
            }
        },
        event.value);
}

void InputInjectorEngine::postButton(HelperMouseButton button, bool isDown) {
    PostedEventType type;
    switch (button) {
    case HelperMouseButton::left: type = isDown ? PostedEventType::leftMouseDown : PostedEventType::leftMouseUp; break;
    case HelperMouseButton::right: type = isDown ? PostedEventType::rightMouseDown : PostedEventType::rightMouseUp; break;
    default: type = isDown ? PostedEventType::otherMouseDown : PostedEventType::otherMouseUp; break;
    }
    sink_->post({PostedEvent::Mouse{type, point_, buttonNumber(button), flags_, clickState_}});
}

void InputInjectorEngine::scroll(const HelperInputEvent::Scroll& e) {
    scrollPoint_ = mapping.displayPoint(e.x, e.y);
    // The tracker's answer picks the phase: true means this scroll continues a running gesture,
    // false that it opens a new one.
    const auto phase = scroll_.note(clock_()) ? HelperScrollPhase::changed : HelperScrollPhase::began;
    // The controller's deltas enter with the opposite sign.
    const std::int32_t wy = whole(remainder_.y, e.dy);
    const std::int32_t wx = whole(remainder_.x, e.dx);
    // Posted even when both axes round to zero pixels, so the phase still reaches the sink while
    // the fractions add up.
    sink_->post({PostedEvent::Scroll{wy, wx, scrollPoint_, flags_, phase}});
    armScrollTimer();
}

void InputInjectorEngine::key(const HelperInputEvent::Key& e) {
    if (const auto mask = modifierMask(e.code)) {
        if (e.isDown) {
            modifierKeys_.insert(e.code);
            flags_ |= *mask;
        } else {
            modifierKeys_.erase(e.code);
            flags_ &= ~*mask;
        }
        // The direction is read back from flags_ after the change, so the event and its flags
        // cannot disagree.
        sink_->post({PostedEvent::Key{e.code, (flags_ & *mask) != 0, flags_, true}});
        return;
    }
    // Held modifier keys are not merged in: the event carries its own modifiers only.
    sink_->post({PostedEvent::Key{e.code, e.isDown, maskOf(e.modifiers) | classMask(e.code), false}});
}

// Does not touch modifierKeys_, so callers can loop over that set while calling this, and
// typeText() can lift a key that still counts as held.
void InputInjectorEngine::postModifier(std::uint16_t code, bool isDown) {
    if (isDown)
        flags_ |= releaseMask(code);
    else
        flags_ &= ~releaseMask(code);
    sink_->post({PostedEvent::Key{code, isDown, flags_, true}});
}

void InputInjectorEngine::typeText(const std::string& text) {
    // Text goes out without the held modifiers, which are pressed again afterwards.
    const std::set<std::uint16_t> held = modifierKeys_;
    for (auto code : held) postModifier(code, false);

    std::u16string chunk;
    // Sends the collected units as a down and an up event with the same text. An empty chunk sends
    // nothing, so two line breaks in a row put no blank text event between them.
    auto flush = [&] {
        if (chunk.empty()) return;
        sink_->post({PostedEvent::Text{chunk, true}});
        sink_->post({PostedEvent::Text{chunk, false}});
        chunk.clear();
    };
    auto press = [&](std::uint16_t code) {
        sink_->post({PostedEvent::Key{code, true, 0, false}});
        sink_->post({PostedEvent::Key{code, false, 0, false}});
    };

    // ICU stores UTF-16 and the iterator's boundaries count UTF-16 units, so they can index the
    // buffer directly below.
    const auto unicode = icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), std::int32_t(text.size())));
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> characters(
        icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
    // If ICU cannot make the iterator, no text is posted, but the code after this block still
    // presses the lifted modifiers again.
    if (U_SUCCESS(status)) {
        characters->setText(unicode);
        // Empty text has no boundary after the first, so the loop body does not run.
        for (std::int32_t start = characters->first(), end = characters->next(); end != icu::BreakIterator::DONE;
             start = end, end = characters->next()) {
            std::u16string cluster(reinterpret_cast<const char16_t*>(unicode.getBuffer()) + start,
                                   std::size_t(end - start));
            if (isLineBreakOrTab(cluster)) {
                // What was collected must go out before the key press to keep the order: "ab\ncd"
                // becomes the text ab, a Return press, then the text cd. CR LF forms a single
                // cluster and so presses Return once.
                flush();
                press(cluster == u"\t" ? MacKeyCode::tab : MacKeyCode::returnKey);
                continue;
            }
            // A character is never split; one longer than a chunk goes out alone.
            if (!chunk.empty() && chunk.size() + cluster.size() > maxChunkUnits) flush();
            // With 15 units waiting, a two-unit emoji would make 17, over the limit of 16, so the
            // 15 have just gone out and the emoji opens the next chunk. A one-unit letter makes
            // exactly 16 and joins them.
            chunk += cluster;
        }
    }
    flush();

    for (auto code : held) postModifier(code, true);
}

void InputInjectorEngine::armScrollTimer() {
    // One timer serves the whole gesture; later scrolls find it armed and leave it running.
    if (cancelScrollTimer_) return;
    std::weak_ptr<char> alive = alive_;
    cancelScrollTimer_ = timer_(scrollTimerPeriod, [this, alive] {
        if (alive.lock()) endScrollPhase(false);
    });
}

void InputInjectorEngine::endScrollPhase(bool force) {
    // Infinity outlasts any idle gap, so a forced call ends a running gesture through the same
    // check as a timer tick.
    const double now = force ? std::numeric_limits<double>::infinity() : clock_();
    if (scroll_.endIfIdle(now)) {
        sink_->post({PostedEvent::Scroll{0, 0, scrollPoint_, flags_, HelperScrollPhase::ended}});
    } else if (!(force && cancelScrollTimer_)) {
        return; // the gesture is still running
    }
    // A leftover fraction of a pixel must not leak into the next gesture.
    remainder_ = {0, 0};
    if (cancelScrollTimer_) {
        auto cancel = std::move(cancelScrollTimer_);
        // A moved-from std::function may still test as set, and armScrollTimer() would then take
        // the timer for armed and not start another.
        cancelScrollTimer_ = nullptr;
        cancel();
    }
}

// Buttons go up first, while flags_ still has the modifiers, so a drag made with a modifier ends
// with it. The scroll's end comes last and carries the flags left after the modifiers are lifted.
void InputInjectorEngine::releaseHeld() {
    for (auto button : buttons_) {
        PostedEventType type = button == HelperMouseButton::left    ? PostedEventType::leftMouseUp
                               : button == HelperMouseButton::right ? PostedEventType::rightMouseUp
                                                                    : PostedEventType::otherMouseUp;
        sink_->post({PostedEvent::Mouse{type, point_, buttonNumber(button), flags_, clickState_}});
    }
    buttons_.clear();
    for (auto code : modifierKeys_) postModifier(code, false);
    modifierKeys_.clear();
    endScrollPhase(true);
}

} // namespace veltrik
