#pragma once

#include "relay/RelayKeys.hpp"
#include "relay/RelayPresence.hpp"
#include "relay/RelaySessionOffer.hpp"
#include "relay/RelayTrust.hpp"
#include "relay/RendezvousConfig.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace veltrik {

// The controller side's HTTPS client of the rendezvous service: whether the Mac is checked in,
// and a relay session with it. Requests are signed with the keys under the phone role. Holds no
// mutable state: calls may run at once from several threads. Each call blocks until the reply.
class PhoneRendezvousClient {
public:
    // What stands in for the caller's URL session: how the service is trusted and how long a
    // request may take.
    struct Session {
        RelayTrust trust = RelayTrust::system();
        double timeout = 60;
    };

    // An HTTP reply as the check sees it; header names are matched without regard to case.
    struct Response {
        int status = 0;
        std::map<std::string, std::string> headers;
    };

    PhoneRendezvousClient(RelayKeys keys, RendezvousConfig config, Session session);

    // GET "v1/phone/presence". Throws RelayError from the reply check, NetworkError for transport
    // failures, RelayDecodingError for a reply that does not fit.
    RelayPresence presence() const;
    // POST "v1/phone/connect"; the offer the Mac receives too. Throws as presence() does.
    RelaySessionOffer connect() const;

    // Maps an unsuccessful reply to a RelayError (none for 200); no response means the reply was
    // not HTTP.
    static void check(const std::optional<Response>& response, std::string_view body);
    // The bodies of successful presence and connect replies; RelayDecodingError when they do
    // not fit.
    static RelayPresence presenceReply(std::string_view body);
    static RelaySessionOffer connectReply(std::string_view body);
    // The path appended to the base's path, the query replaced; throws std::invalid_argument for a
    // base that is not an https URL with a host.
    static std::string url(const RendezvousConfig& config, std::string_view path, std::string_view query);

private:
    struct Reply {
        std::optional<Response> response;
        std::string body;
    };
    Reply request(const std::string& method, std::string_view path, std::string_view query, std::string body) const;
    std::int64_t now() const;

    const RelayKeys keys_;
    const RendezvousConfig config_;
    const Session session_;
};

} // namespace veltrik
