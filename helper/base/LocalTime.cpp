#include "helper/base/LocalTime.hpp"

#include <unicode/locid.h>
#include <unicode/smpdtfmt.h>
#include <unicode/timezone.h>
#include <unicode/unistr.h>

#include <memory>

namespace veltrik {

std::string formatLocalTime(std::chrono::system_clock::time_point time) {
    UErrorCode status = U_ZERO_ERROR;
    icu::SimpleDateFormat format(icu::UnicodeString::fromUTF8("h:mm a zzz"), icu::Locale::getDefault(), status);
    if (U_FAILURE(status)) return {};
    // ICU caches the zone it found first; the process's TZ may have been set since.
    format.adoptTimeZone(icu::TimeZone::detectHostTimeZone());
    const double millis = double(std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count());
    icu::UnicodeString text;
    format.format(millis, text);
    std::string out;
    text.toUTF8String(out);
    return out;
}

} // namespace veltrik
