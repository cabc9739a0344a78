#pragma once

#include "core/model/HelperInputEvent.hpp"
#include "core/model/HelperVideoCodec.hpp"
#include "core/model/HelperWindowRecords.hpp"
#include "core/wire/HelperWireError.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Texts of the session's console lines, and the checks on peer values before they are used.
namespace veltrik::SessionText {

// Whole numbers without a fraction, others in their shortest exact form; point as separator.
std::string number(double value);
std::string number(std::int64_t value);

// mouseMove(x: 10, y: 20.5), key(code: 36, isDown: true, modifiers: 8), text("hi")
std::string describe(const HelperInputEvent& event);
// tile(left), moveTo(dx: 3, dy: -4), missionControl
std::string describe(const HelperWindowCommand& command);
// [h264, hevc]
std::string describe(const std::vector<HelperVideoCodec>& codecs);

// A name the peer chose, fit to show and log: control characters dropped, invalid UTF-8 replaced,
// at most `maxCharacters` characters.
std::string peerText(std::string_view text, std::size_t maxCharacters = 64);

// Why a frame from the peer was refused, by the kind of error and the frame's length field; never
// the peer's bytes: "rejected a frame (unknown message type, length 3); closing".
std::string rejectedFrame(const HelperWireError& error, std::uint32_t frameLength);

// Every coordinate and delta of the value is finite.
bool isFinite(const HelperInputEvent& event);
bool isFinite(const HelperWindowCommand& command);

} // namespace veltrik::SessionText
