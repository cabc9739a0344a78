#pragma once

#include "core/smart/SmartVoice.hpp"

#include <optional>
#include <string_view>

namespace veltrik {

// The controller's spoken-command grammar: one English sentence from the speech recogniser becomes a
// smart-selection command. Keeps no state.
namespace SmartVoiceParser {

// The command the sentence asks for, or nothing when it asks for nothing usable.
std::optional<SmartVoiceCommand> parse(std::string_view utterance);

} // namespace SmartVoiceParser

} // namespace veltrik
