/*
 * Maps a SpecialKey to its X11 keysym by visiting the variant with one lambda per key type.
 * Function keys are computed from their number and may have no keysym; the others map to a
 * constant.
 */
#include "core/input/KeyEvent.hpp"

namespace veltrik {

namespace {
// Merges the lambdas into one callable, so overload resolution picks the one for the held type.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;
using K = SpecialKey;
using Sym = std::optional<std::uint32_t>;
} // namespace

std::optional<std::uint32_t> SpecialKey::keysym() const {
    // The visit must cover each alternative, so a key type added to the variant without a lambda
    // here does not compile.
    return std::visit(Overloaded{
                          [](const K::F& f) -> Sym {
                              // Tested on the 64-bit value, before the cast below could wrap a
                              // huge or negative n into a valid-looking keysym.
                              if (f.n < 1 || f.n > 24) return std::nullopt;
                              // n = 1 gives 0xFFBE, which is Keysym::f1, and n = 24 gives 0xFFD5.
                              return std::uint32_t(0xFFBD + f.n);
                          },
                          [](const K::Return&) -> Sym { return Keysym::returnKey; },
                          [](const K::Backspace&) -> Sym { return Keysym::backSpace; },
                          [](const K::Tab&) -> Sym { return Keysym::tab; },
                          [](const K::Escape&) -> Sym { return Keysym::escape; },
                          [](const K::Left&) -> Sym { return Keysym::left; },
                          [](const K::Right&) -> Sym { return Keysym::right; },
                          [](const K::Up&) -> Sym { return Keysym::up; },
                          [](const K::Down&) -> Sym { return Keysym::down; },
                          [](const K::Delete&) -> Sym { return Keysym::deleteKey; },
                          [](const K::Home&) -> Sym { return Keysym::home; },
                          [](const K::End&) -> Sym { return Keysym::end; },
                          [](const K::PageUp&) -> Sym { return Keysym::pageUp; },
                          [](const K::PageDown&) -> Sym { return Keysym::pageDown; },
                          [](const K::Space&) -> Sym { return Keysym::space; },
                      },
                      value);
}

} // namespace veltrik
