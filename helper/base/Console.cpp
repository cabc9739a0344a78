#include "helper/base/Console.hpp"

#include "core/base/HostClock.hpp"
#include "core/base/Text.hpp"
#include "helper/base/HelperBundle.hpp"
#include "platform/log/SystemLog.hpp"

#include <atomic>
#include <charconv>

namespace veltrik {

bool consoleLogging = false;

namespace {

std::atomic<std::FILE*> consoleStream{nullptr};

// Lines carry peer texts (device names, spoken phrases, app names): whatever the caller passed,
// no control character or escape sequence reaches the terminal or the system log.
void writeLine(std::string_view prefix, std::string_view message) {
    std::string line = consoleTimestamp(HostClock::now());
    line.reserve(line.size() + prefix.size() + message.size() + 1);
    line += prefix;
    line += printableText(message);
    line += '\n';
    std::FILE* out = consoleStream.load();
    if (!out) out = stdout;
    // One write of the whole line under the stream's lock, so threads never mix within a line.
    flockfile(out);
    fwrite_unlocked(line.data(), 1, line.size(), out);
    fflush_unlocked(out);
    funlockfile(out);
}

} // namespace

std::string consoleTimestamp(double seconds) {
    char buffer[64];
    buffer[0] = '[';
    auto [end, error] = std::to_chars(buffer + 1, buffer + sizeof buffer - 2, seconds, std::chars_format::fixed, 3);
    if (error != std::errc()) return "[?] ";
    *end++ = ']';
    *end++ = ' ';
    return std::string(buffer, end);
}

void setConsoleStream(std::FILE* stream) { consoleStream = stream; }

void debugLog(std::string_view message) {
    if (!consoleLogging) return;
    writeLine({}, message);
}

void categoryLog(std::string_view category, std::string_view message) {
    auto log = systemLog([] { return std::make_shared<SyslogSystemLog>(std::string(bundleIdentifier)); });
    if (log->accepts(LogLevel::standard)) log->write(category, LogLevel::standard, printableText(message));
    if (consoleLogging) {
        std::string prefix(category);
        prefix += ' ';
        writeLine(prefix, message);
    }
}

void permissionsLog(std::string_view message) { categoryLog("Permissions", message); }

} // namespace veltrik
