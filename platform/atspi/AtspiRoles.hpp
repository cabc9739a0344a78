#pragma once

#include <atspi/atspi.h>

#include <optional>
#include <string>

namespace veltrik {

// The role name the helper's records use for an AT-SPI role; single-line text is a text field,
// other text a text area. A password field is a text field with a secure subrole.
std::string axRoleName(AtspiRole role, bool singleLine);
std::optional<std::string> axSubroleName(AtspiRole role);

} // namespace veltrik
