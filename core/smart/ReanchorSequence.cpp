#include "core/smart/ReanchorSequence.hpp"

namespace veltrik::ReanchorSequence {

std::vector<Event> events(Point fixed, Point moving) {
    auto move = [](Point p) { return Event{Event::Mouse{{MouseEvent::Move{p.x, p.y}}}}; };
    auto down = [](Point p) { return Event{Event::Mouse{{MouseEvent::ButtonDown{MouseButton::left, p.x, p.y}}}}; };
    auto up = [](Point p) { return Event{Event::Mouse{{MouseEvent::ButtonUp{MouseButton::left, p.x, p.y}}}}; };
    auto wait = [](std::int64_t ms) { return Event{Event::Wait{ms}}; };
    auto shift = [](bool isDown) { return Event{Event::Shift{isDown}}; };
    // 550 ms after the plain click, so that the shift-click is not taken for a double click.
    return {move(fixed),  wait(40), down(fixed),  wait(40), up(fixed),  wait(550), shift(true), wait(40),
            move(moving), wait(40), down(moving), wait(40), up(moving), wait(40),  shift(false), wait(40)};
}

} // namespace veltrik::ReanchorSequence
