#include "relay/PhoneRendezvousClient.hpp"
#include "relay/RelayError.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <string_view>

namespace {

using veltrik::PhoneRendezvousClient;
using veltrik::RelayError;

constexpr int statuses[] = {200, 401, 404, 429, 500, 503, 302, 0};

} // namespace

// A reply of the rendezvous service: the first byte picks the status (or no HTTP at all), the
// second whether a Retry-After header comes; its value runs to the first line feed, and the rest
// is the body. The reply check throws only relay errors of the status's case; a successful body
// decodes as presence and as an offer, or fails with a decoding error.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    const int pick = data[0] % (std::size(statuses) + 1);
    const bool retryHeader = data[1] & 1;
    std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
    std::optional<PhoneRendezvousClient::Response> response;
    if (pick < int(std::size(statuses))) {
        response = PhoneRendezvousClient::Response{statuses[pick], {}};
        if (pick == int(std::size(statuses)) - 1) response->status = 100 + data[1];
        if (retryHeader) {
            const auto feed = rest.find('\n');
            response->headers[data[1] & 2 ? "retry-after" : "Retry-After"] = std::string(rest.substr(0, feed));
            rest.remove_prefix(feed == std::string_view::npos ? rest.size() : feed + 1);
        }
    }
    const std::string_view body = rest;
    try {
        PhoneRendezvousClient::check(response, body);
        if (!response || response->status != 200) std::abort();
    } catch (const RelayError& error) {
        using Kind = RelayError::Kind;
        if (!response) {
            if (error != RelayError::http(0, "no response")) std::abort();
        } else {
            switch (response->status) {
            case 200: std::abort();
            case 401: if (error.kind() != Kind::unauthorized) std::abort(); break;
            case 404: if (error.kind() != Kind::macOffline && error.kind() != Kind::http) std::abort(); break;
            case 429: if (error.kind() != Kind::rateLimited) std::abort(); break;
            default: if (error.kind() != Kind::http || error.number() != response->status) std::abort();
            }
        }
    }
    try {
        (void)PhoneRendezvousClient::presenceReply(body);
    } catch (const veltrik::RelayDecodingError&) {
    }
    try {
        const auto offer = PhoneRendezvousClient::connectReply(body);
        if (PhoneRendezvousClient::connectReply(offer.toJSON().dump()) != offer) std::abort();
    } catch (const veltrik::RelayDecodingError&) {
    }
    return 0;
}
