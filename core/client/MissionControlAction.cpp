/*
 * Lists the strip's actions and turns each into key events. A visitor picks the chord by the
 * variant's alternative: most wrap one key in control, the desktop steps build their own sequence,
 * and show desktop uses a single key.
 */
#include "core/client/MissionControlAction.hpp"

#include "core/client/KeyMapping.hpp"

namespace veltrik {

namespace {
// Merges several lambdas into one callable, so the visitor below must cover each alternative of
// the variant or it does not compile.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;
using A = MissionControlAction;
using Events = std::vector<KeyEvent>;

// Control and command around an arrow: the chord that moves one desktop over.
Events desktopStep(std::uint32_t arrow, bool metaKeysyms) {
    const std::uint32_t command = keysym(KeyModifier::command, metaKeysyms);
    // Written out by hand because control goes down before command here, while the shared wrapper
    // presses command first. The releases mirror the presses.
    return {{Keysym::controlL, true}, {command, true}, {arrow, true},
            {arrow, false},           {command, false}, {Keysym::controlL, false}};
}
} // namespace

std::vector<MissionControlAction> MissionControlAction::allActions() {
    std::vector<MissionControlAction> out;
    for (std::int64_t n = 1; n <= 6; ++n) out.push_back(desktop(n));
    for (auto a : {missionControl(), appWindows(), previousDesktop(), nextDesktop(), showDesktop()}) out.push_back(a);
    return out;
}

std::vector<KeyEvent> MissionControlAction::keyEvents(bool metaKeysyms) const {
    const KeyModifierSet control{KeyModifier::control};
    return std::visit(Overloaded{
                          [&](const A::Desktop& d) -> Events {
                              if (d.number < 1 || d.number > 9) return {};
                              // Adding to 0x30, the code of "0", gives the digit key: desktop 3
                              // becomes 0x33, "3". Past 9 the sum would leave the digits.
                              return KeyMapping::wrap(std::uint32_t(0x30 + d.number), control, metaKeysyms);
                          },
                          [&](const A::MissionControl&) { return KeyMapping::wrap(Keysym::up, control, metaKeysyms); },
                          [&](const A::AppWindows&) { return KeyMapping::wrap(Keysym::down, control, metaKeysyms); },
                          [&](const A::PreviousDesktop&) { return desktopStep(Keysym::left, metaKeysyms); },
                          [&](const A::NextDesktop&) { return desktopStep(Keysym::right, metaKeysyms); },
                          [&](const A::ShowDesktop&) {
                              // This key goes out bare, without the control that the other actions
                              // hold.
                              const std::uint32_t f11 = *SpecialKey::f(11).keysym();
                              return Events{{f11, true}, {f11, false}};
                          },
                      },
                      value);
}

} // namespace veltrik
