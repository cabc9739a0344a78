// The rendezvous service's replies as the phone client reads them: bytes from the network, kept
// apart from the requests.
#include "relay/PhoneRendezvousClient.hpp"

#include "relay/RelayError.hpp"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <strings.h>

namespace veltrik {

using json = nlohmann::json;

namespace {

// Seconds to wait after a 429 when neither the body nor the header gives a usable number.
constexpr int defaultRateLimitWait = 60;

// A JSON whole number as an integer, as the platform's decoder reads one.
std::optional<std::int64_t> wholeNumber(const json& value) {
    if (value.is_number_integer()) return value.get<std::int64_t>();
    if (value.is_number_float()) {
        // 3.0 becomes 3, while 3.5 gives none. The bound lies just under 2^63, about 9.22e18,
        // beyond which the cast to a 64-bit integer would be undefined.
        const double d = value.get<double>();
        if (std::isfinite(d) && std::floor(d) == d && std::fabs(d) < 9.2e18) return std::int64_t(d);
    }
    return std::nullopt;
}

// An empty error stands for a missing or null one as well.
struct ErrorBody {
    std::string error;
    std::optional<std::int64_t> retryAfter;
};

// The error body; none when the body is no JSON object of the right types.
std::optional<ErrorBody> decodeErrorBody(std::string_view body) {
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) return std::nullopt;
    ErrorBody decoded;
    if (auto it = value.find("error"); it != value.end() && !it->is_null()) {
        if (!it->is_string()) return std::nullopt;
        decoded.error = it->get<std::string>();
    }
    if (auto it = value.find("retryAfter"); it != value.end() && !it->is_null()) {
        decoded.retryAfter = wholeNumber(*it);
        // One field of the wrong type discards the whole body: with {"error": "mac offline",
        // "retryAfter": "5"} the error text is lost too, and check() sees a 404 without text.
        if (!decoded.retryAfter) return std::nullopt;
    }
    return decoded;
}

// A decimal integer with an optional sign and nothing else.
std::optional<std::int64_t> signedDecimal(std::string_view text) {
    // from_chars takes a minus but no plus, so the plus is removed by hand. "+30" gives 30 and
    // "-5" gives -5; "+-5" and a lone "+" give none.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    std::int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The error covers overflow and text without digits; the end check refuses trailing
    // characters, as in "30s".
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// The sizes are compared first because strncasecmp looks at no more than the given length, so a
// longer name starting with "Retry-After" would otherwise match.
std::optional<std::string> header(const PhoneRendezvousClient::Response& response, std::string_view name) {
    for (const auto& [key, value] : response.headers)
        if (key.size() == name.size() && strncasecmp(key.data(), name.data(), name.size()) == 0) return value;
    return std::nullopt;
}

} // namespace

// "online" is required and must be a boolean. "lastSeen" may be missing or null, but any other
// value that is not a number makes the whole reply fail.
RelayPresence PhoneRendezvousClient::presenceReply(std::string_view body) {
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded() || !value.is_object()) throw RelayDecodingError("presence reply is not a JSON object");
    const auto online = value.find("online");
    if (online == value.end() || !online->is_boolean()) throw RelayDecodingError("online");
    RelayPresence presence{online->get<bool>(), std::nullopt};
    if (auto it = value.find("lastSeen"); it != value.end() && !it->is_null()) {
        if (!it->is_number()) throw RelayDecodingError("lastSeen");
        // Milliseconds to seconds: 1500 becomes 1.5.
        const double seconds = it->get<double>() / 1000.0;
        // A time the clock cannot hold (about 292 years either side of 1970) is dropped, as a
        // conversion of it would overflow.
        using Clock = std::chrono::system_clock;
        // The factor keeps the limit clear of the clock's maximum, where rounding to a double
        // could end up above it.
        const double limit = std::chrono::duration<double>(Clock::duration::max()).count() * 0.999;
        if (std::isfinite(seconds) && std::fabs(seconds) < limit)
            presence.lastSeen = Clock::time_point(
                std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds)));
    }
    return presence;
}

// Judges only the JSON syntax; the shape of the value is left to fromJSON().
RelaySessionOffer PhoneRendezvousClient::connectReply(std::string_view body) {
    const auto value = json::parse(body, nullptr, false);
    if (value.is_discarded()) throw RelayDecodingError("connect reply is not JSON");
    return RelaySessionOffer::fromJSON(value);
}

// The status decides the kind of error and the body only adds detail, so an unreadable body still
// gives the right kind, with empty text. Success is 200 alone: a 204 ends in the default case.
void PhoneRendezvousClient::check(const std::optional<Response>& response, std::string_view body) {
    if (!response) throw RelayError::http(0, "no response");
    const auto decoded = decodeErrorBody(body);
    const std::string text = decoded ? decoded->error : std::string();
    switch (response->status) {
    case 200: return;
    case 401: throw RelayError::unauthorized(text);
    case 404:
        // Only this exact text means that the Mac is away; another 404 stays a plain HTTP error.
        if (text == "mac offline") throw RelayError::macOffline();
        throw RelayError::http(404, text);
    case 429: {
        // The body goes before the header and the header before the default. A body with 5 and a
        // header with "30" give 5; without the body's number it is 30; a header holding a date is
        // no decimal and leaves 60.
        std::int64_t wait = defaultRateLimitWait;
        if (decoded && decoded->retryAfter) {
            wait = *decoded->retryAfter;
        } else if (const auto field = header(*response, "Retry-After")) {
            if (const auto seconds = signedDecimal(*field)) wait = *seconds;
        }
        throw RelayError::rateLimited(wait);
    }
    default: throw RelayError::http(response->status, text);
    }
}

} // namespace veltrik
