/*
 * Gives a window command its name by visiting the variant with one lambda for each alternative.
 * The name depends on the alternative held, not on the values inside it. The views point at string
 * literals, so they outlive the command.
 */
#include "core/model/HelperWindowRecords.hpp"

namespace veltrik {

namespace {
// Merges the call operators of all the lambdas into one overload set, from which std::visit picks
// by argument type.
template <class... F> struct Overloaded : F... { using F::operator()...; };
template <class... F> Overloaded(F...) -> Overloaded<F...>;
} // namespace

std::string_view caseName(const HelperWindowCommand& command) {
    using C = HelperWindowCommand;
    // There is no catch-all lambda, so an alternative added to the variant without a line here
    // fails to compile.
    return std::visit(Overloaded{
                          [](const C::Tile&) { return std::string_view("tile"); },
                          [](const C::MoveTo&) { return std::string_view("moveTo"); },
                          [](const C::SizeTo&) { return std::string_view("sizeTo"); },
                          [](const C::TransformTo&) { return std::string_view("transformTo"); },
                          [](const C::SelectionSet&) { return std::string_view("selectionSet"); },
                          [](const C::SelectionAdjust&) { return std::string_view("selectionAdjust"); },
                          [](const C::MoveBegin&) { return std::string_view("moveBegin"); },
                          [](const C::MoveEnd&) { return std::string_view("moveEnd"); },
                          [](const C::SizeBegin&) { return std::string_view("sizeBegin"); },
                          [](const C::SizeEnd&) { return std::string_view("sizeEnd"); },
                          [](const C::MissionControl&) { return std::string_view("missionControl"); },
                          [](const C::SelectionQuery&) { return std::string_view("selectionQuery"); },
                      },
                      command.value);
}

} // namespace veltrik
