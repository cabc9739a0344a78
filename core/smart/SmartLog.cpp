#include "core/smart/SmartLog.hpp"

#include <ctime>

namespace veltrik {

namespace {

void appendDigits(std::string& out, long value, int width) {
    char digits[8];
    for (int i = width - 1; i >= 0; --i, value /= 10) digits[i] = char('0' + value % 10);
    out.append(digits, std::size_t(width));
}

// Local wall-clock time of day, formatted by hand: the C library's formatting follows the process
// locale, which the controller's toolkit may have set.
std::string stamp(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    const auto ms = floor<milliseconds>(time);
    const auto seconds = floor<std::chrono::seconds>(ms);
    const std::time_t t = system_clock::to_time_t(time_point_cast<system_clock::duration>(seconds));
    // Follow a time zone changed while running.
    tzset();
    std::tm local{};
    std::string out;
    if (!localtime_r(&t, &local)) return "--:--:--.---";
    appendDigits(out, local.tm_hour, 2);
    out += ':';
    appendDigits(out, local.tm_min, 2);
    out += ':';
    appendDigits(out, local.tm_sec, 2);
    out += '.';
    appendDigits(out, long((ms - seconds).count()), 3);
    return out;
}

} // namespace

void SmartLog::append(std::string_view message, std::chrono::system_clock::time_point time) {
    entries.push_back(stamp(time) + "  " + std::string(message));
    if (entries.size() > limit) entries.erase(entries.begin(), entries.end() - std::ptrdiff_t(limit));
}

std::string SmartLog::text() const {
    std::string out;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i) out += '\n';
        out += entries[i];
    }
    return out;
}

} // namespace veltrik
