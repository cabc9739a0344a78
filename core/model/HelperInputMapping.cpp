/*
 * Converts each kind of pointer event to its helper counterpart through std::visit, folding button
 * down and button up into one type with an isDown flag.
 */
#include "core/model/HelperInputMapping.hpp"

namespace veltrik::HelperInputMapping {

namespace {
// Merges several lambdas into one callable. An alternative without a matching lambda stops
// std::visit from compiling.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;

// Any button other than right becomes left.
HelperMouseButton helperButton(MouseButton button) {
    return button == MouseButton::right ? HelperMouseButton::right : HelperMouseButton::left;
}
} // namespace

HelperInputEvent map(const MouseEvent& event, double scrollFactor) {
    using E = HelperInputEvent;
    return std::visit(Overloaded{
                          [](const MouseEvent::Move& m) { return E{E::MouseMove{m.x, m.y}}; },
                          [](const MouseEvent::ButtonDown& b) {
                              return E{E::MouseButton{helperButton(b.button), true, b.x, b.y}};
                          },
                          [](const MouseEvent::ButtonUp& b) {
                              return E{E::MouseButton{helperButton(b.button), false, b.x, b.y}};
                          },
                          [scrollFactor](const MouseEvent::Scroll& s) {
                              // Only the deltas are scaled: 3 steps at factor 4 become 12.
                              return E{E::Scroll{s.dx * scrollFactor, s.dy * scrollFactor, s.x, s.y}};
                          },
                      },
                      event.value);
}

} // namespace veltrik::HelperInputMapping
