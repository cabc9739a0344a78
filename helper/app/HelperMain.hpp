#pragma once

#include "helper/base/HelperOptions.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace veltrik {

// What one start of the executable does.
enum class HelperMode : std::uint8_t {
    loopbackTest,  // --loopback-test [mode]
    bigUISelfTest, // --bigui-selftest
    selfTest,      // --selftest: asks the running helper for its self-test
    pairCommand,   // --pair [minutes]: the pairing front end
    application,   // none of these: the menu-bar application
};

std::string_view caseName(HelperMode mode);

// The first mode that applies, in this order: loopback test, Big UI self-test, self-test
// trigger, pairing front end, application. The two self-tests are recognised by their words
// anywhere in the raw arguments (program path first).
HelperMode selectMode(const HelperOptions& options, const std::vector<std::string>& arguments);

// Installs Bonjour through the Avahi daemon as the advertiser of every listener that announces a
// service (the session and pairing listeners). It reaches the daemon only when something is
// advertised; a missing daemon is logged and never fatal. Keeps an advertiser already installed.
void installServiceAdvertiser();

// Start-up: parses the options, installs the advertiser, sets the console flag and runs the selected mode. Modes that
// end the process do so themselves; otherwise returns the exit status.
int helperMain(const std::vector<std::string>& arguments);

} // namespace veltrik
