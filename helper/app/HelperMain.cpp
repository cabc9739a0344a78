/*
 * Turns the command line into one mode and runs it. Options are parsed first, then the console
 * flag, the service advertiser and the picture thread raiser are put in place, and only then does
 * the chosen mode start, so each mode finds all three ready. The advertiser and the raiser are
 * process-wide hooks, reached through static functions on their classes.
 */
#include "helper/app/HelperMain.hpp"

#include "core/transport/ServiceAdvertiser.hpp"
#include "helper/app/FrontEnds.hpp"
#include "helper/app/HelperApplication.hpp"
#include "helper/base/Console.hpp"
#include "helper/control/BigUI.hpp"
#include "helper/server/LoopbackTest.hpp"
#include "platform/bonjour/AvahiServiceAdvertiser.hpp"
#include "platform/sched/ThreadScheduling.hpp"
#include "core/base/PictureThreads.hpp"

#include <algorithm>

namespace veltrik {

namespace {

bool hasArgument(const std::vector<std::string>& arguments, std::string_view word) {
    return std::find(arguments.begin(), arguments.end(), word) != arguments.end();
}

} // namespace

std::string_view caseName(HelperMode mode) {
    switch (mode) {
    case HelperMode::loopbackTest: return "loopbackTest";
    case HelperMode::bigUISelfTest: return "bigUISelfTest";
    case HelperMode::selfTest: return "selfTest";
    case HelperMode::pairCommand: return "pairCommand";
    case HelperMode::application: return "application";
    }
    return "application";
}

HelperMode selectMode(const HelperOptions& options, const std::vector<std::string>& arguments) {
    // The order of these tests is the precedence: with both --selftest and a pairing option given,
    // the self-test is chosen and the pairing minutes go unused.
    if (options.loopbackMode) return HelperMode::loopbackTest;
    // The first element is the program path, never an option.
    const std::vector<std::string> rest(arguments.begin() + std::min<std::ptrdiff_t>(1, std::ssize(arguments)),
                                        arguments.end());
    // The offset min(1, size) keeps the range valid for an empty list: no arguments give an empty
    // rest, three give the last two.
    if (hasArgument(rest, "--bigui-selftest")) return HelperMode::bigUISelfTest;
    if (hasArgument(rest, "--selftest")) return HelperMode::selfTest;
    if (options.pairMinutes) return HelperMode::pairCommand;
    return HelperMode::application;
}

void installServiceAdvertiser() {
    if (ServiceAdvertiser::shared()) return;
    ServiceAdvertiser::setShared(std::make_shared<AvahiServiceAdvertiser>([](std::string_view line) { debugLog(line); }));
}

// Capture and encoding threads run above ordinary work where the user may have that, so a busy
// machine does not hold pictures back; the console says what they got.
void installPictureThreadRaiser() {
    PictureThreads::setRaiser([](const std::vector<int>& threads, const std::string& what) {
        debugLog(ThreadScheduling::describe(ThreadScheduling::raise(threads), what));
    });
}

int helperMain(const std::vector<std::string>& arguments) {
    const auto options = HelperOptions::parse(arguments);
    consoleLogging = options.log;
    installServiceAdvertiser();
    installPictureThreadRaiser();
    switch (selectMode(options, arguments)) {
    // selectMode picks this mode only when loopbackMode holds a value, so the dereference is
    // valid. The same holds for pairMinutes in the pairing case.
    case HelperMode::loopbackTest: LoopbackTest::launch(*options.loopbackMode, options);
    case HelperMode::bigUISelfTest: return BigUI::selfTest();
    case HelperMode::selfTest: return FrontEnds::runSelfTestCommand();
    case HelperMode::pairCommand: return FrontEnds::runPairCommand(*options.pairMinutes);
    case HelperMode::application: return HelperApplication::run(arguments, options);
    }
    return 0;
}

} // namespace veltrik
